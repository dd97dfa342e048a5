// The launcher's start-up on Qt's offscreen platform.
//
// windowStart/N: the real main window and server-test dialog made as the
// entry point makes them, with N installations in user.reg (1 against 1000).
//
// processStart: wall and CPU time of a whole process that starts the
// launcher with 1 against 1000 installations and ends once the window is up.
//
// firstStart: CPU time (user + system) and peak memory of a whole process
// that starts the launcher for the first time (no user.reg yet, so the game's
// key is looked up) and ends once the window is up, without a Wine prefix and
// with a generated 5 MB system.reg, averaged over the iterations, and their
// ratios. Each start is a child process of this program; wait4() gives its
// rusage.
#include "hives.h"
#include "ui/application.h"
#include "ui/launchform.h"
#include "ui/progbar.h"

#include <QApplication>
#include <QElapsedTimer>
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

struct Usage
{
    double wallMs = 0;
    double cpuMs = 0;
    double maxRssMiB = 0;
};

// One start of the launcher in a child process, up to the window on screen.
bool runChild(Usage *sum)
{
    const QByteArray self = QFile::encodeName(g_self);
    char *argv[] = {const_cast<char *>(self.constData()), const_cast<char *>(kChildSwitch), nullptr};
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    sum->wallMs += clock.nsecsElapsed() / 1e6;
    sum->cpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                  + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    sum->maxRssMiB += usage.ru_maxrss / 1024.0;
    return true;
}

// One first start: no settings yet.
bool startChild(const QString &root, bool withPrefix, Usage *sum)
{
    pointEnvironmentAt(root, withPrefix);
    QDir(root + "/config").removeRecursively();
    if (!runChild(sum))
        return false;
    // With the prefix, the game's folder was found and stored as "Standard".
    QFile written(root + "/config/keelstart/user.reg");
    const bool seeded = written.open(QIODevice::ReadOnly)
                        && written.readAll().contains("\"Standard\"=\"C:\\\\Games\\\\ANNO 1503\"");
    return seeded == withPrefix;
}

// Each iteration starts once without a prefix and once with the 5 MB
// system.reg, one right after the other, so that both see the same load.
void firstStart(benchmark::State &state)
{
    const QString root = folder().path() + "/first";
    bench::writeFile(root + "/prefix/system.reg", bench::machineHive(5 << 20));
    Usage without, with;
    for (auto _ : state) {
        if (!startChild(root, false, &without) || !startChild(root, true, &with)) {
            state.SkipWithError("a start failed, or the game key was not read as expected");
            return;
        }
    }
    using benchmark::Counter;
    state.counters["cpu_ms_no_prefix"] = Counter(without.cpuMs, Counter::kAvgIterations);
    state.counters["cpu_ms_5MB_prefix"] = Counter(with.cpuMs, Counter::kAvgIterations);
    state.counters["cpu_ratio"] = with.cpuMs / without.cpuMs;
    state.counters["rss_MiB_no_prefix"] = Counter(without.maxRssMiB, Counter::kAvgIterations);
    state.counters["rss_MiB_5MB_prefix"] = Counter(with.maxRssMiB, Counter::kAvgIterations);
    state.counters["rss_ratio"] = with.maxRssMiB / without.maxRssMiB;
}

// The whole start as a process with 1 and with 1000 installations, one right
// after the other in each iteration.
void processStart(benchmark::State &state)
{
    const QString one = folder().path() + "/one";
    const QString many = folder().path() + "/many";
    bench::writeFile(one + "/config/keelstart/user.reg", bench::userHive(1));
    bench::writeFile(many + "/config/keelstart/user.reg", bench::userHive(1000));
    Usage withOne, withMany;
    for (auto _ : state) {
        pointEnvironmentAt(one, false);
        const bool ok = runChild(&withOne);
        pointEnvironmentAt(many, false);
        if (!ok || !runChild(&withMany)) {
            state.SkipWithError("a start failed");
            return;
        }
    }
    using benchmark::Counter;
    state.counters["wall_ms_1"] = Counter(withOne.wallMs, Counter::kAvgIterations);
    state.counters["wall_ms_1000"] = Counter(withMany.wallMs, Counter::kAvgIterations);
    state.counters["wall_ratio"] = withMany.wallMs / withOne.wallMs;
    state.counters["cpu_ms_1"] = Counter(withOne.cpuMs, Counter::kAvgIterations);
    state.counters["cpu_ms_1000"] = Counter(withMany.cpuMs, Counter::kAvgIterations);
    state.counters["cpu_ratio"] = withMany.cpuMs / withOne.cpuMs;
}

} // namespace

BENCHMARK(windowStart)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(processStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(firstStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LC_ALL", "C.UTF-8");
    // Qt warns on every start without it.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray runtime = QFile::encodeName(folder().path() + "/runtime");
        QDir().mkpath(QFile::decodeName(runtime));
        QFile::setPermissions(QFile::decodeName(runtime), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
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
