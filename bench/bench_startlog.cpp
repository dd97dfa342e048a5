// What the window pays at each opening to find the last start's notice:
// lastStartNotice() over a last log of 64 KiB to 256 MiB of the game's
// output, with the watch's end and notice at its end, as the watch leaves it.
// The file lies in a temporary folder and is in the page cache, as a log
// written minutes before is.
#include "platform/wine/startlog.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace keelstart;

namespace {

QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    static const bool once = [] {
        qputenv("XDG_STATE_HOME", QFile::encodeName(dir.path()));
        return true;
    }();
    (void)once;
    return dir;
}

// A log of about `bytes` of output lines, ended as the watch ends it.
void writeLog(qint64 bytes)
{
    folder();
    const QString path = StartLog::lastLogPath();
    QFile::remove(path);
    StartLog log = StartLog::begin({QStringLiteral("Gold"), QStringLiteral("C:\\Games\\ANNO 1503"),
                                    QStringLiteral("Singleplayer"), QStringLiteral("C:\\Games\\ANNO 1503\\1503Startup.exe"),
                                    QStringLiteral("(keines)")});
    log.line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    const QByteArray line = "fixme:d3d:wined3d_guess_card No card selector available for GL vendor 0x4 and card 0x1.\n";
    const QByteArray block = line.repeated(int(1024 * 1024 / line.size()));
    for (qint64 written = 0; written < bytes;) {
        const QByteArray part = bytes - written >= block.size() ? block : block.left(bytes - written);
        log.write(part);
        written += part.size();
    }
    log.line(QStringLiteral("Spielende"), QStringLiteral("nach 2 s (2000 ms), Exit-Code 0x00000003"));
    log.line(QString::fromLatin1(kNoticeLabel),
             QStringLiteral("Anno 1503 hat sich nach 2 s beendet. Exit-Code 0x00000003."));
}

void lastNotice(benchmark::State &state)
{
    writeLog(state.range(0));
    for (auto _ : state) {
        const std::optional<QString> notice = lastStartNotice();
        if (!notice)
            state.SkipWithError("no notice found");
        benchmark::DoNotOptimize(notice);
    }
    state.SetLabel(std::to_string(state.range(0) / 1024) + " KiB of output");
}

} // namespace

BENCHMARK(lastNotice)->Arg(64 * 1024)->Arg(4 << 20)->Arg(15 << 20)->Arg(64 << 20)->Arg(256 << 20)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
