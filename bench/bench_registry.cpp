// The registry object over real hive files in a temporary folder: opening a
// key, reading and writing a value; the game's key in a 5 MB system.reg,
// found by the registry (which scans for the key's sections) against reading
// and parsing the whole file; the registry work of the start-up
// (LoadSettings and the LastInstallation write) with 1 against 1000
// installations; and a key 5,000 and 20,000 levels deep against a flat file
// of the same size: the time to read, parse and open it after a change, and
// the peak memory of a process that opens it (a child of this program that
// reports its own VmHWM); and a user.reg of 16 MiB of short values, each of
// its own name or all of one, against the same file with the launcher's
// values only: time to read it after a change, and the memory it costs a
// process beside the file's size.
#include "hives.h"
#include "settings/hive.h"
#include "settings/hivefile.h"
#include "settings/registry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <QProcess>

#include <cstdio>
#include <cstring>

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

const char kChildSwitch[] = "--open-once";

// In a child process: opens the deep key of `levels` levels (the settings key
// for 0) in the user.reg below `config`, reads its value and prints the
// process's peak memory (VmHWM, in kB).
int openOnce(const char *config, int levels)
{
    qputenv("XDG_CONFIG_HOME", config);
    // Qt and the C library set up first, so that the figure is the file's.
    (void)QStringList{QStringLiteral("a")}.join(u'\\');
    {
        TRegistry r;
        const QString path = levels ? kSettings + bench::deepPath(levels) : kSettings;
        if (!r.openKey(path, false)
            || r.readInteger(levels ? QStringLiteral("Deep") : QStringLiteral("GameType")) != 1)
            return 1;
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            std::printf("%s\n", line.mid(6).trimmed().split(' ').first().constData());
    }
    return 0;
}

// The peak memory of a child process that does openOnce(), in MiB; -1 when it failed.
double childPeakMiB(const QString &config, int levels)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kChildSwitch), config, QString::number(levels)});
    if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return -1;
    bool ok = false;
    const double kB = child.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? kB / 1024 : -1;
}

// The timed rounds of deepKey and bigFile: each round changes the value
// after `line` in `bytes` (1 and 2 in turn, so the file keeps its size) and
// writes the user.reg of `config`, untimed; then the file is read, parsed
// and opened, and value `name` of key `path` read, timed.
void readAfterChange(benchmark::State &state, const QString &config, QByteArray &bytes, const QByteArray &line,
                     const QString &path, const QString &name)
{
    const QString file = config + "/keelstart/user.reg";
    const qsizetype at = bytes.indexOf(line) + line.size();
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    int value = 1;
    for (auto _ : state) {
        state.PauseTiming();
        value = 3 - value;
        bytes[at] = char('0' + value);
        bench::writeFile(file, bytes);
        state.ResumeTiming();
        TRegistry r;
        if (!r.openKey(path, false) || r.readInteger(name) != value)
            state.SkipWithError("key not found");
    }
    qputenv("XDG_CONFIG_HOME", old);
}

// One key `levels` deep, or (flat) a file of installations of the same size:
// read, parsed and opened after a change (the value alternates between 1 and
// 2, so the file keeps its size), one value read.
void deepKey(benchmark::State &state, int levels, bool flat)
{
    const QString config = folder() + "/deep-" + QString::number(levels) + (flat ? "-flat" : "");
    const QString file = config + "/keelstart/user.reg";
    const QByteArray deep = bench::deepUserHive(levels);
    QByteArray bytes = flat ? bench::flatUserHive(deep.size()) : deep;
    bench::writeFile(file, bytes);
    const double peak = childPeakMiB(config, flat ? 0 : levels);
    const QString path = flat ? kSettings : kSettings + bench::deepPath(levels);
    const QString name = flat ? QStringLiteral("GameType") : QStringLiteral("Deep");
    const QByteArray line = flat ? "\"GameType\"=dword:0000000" : "\"Deep\"=dword:0000000";
    readAfterChange(state, config, bytes, line, path, name);
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["file_KB"] = bytes.size() / 1000.0;
    state.counters["peak_MiB"] = peak;
    if (peak < 0)
        state.SkipWithError("the child process failed");
}

// A user.reg of 16 MiB: read, parsed and opened after a change, and the
// memory a process that opens it needs beyond one that opens the small file.
void bigFile(benchmark::State &state, int count, bool sameName)
{
    const QString config = folder() + "/big-" + QString::number(count) + (sameName ? "-same" : "");
    const QString smallConfig = folder() + "/big-small";
    const QString file = config + "/keelstart/user.reg";
    QByteArray bytes = bench::bigUserHive(hivefile::MaxHiveSize, count, sameName);
    bench::writeFile(file, bytes);
    bench::writeFile(smallConfig + "/keelstart/user.reg", bench::userHive(1));
    const double peak = childPeakMiB(config, 0);
    const double small = childPeakMiB(smallConfig, 0);
    readAfterChange(state, config, bytes, "\"GameType\"=dword:0000000", kSettings, QStringLiteral("GameType"));
    const double fileMiB = bytes.size() / 1048576.0;
    state.counters["file_MiB"] = fileMiB;
    state.counters["peak_MiB"] = peak;
    state.counters["small_file_peak_MiB"] = small;
    state.counters["cost_per_file_byte"] = (peak - small) / fileMiB;
    if (peak < 0 || small < 0)
        state.SkipWithError("the child process failed");
}

} // namespace

BENCHMARK(openKey);
BENCHMARK(readValue);
BENCHMARK(writeValue)->MinTime(2); // the disk is shared: long enough to even it out
BENCHMARK(gameKeyByRegistry)->Unit(benchmark::kMillisecond);
// Long enough that the first pass, which also grows the heap, does not decide.
BENCHMARK(gameKeyWholeFile)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(startupRegistryWork)->Arg(1)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], kChildSwitch) == 0) {
        QCoreApplication app(argc, argv);
        return openOnce(argv[2], std::atoi(argv[3]));
    }
    QCoreApplication app(argc, argv);
    for (const int levels : {5000, 20000}) {
        const std::string row = "deep key in user.reg, " + std::to_string(levels) + " levels/";
        // The flat file first: the table gives the deep key as a multiple of it.
        benchmark::RegisterBenchmark((row + "flat, same size").c_str(), deepKey, levels, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((row + "deep").c_str(), deepKey, levels, false)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("user.reg of 16 MiB/675,000 values", bigFile, 675000, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("user.reg of 16 MiB/1,000,000 values of one name", bigFile, 1000000, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
