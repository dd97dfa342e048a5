// The launcher's start-up on Qt's offscreen platform.
//
// windowStart/N: the real main window and server-test dialog made as the
// entry point makes them, with N installations in user.reg (1 against 1000).
//
// firstStart/withPrefix: CPU time and peak memory of a whole process that
// starts the launcher for the first time (no user.reg yet, so the game's key
// is looked up) and ends once the window is up: 0 without a Wine prefix,
// 1 with a generated 5 MB system.reg. Each iteration is a child process of
// this program; wait4() gives its rusage. Counters: cpu_ms (user + system)
// and maxrss_MiB, averaged over the iterations.
#include "hives.h"
#include "ui/application.h"
#include "ui/launchform.h"
#include "ui/progbar.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

using namespace keelstart;

namespace {

const char kChildSwitch[] = "--start-once";
QString g_self;

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

void pointEnvironmentAt(const QString &root, bool withPrefix)
{
    qputenv("HOME", QFile::encodeName(root + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + "/config"));
    qputenv("WINEPREFIX", QFile::encodeName(root + (withPrefix ? "/prefix" : "/no-prefix")));
}

// The start as main() does it, up to the window on screen.
void startOnce(bool show)
{
    InitApplication(*qApp);
    std::unique_ptr<TMainForm> main(MainForm = new TMainForm);
    std::unique_ptr<TsrvTestForm> test(srvTestForm = new TsrvTestForm);
    if (show) {
        main->show();
        QCoreApplication::processEvents();
    }
    test.reset();
    srvTestForm = nullptr;
    main.reset();
    MainForm = nullptr;
}

void windowStart(benchmark::State &state)
{
    const QString root = folder().path() + "/window";
    pointEnvironmentAt(root, false);
    bench::writeFile(root + "/config/keelstart/user.reg", bench::userHive(int(state.range(0))));
    for (auto _ : state)
        startOnce(false);
}

void firstStart(benchmark::State &state)
{
    const bool withPrefix = state.range(0) != 0;
    const QString root = folder().path() + "/first";
    pointEnvironmentAt(root, withPrefix);
    if (withPrefix)
        bench::writeFile(root + "/prefix/system.reg", bench::machineHive(5 << 20));
    const QByteArray self = QFile::encodeName(g_self);
    char *argv[] = {const_cast<char *>(self.constData()), const_cast<char *>(kChildSwitch), nullptr};
    double cpuMs = 0;
    double maxRss = 0;
    for (auto _ : state) {
        // A first start: no settings yet.
        QDir(root + "/config").removeRecursively();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the child");
            return;
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child failed");
            return;
        }
        cpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
        maxRss += usage.ru_maxrss / 1024.0;
        QFile written(root + "/config/keelstart/user.reg");
        const bool seeded = written.open(QIODevice::ReadOnly)
                            && written.readAll().contains("\"Standard\"=\"C:\\\\Games\\\\ANNO 1503\"");
        if (seeded != withPrefix) {
            state.SkipWithError("the game key was not read as expected");
            return;
        }
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
    state.counters["maxrss_MiB"] = benchmark::Counter(maxRss, benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(windowStart)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(firstStart)->ArgName("withPrefix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LC_ALL", "C.UTF-8");
    if (argc == 2 && std::strcmp(argv[1], kChildSwitch) == 0) {
        QApplication app(argc, argv);
        startOnce(true);
        return 0;
    }
    QApplication app(argc, argv);
    g_self = QCoreApplication::applicationFilePath();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
