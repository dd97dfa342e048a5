// The registry object over real hive files in a temporary folder: opening a
// key, reading and writing a value; the game's key in a 5 MB system.reg,
// found by the registry (which scans for the key's sections) against reading
// and parsing the whole file; and the registry work of the start-up
// (LoadSettings and the LastInstallation write) with 1 against 1000
// installations.
#include "hives.h"
#include "settings/hive.h"
#include "settings/hivefile.h"
#include "settings/registry.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace keelstart;

namespace {

const QString kSettings = QStringLiteral("Software\\Wendmoor\\Keelstart");

// One folder for the whole run; the environment points the registry there.
QString folder()
{
    static QTemporaryDir dir;
    static bool once = [] {
        qputenv("HOME", QFile::encodeName(dir.path() + "/home"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + "/config"));
        qputenv("WINEPREFIX", QFile::encodeName(dir.path() + "/prefix"));
        return true;
    }();
    (void)once;
    return dir.path();
}

QString userHivePath()
{
    return folder() + "/config/keelstart/user.reg";
}

QString machineHivePath()
{
    return folder() + "/prefix/system.reg";
}

void openKey(benchmark::State &state)
{
    bench::writeFile(userHivePath(), bench::userHive(1));
    for (auto _ : state) {
        TRegistry r;
        benchmark::DoNotOptimize(r.openKey(kSettings, true));
    }
}

void readValue(benchmark::State &state)
{
    bench::writeFile(userHivePath(), bench::userHive(1));
    TRegistry r;
    r.openKey(kSettings, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.readInteger(QStringLiteral("GameType")));
        benchmark::DoNotOptimize(r.readString(QStringLiteral("ClientServerAddr")));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// Each write reads the latest file under the lock and replaces it durably
// (written, flushed, renamed, folder flushed).
void writeValue(benchmark::State &state)
{
    bench::writeFile(userHivePath(), bench::userHive(1));
    TRegistry r;
    r.openKey(kSettings, true);
    int i = 0;
    for (auto _ : state)
        r.writeInteger(QStringLiteral("GameType"), ++i & 1);
}

// A new modification time: the file counts as changed, so what the registry
// kept of it is not used again.
void touch(const QString &path, qint64 n)
{
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000 + n), QFileDevice::FileModificationTime);
}

// The game's key as the start-up reads it, from a file not read before.
void gameKeyByRegistry(benchmark::State &state)
{
    bench::writeFile(machineHivePath(), bench::machineHive(5 << 20));
    qint64 n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        touch(machineHivePath(), ++n);
        state.ResumeTiming();
        TRegistry game;
        game.setRootKey(RootKey::LocalMachine);
        if (!game.openKey(QStringLiteral("Software\\Max-Design\\ANNO1503"), false))
            state.SkipWithError("game key not found");
        benchmark::DoNotOptimize(game.readString(QStringLiteral("GAMEPATH")));
    }
    state.SetBytesProcessed(state.iterations() * (5 << 20));
}

// The peer: the whole file read and parsed, then the key looked up.
void gameKeyWholeFile(benchmark::State &state)
{
    bench::writeFile(machineHivePath(), bench::machineHive(5 << 20));
    const QStringList path{"Software", "Wow6432Node", "Max-Design", "ANNO1503"};
    for (auto _ : state) {
        QFile f(machineHivePath());
        f.open(QIODevice::ReadOnly);
        hive::ParseError error;
        const std::optional<hive::Hive> h = hive::Hive::parse(f.readAll(), &error);
        if (!h || !h->value(path, QStringLiteral("GAMEPATH")))
            state.SkipWithError("game key not found");
    }
    state.SetBytesProcessed(state.iterations() * (5 << 20));
}

// What LoadSettings and the LastInstallation write ask of the registry.
void startupRegistryWork(benchmark::State &state)
{
    const int count = int(state.range(0));
    bench::writeFile(userHivePath(), bench::userHive(count));
    for (auto _ : state) {
        TRegistry registry;
        registry.openKey(kSettings, true);
        benchmark::DoNotOptimize(registry.readInteger(QStringLiteral("GameType")));
        benchmark::DoNotOptimize(registry.readInteger(QStringLiteral("ClientServer")));
        benchmark::DoNotOptimize(registry.readString(QStringLiteral("ClientServerAddr")));
        {
            TRegistry subkey;
            subkey.openKey(kSettings + QStringLiteral("\\Installations"), true);
            QStringList names;
            subkey.getValueNames(names);
            if (names.size() != count)
                state.SkipWithError("installations missing");
            for (const QString &name : std::as_const(names))
                benchmark::DoNotOptimize(subkey.readString(name));
        }
        const QString last = registry.readString(QStringLiteral("LastInstallation"));
        registry.writeString(QStringLiteral("LastInstallation"), last);
    }
}

} // namespace

BENCHMARK(openKey);
BENCHMARK(readValue);
BENCHMARK(writeValue)->MinTime(2); // the disk is shared: long enough to even it out
BENCHMARK(gameKeyByRegistry)->Unit(benchmark::kMillisecond);
// Long enough that the first pass, which also grows the heap, does not decide.
BENCHMARK(gameKeyWholeFile)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(startupRegistryWork)->Arg(1)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);
