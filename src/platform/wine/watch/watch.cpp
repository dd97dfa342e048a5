// keelstart-watch: what stays of Keelstart while the game runs. The launcher
// ends as soon as the game has started; this small program, which it leaves
// behind in a session of its own, carries on with the start's two pipes:
//   standard input   Wine's and the game's output, passed on to standard
//                    error (the launcher's) and to the start's log;
//   descriptor 3     the start helper's report, whose line "ended <code>
//                    <ms>" tells how the game ended once it and everything
//                    it started have ended.
// Then it writes the end to the log and, where the game ended early or
// crashed, shows a desktop notification (org.freedesktop.Notifications on
// the session bus) with the cause and the log's path, whose action
// "Protokoll öffnen" opens the log with xdg-open. Without a notification
// service the line in the log is all. It holds no port and no lock, and
// killing it harms nothing: the game runs on without it.
//
//   keelstart-watch <log path, or empty> <the report's text already read>

#include "platform/process/fd.h"
#include "platform/process/spawn.h"
#include "platform/wine/helperwire.h"
#include "platform/wine/startlog.h"
#include "platform/wine/winestart/wire.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

extern char **environ;

namespace {

using keelstart::Fd;
using keelstart::GameEnd;

constexpr int kOutputFd = 0;
constexpr int kReportFd = KEELSTART_WIRE_ANSWER_FD;
// What is kept of the output to find the cause in.
constexpr qsizetype kTailBytes = 256 * 1024;
// How long a notice waits for its action before the watch ends anyway.
constexpr int kNoticeWaitMs = 10 * 60 * 1000;
// How long output may still come after the reported end.
constexpr int kDrainMs = 1000;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenLog = QStringLiteral("open-log");

// Writes all of it where there is somewhere to write; a failure is passed
// over, as nobody could be told of it.
void writeOut(int fd, const char *data, qsizetype size)
{
    if (fd >= 0)
        keelstart::writeAll(fd, data, size_t(size));
}

class Watch : public QObject
{
    Q_OBJECT

public:
    Watch(const QString &logPath, const QByteArray &reportSoFar)
        : m_logPath(logPath), m_log(keelstart::StartLog::append(logPath))
    {
        m_output = new QSocketNotifier(kOutputFd, QSocketNotifier::Read, this);
        connect(m_output, &QSocketNotifier::activated, this, &Watch::readOutput);
        m_report = new QSocketNotifier(kReportFd, QSocketNotifier::Read, this);
        connect(m_report, &QSocketNotifier::activated, this, &Watch::readReport);
        m_reportText = reportSoFar;
        QTimer::singleShot(0, this, &Watch::takeReportLines);
    }

private:
    void readOutput()
    {
        char buffer[16384];
        const ssize_t got = keelstart::readRetrying(kOutputFd, buffer, sizeof buffer);
        if (got <= 0) {
            m_output->setEnabled(false); // nobody writes any more
            if (m_end && !m_ended)
                finishEnd();
            return;
        }
        writeOut(STDERR_FILENO, buffer, got);
        m_log.write(QByteArray::fromRawData(buffer, got));
        m_tail.append(buffer, got);
        if (m_tail.size() > 2 * kTailBytes)
            m_tail.remove(0, m_tail.size() - kTailBytes);
    }

    void readReport()
    {
        char buffer[4096];
        const ssize_t got = keelstart::readRetrying(kReportFd, buffer, sizeof buffer);
        if (got <= 0) {
            m_report->setEnabled(false);
            if (!m_end) {
                // The helper (or Wine under it) ended without its report.
                m_log.line(QStringLiteral("Spielende"), QStringLiteral("nicht gemeldet (Wine endete ohne Bericht)"));
                quit();
            }
            return;
        }
        m_reportText.append(buffer, got);
        takeReportLines();
    }

