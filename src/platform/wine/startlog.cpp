#include "startlog.h"

#include "advice.h"
#include "pathmapping.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>

#include <fcntl.h>
#include <unistd.h>

namespace keelstart {

namespace {

const QString kLogName = QStringLiteral("letzter-start.log");
constexpr int kKeptBefore = 4;

QString rotated(const QString &last, int n)
{
    return last + u'.' + QString::number(n);
}

// A span of time as a player says it: "2 s", "3 min 5 s", "2 h 10 min".
QString duration(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

QString StartLog::folder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value, or none, means the default, as XDG's base folders are read.
    if (!QDir::isAbsolutePath(base))
        base = homeFolder() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/keelstart");
}

QString StartLog::lastLogPath()
{
    return folder() + u'/' + kLogName;
}

StartLog StartLog::begin(const Head &head)
{
    StartLog log;
    const QString dir = folder();
    if (!QDir().mkpath(dir))
        return log;
    const QString last = dir + u'/' + kLogName;
    // The oldest goes; each other one moves up by one.
    QFile::remove(rotated(last, kKeptBefore));
    for (int n = kKeptBefore - 1; n >= 1; --n)
        ::rename(QFile::encodeName(rotated(last, n)).constData(), QFile::encodeName(rotated(last, n + 1)).constData());
    ::rename(QFile::encodeName(last).constData(), QFile::encodeName(rotated(last, 1)).constData());

    // Private to the player: it names folders and server addresses.
    log.m_fd.reset(::open(QFile::encodeName(last).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                          0600));
    if (!log.m_fd.ok())
        return log;
    log.m_path = last;
    log.write("Keelstart " KEELSTART_VERSION ": Start von Anno 1503\n");
    log.line(QStringLiteral("Zeit"), QDateTime::currentDateTime().toString(Qt::ISODate));
    log.line(QStringLiteral("Installation"), head.installation);
    log.line(QStringLiteral("Ordner"), head.folder);
    log.line(QStringLiteral("Modus"), head.mode);
    log.line(QStringLiteral("Programm"), head.program);
    log.line(QStringLiteral("Argument"), head.argument);
    return log;
}

StartLog StartLog::append(const QString &path)
{
    StartLog log;
    if (path.isEmpty())
        return log;
    log.m_fd.reset(::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (log.m_fd.ok())
        log.m_path = path;
    return log;
}

void StartLog::write(const QByteArray &text)
{
    if (m_fd.ok())
        writeAll(m_fd.get(), text.constData(), size_t(text.size()));
}

void StartLog::line(const QString &label, const QString &value)
{
    write((label + QStringLiteral(": ") + value + u'\n').toUtf8());
}

bool isCrashCode(quint32 code)
{
    return (code & 0xf0000000u) == 0xc0000000u || code == 0x80000003u || code == 0x80000004u;
}

QString exitCodeText(quint32 code)
{
    const char *name = nullptr;
    switch (code) {
    case 0xc0000005u: name = "Zugriffsverletzung"; break;
    case 0xc0000135u: name = "DLL nicht gefunden"; break;
    case 0xc0000139u: name = "Einsprungpunkt in einer DLL nicht gefunden"; break;
    case 0xc0000142u: name = "DLL konnte nicht initialisiert werden"; break;
    case 0xc000007bu: name = "ung\u00fcltiges Programmformat"; break;
    case 0xc000001du: name = "ung\u00fcltiger Befehl"; break;
    case 0xc0000094u: name = "Division durch null"; break;
    case 0xc0000096u: name = "privilegierter Befehl"; break;
    case 0xc00000fdu: name = "Stapel\u00fcberlauf"; break;
    case 0xc0000409u: name = "Puffer\u00fcberlauf im Stapel"; break;
    case 0xc0000374u: name = "Heap besch\u00e4digt"; break;
    case 0xc000013au: name = "mit Strg+C abgebrochen"; break;
    case 0x80000003u: name = "Haltepunkt"; break;
    case 0x80000004u: name = "Einzelschritt"; break;
    default: break;
    }
    const QString hex = QStringLiteral("0x") + QStringLiteral("%1").arg(code, 8, 16, QLatin1Char('0')).toUpper();
    return name ? hex + QStringLiteral(" (") + QString::fromUtf8(name) + u')' : hex;
}

bool endNeedsNotice(const GameEnd &end)
{
    return end.runMs < kEarlyEndMs || isCrashCode(end.exitCode);
}

QString causeFromOutput(const QByteArray &output)
{
    const QString text = QString::fromUtf8(output);
    // Wine's 32-bit loader without the 32-bit OpenGL driver: the game's
    // DirectDraw finds no renderer, or Wine no libGL.
    static const QRegularExpression openGL(
        QStringLiteral(R"(DirectDrawRenderer|libGL\.so|opengl32|OpenGL|GLX)"), QRegularExpression::CaseInsensitiveOption);
    if (openGL.match(text).hasMatch())
        return QStringLiteral("Ursache: Der 32-Bit-OpenGL-Treiber fehlt (Debian und Ubuntu: ") + openGL32InstallCommand()
               + QStringLiteral(").");
    // "err:module:import_dll Library d3dx9_43.dll (which is needed by ...) not found"
    static const QRegularExpression dll(QStringLiteral(R"(import_dll Library (\S+)[^\n]* not found)"));
    const QRegularExpressionMatch missing = dll.match(text);
    if (missing.hasMatch())
        return QStringLiteral("Ursache: Die DLL %1 wurde nicht gefunden.").arg(missing.captured(1));
    // "wine: Unhandled page fault on read access to 00000000 at address ..."
    static const QRegularExpression fault(QStringLiteral(R"(Unhandled page fault[^\n]*)"));
    const QRegularExpressionMatch crash = fault.match(text);
    if (crash.hasMatch())
        return QStringLiteral("Ursache: Ein Seitenfehler im Spiel (Wine: %1).").arg(crash.captured(0).trimmed());
    return QString();
}

QString endSummary(const GameEnd &end)
{
    if (isCrashCode(end.exitCode))
        return QStringLiteral("Anno 1503 ist nach %1 abgest\u00fcrzt.").arg(duration(end.runMs));
    return QStringLiteral("Anno 1503 hat sich nach %1 beendet.").arg(duration(end.runMs));
}

QString endCause(const GameEnd &end, const QByteArray &output)
{
    const QString cause = causeFromOutput(output);
    return cause.isEmpty() ? QStringLiteral("Exit-Code %1.").arg(exitCodeText(end.exitCode)) : cause;
}

QString endNotice(const GameEnd &end, const QByteArray &output)
{
    return endSummary(end) + u' ' + endCause(end, output);
}

QString startModeText(int gameType, int role)
{
    if (gameType != 1)
        return QStringLiteral("Singleplayer");
    switch (role) {
    case 0:
        return QStringLiteral("Multiplayer, Client");
    case 1:
        return QStringLiteral("Multiplayer, Server");
    default:
        return QStringLiteral("Multiplayer, ohne Rolle");
    }
}

std::optional<QString> lastStartNotice()
{
    const QString path = StartLog::lastLogPath();
    QFile file(path);
    // Only a regular file has an end to read from (and opening a FIFO put
    // there would block the window's opening).
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The watch writes the notice last, after all of the game's output: only
    // the log's tail is read, however long the game ran and talked.
    constexpr qint64 kTailBytes = 64 * 1024;
    const qint64 start = std::max<qint64>(0, file.size() - kTailBytes);
    if (!file.seek(start))
        return std::nullopt;
    QByteArray tail = file.read(kTailBytes);
    // Blank lines at the end are no record of their own.
    while (!tail.isEmpty() && std::isspace(static_cast<unsigned char>(tail.back())))
        tail.chop(1);
    const qsizetype lineStart = tail.lastIndexOf('\n') + 1;
    if (lineStart == 0 && start > 0)
        return std::nullopt; // a last line longer than the tail is the game's
    const QByteArray line = tail.mid(lineStart);
    const QByteArray label = QByteArray(kNoticeLabel) + ": ";
    if (!line.startsWith(label))
        return std::nullopt;
    const QString notice = QString::fromUtf8(line.mid(label.size())).trimmed();
    if (notice.isEmpty())
        return std::nullopt;
    return QStringLiteral("Letzter Start: ") + notice + QStringLiteral(" Protokoll: ") + path;
}

} // namespace keelstart
