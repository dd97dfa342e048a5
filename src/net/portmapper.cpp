#include "portmapper.h"

#include "platform/process/helperprogram.h"
#include "platform/process/pipe.h"
#include "platform/process/spawn.h"
#include "routerreport.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace keelstart {

namespace {

QString &helperSetting()
{
    // The path override first; else beside the executable, else in
    // ../lib/keelstart/, as every helper.
    static QString path = [] {
        const QString given = qEnvironmentVariable("KEELSTART_ROUTER_HELPER");
        return given.isEmpty() ? helperProgramPath(QLatin1String(KEELSTART_ROUTER_NAME)) : given;
    }();
    return path;
}

} // namespace

QString routerHelper()
{
    return helperSetting();
}

void setRouterHelper(const QString &path)
{
    helperSetting() = path;
}

PortMapper::PortMapper(QObject *owner) : QObject(owner), m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { finish(true); });
}

PortMapper::~PortMapper()
{
    // A mapping job is left to finish on its own: the launcher may be ending
    // with the game already started.
    endChild(m_action == PortAction::Query);
}

void PortMapper::start(PortAction action, const QString &lanAddress)
{
    if (running() && m_action != PortAction::Query) {
        m_queued = Queued{action, lanAddress};
        m_quiet = false;
        return;
    }
    endChild(true);
    spawn(action, lanAddress);
}

void PortMapper::report(const RouterStatus &status)
{
    m_last = status;
    emit finished(m_last);
}

void PortMapper::spawn(PortAction action, const QString &lanAddress)
{
    ++m_generation;
    m_action = action;
    m_quiet = false;
    m_queued.reset();
    const auto failed = [this](int error) {
        RouterStatus status;
        status.failure = QString::fromLocal8Bit(std::strerror(error));
        if (error == ENOENT)
            status.failure = QStringLiteral("%1 fehlt, bitte Keelstart neu installieren")
                                 .arg(QFileInfo(routerHelper()).fileName());
        // Reported from the loop, as a job's answer would be.
        QTimer::singleShot(0, this, [this, status, generation = m_generation] {
            if (generation == m_generation)
                report(status);
        });
    };
    // The write end goes to the helper as it is (blocking); only this
    // side's end is made non-blocking, for the notifier.
    Fd readEnd;
    Fd writeEnd;
    if (!makePipe(&readEnd, &writeEnd) || !setNonBlocking(readEnd.get(), true)) {
        failed(errno);
        return;
    }
    // Nothing to read for the helper; its report goes up the pipe, its
    // complaints, if any, to the launcher's standard error.
    const Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const QByteArray helper = QFile::encodeName(routerHelper());
    const std::vector<QByteArray> args = {
        helper, router::actionName(action), lanAddress.isEmpty() ? QByteArray("-") : lanAddress.toLatin1(),
        QByteArray::number(ROUTER_HELPER_BUDGET_MS), QByteArray::number(qint64(getpid()))};
    // A mapping job keeps out of the terminal's session, so that the
    // signals that end the launcher there do not cut it short.
    pid_t child = -1;
    const int error = keelstart::spawn(helper, args, environ, StandardFds{nothing.get(), writeEnd.get()}, &child,
                                       action == PortAction::Query ? Session::Launchers : Session::Own);
    writeEnd.reset();
    if (error != 0) {
        failed(error);
        return;
    }
    m_child = child;
    m_readFd = std::move(readEnd);
    m_report.clear();
    m_notifier = new QSocketNotifier(m_readFd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readReport(); });
    m_deadline->start(ROUTER_TIMEOUT_MS);
}

void PortMapper::readReport()
{
    char buffer[1024];
    for (;;) {
        const ssize_t n = readRetrying(m_readFd.get(), buffer, sizeof buffer);
        if (n > 0) {
            m_report.append(buffer, n);
            if (size_t(m_report.size()) > router::ROUTER_REPORT_CAP) {
                m_report.clear();
                finish(true);
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        finish(false); // end of the report, or a broken pipe
        return;
    }
}

void PortMapper::finish(bool timedOut)
{
    const QByteArray text = m_report;
    const bool quiet = m_quiet;
    m_exitStatus = -1;
    if (!timedOut && m_child > 0) {
        // The end of the pipe comes as the helper's process ends.
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(m_child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == m_child) {
            m_exitStatus = status;
            m_child = -1;
        }
    }
    endChild(true); // it has ended, or has run out of time
    RouterStatus status;
    if (timedOut || !decodeRouterStatus(text, status))
        status = RouterStatus();
    if (m_queued) {
        const Queued next = *m_queued;
        spawn(next.action, next.lanAddress);
        return;
    }
    if (quiet) {
        m_last = status;
        return;
    }
    report(status);
}

void PortMapper::cancel()
{
    ++m_generation; // an answer already on its way from the loop is dropped
    m_queued.reset();
    if (!running())
        return;
    if (m_action == PortAction::Query)
        endChild(true);
    else
        m_quiet = true;
}

void PortMapper::endChild(bool kill)
{
    m_deadline->stop();
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    m_readFd.reset();
    if (m_child > 0 && kill) {
        ::kill(m_child, SIGKILL);
        while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    m_child = -1;
    m_report.clear();
}

} // namespace keelstart