    void takeReportLines()
    {
        for (qsizetype end; !m_end && (end = m_reportText.indexOf('\n')) >= 0;) {
            const keelstart::HelperAnswer answer = keelstart::parseHelperAnswer(m_reportText.left(end));
            m_reportText.remove(0, end + 1);
            if (answer.kind != keelstart::HelperAnswer::Ended)
                continue;
            m_end = GameEnd{answer.code, answer.ms};
            // The last lines of output may still be on their way.
            if (m_output->isEnabled())
                QTimer::singleShot(kDrainMs, this, &Watch::finishEnd);
            else
                finishEnd();
        }
    }

    void finishEnd()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_output->setEnabled(false);
        const GameEnd end = *m_end;
        const qint64 seconds = end.runMs / 1000;
        m_log.line(QStringLiteral("Spielende"),
            QStringLiteral("nach %1 s (%2 ms), Exit-Code %3").arg(seconds).arg(end.runMs).arg(keelstart::exitCodeText(end.exitCode)));
        if (!keelstart::endNeedsNotice(end))
            return quit();
        const QString notice = keelstart::endNotice(end, m_tail);
        m_log.line(QString::fromLatin1(keelstart::kNoticeLabel), notice);
        notify(end);
    }

    void notify(const GameEnd &end)
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return quit();
        QString body = keelstart::endCause(end, m_tail);
        QStringList actions;
        if (!m_logPath.isEmpty()) {
            body += QStringLiteral("\nProtokoll: ") + m_logPath;
            actions << QStringLiteral("default") << QStringLiteral("Protokoll \u00f6ffnen") << kOpenLog
                    << QStringLiteral("Protokoll \u00f6ffnen");
        }
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("de.wendmoor.Keelstart"));
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        call << QStringLiteral("Keelstart") << 0u << QStringLiteral("de.wendmoor.Keelstart")
             << keelstart::endSummary(end) << body << actions << hints << -1;
        // The signals first, so that none is missed.
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        const QDBusReply<uint> reply = bus.call(call, QDBus::Block, 10000);
        if (!reply.isValid())
            return quit(); // no notification service: the log says it all
        m_notice = reply.value();
        if (actions.isEmpty())
            return quit();
        QTimer::singleShot(kNoticeWaitMs, this, &Watch::quit);
    }

private slots:
    void actionInvoked(uint id, const QString &key)
    {
        if (!m_notice || id != *m_notice)
            return;
        if (key == kOpenLog || key == QStringLiteral("default")) {
            // The desktop's viewer, on its own: the watch does not wait. It
            // gets none of the game's pipes (reading the game's output from
            // standard input, or holding the report open, is not its part),
            // and the signals the watch ignores are its own business.
            const QByteArray viewer = keelstart::findInPath("xdg-open");
            const Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!viewer.isEmpty() && nothing.ok()) {
                const std::vector<QByteArray> args{"xdg-open", QFile::encodeName(m_logPath)};
                keelstart::spawn(viewer, args, environ, keelstart::StandardFds{nothing.get()});
            }
        }
        quit();
    }

    void notificationClosed(uint id, uint)
    {
        if (m_notice && id == *m_notice)
            quit();
    }

    void quit() { QCoreApplication::exit(0); }

private:
    QString m_logPath;
    keelstart::StartLog m_log;
    QSocketNotifier *m_output = nullptr;
    QSocketNotifier *m_report = nullptr;
    QByteArray m_reportText;
    QByteArray m_tail;
    std::optional<GameEnd> m_end;
    bool m_ended = false;
    std::optional<uint> m_notice;
};

} // namespace

int main(int argc, char **argv)
{
    // A reader of standard error that went away (a closed terminal) is no
    // reason to stop reading the game's output.
    std::signal(SIGPIPE, SIG_IGN);
    // The report's pipe is the watch's alone: nothing it starts gets it.
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("keelstart-watch"));
    const QString logPath = argc > 1 ? QFile::decodeName(argv[1]) : QString();
    const QByteArray report = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    Watch watch(logPath, report);
    return app.exec();
}

#include "watch.moc"
