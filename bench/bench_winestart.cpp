// How long a start under Wine takes in a warm prefix (its wineserver already
// running), with a Windows stand-in for the game that records its command
// line and ends:
// - helperAnswer: until the start helper's answer, that is as long as the
//   launcher's window waits with the hourglass;
// - helperUntilGameRuns: until the game has written its record;
// - directWineUntilGameRuns: the same through Wine directly, the start without
//   the helper, as the peer of the one above.
// The prefix is the tests' (build/tests/wine/prefix, made on first use).
#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/starthelpers.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdlib>

namespace {

const QString WineDir = QStringLiteral(KEELSTART_TEST_WINE_DIR);
const QString Record = WineDir + QStringLiteral("/bench-record");

bool setUp()
{
    static const bool ready = [] {
        const QByteArray setup = "sh '" KEELSTART_SOURCE_DIR "/tests/support/wineprefix.sh' setup '"
                                 KEELSTART_TEST_WINE_DIR "'";
        if (std::system(setup.constData()) != 0)
            return false;
        qputenv("HOME", QFile::encodeName(WineDir + QStringLiteral("/home")));
        qputenv("WINEPREFIX", QFile::encodeName(WineDir + QStringLiteral("/prefix")));
        qputenv("WINEDEBUG", "-all");
        qputenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d");
        qputenv("KEELSTART_WINRECORD", "Z:" + QFile::encodeName(Record).replace('/', '\\'));
        const QString folder = WineDir + QStringLiteral("/prefix/drive_c/kst-bench/ANNO 1503");
        QDir().mkpath(folder);
        QFile::remove(folder + QStringLiteral("/1503Startup.exe"));
        QFile::copy(WineDir + QStringLiteral("/wingame64.exe"), folder + QStringLiteral("/1503Startup.exe"));
        // Keeps the prefix warm for the whole run, and ends with it. The server
        // must not hold this program's output open.
        std::atexit([] { std::system("wineserver -k >/dev/null 2>&1"); });
        return std::system("wineserver -p 60 </dev/null >/dev/null 2>&1") == 0;
    }();
    return ready;
}

const QString Folder = QStringLiteral("C:\\kst-bench\\ANNO 1503");

bool waitForRecord()
{
    for (int i = 0; i < 6000; ++i) {
        if (QFile::exists(Record))
            return true;
        QThread::msleep(5);
    }
    return false;
}

void start(benchmark::State &state, bool helper, bool untilGameRuns)
{
    if (!setUp()) {
        state.SkipWithError("no Wine prefix");
        return;
    }
    keelstart::setStartHelper(keelstart::WindowsMachine::Amd64, helper ? QStringLiteral(KEELSTART_WINESTART64) : QString());
    keelstart::changeDirectory(Folder);
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(Record);
        state.ResumeTiming();
        const std::optional<keelstart::StartFailure> failure =
            keelstart::startProgram(keelstart::programPathFor(Folder), QStringLiteral("/s"));
        if (failure) {
            state.SkipWithError(failure->reason.toStdString().c_str());
            return;
        }
        if (untilGameRuns && !waitForRecord()) {
            state.SkipWithError("the game wrote no record");
            return;
        }
        state.PauseTiming();
        if (!untilGameRuns)
            waitForRecord(); // the game ends before the next start
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK_CAPTURE(start, helperAnswer, true, false)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(start, helperUntilGameRuns, true, true)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(start, directWineUntilGameRuns, false, true)
    ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
