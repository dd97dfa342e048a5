#pragma once

// The jobs that ask the home router about UDP port 61503 (UPnP-IGD and
// NAT-PMP), each run by the helper program keelstart-router (routerexchange.h
// says how it asks); this side spawns it, bounds its time, queues the jobs
// and reaps it.
//
// Contract:
// - A job (query, map or unmap) runs in keelstart-router, spawned with
//   posix_spawn; nothing of the launcher runs in a copy of its process. The
//   helper writes one report (routerreport.h) to a pipe and ends.
// - Every job ends within ROUTER_TIMEOUT_MS: the helper keeps its own waits
//   inside that time, and the mapper ends it when it is over. A job that ran
//   out of time, or whose answer is not a valid report, finds no router; a
//   job that cannot start (no pipe, no helper) reports why (`failure`).
// - A query ends at once when it is cancelled, replaced or its mapper goes,
//   and dies with the launcher. A map or unmap job is never cut short: a
//   later job waits for it, a cancelled one finishes without reporting, and
//   one still under way when the launcher ends finishes on its own.
// - Which program runs the jobs is routerHelper(); the tests of the window
//   name a stand-in there (KEELSTART_ROUTER_HELPER) that answers as a
//   router that is not there, since no packet of theirs may leave the
//   machine.
// - Nothing is mapped but by a Map job. Map never takes over a mapping of
//   UDP 61503 to another computer, nor one to this computer that another
//   program made (another description); Unmap removes only Keelstart's own.

#include "net/routerstatus.h"
#include "platform/process/fd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace keelstart {

// The helper program: the path in the environment variable
// KEELSTART_ROUTER_HELPER when that is set and not empty (a path override,
// read once, when the path is first needed: the tests name a stand-in there,
// for a network without a router), else beside the executable (the build tree), else in
// ../lib/keelstart/ from there (installed). setRouterHelper points it
// elsewhere for the rest of the process.
QString routerHelper();
void setRouterHelper(const QString &path);

class PortMapper : public QObject
{
    Q_OBJECT
public:
    explicit PortMapper(QObject *owner);
    ~PortMapper() override;

    // Starts `action` for this computer's LAN address. A running query ends
    // first; a running map or unmap job is waited for, and then this one
    // runs (only the last one asked for).
    void start(PortAction action, const QString &lanAddress);
    // Ends a running query at once; a map or unmap job finishes unreported.
    // Either way nothing more is reported.
    void cancel();
    // A job runs, reported or not.
    bool running() const { return m_child > 0; }
    // Whether a finished signal is still to come.
    bool reporting() const { return running() && !m_quiet; }
    // The running job's action (or the last one's).
    PortAction action() const { return m_action; }
    // The running job's helper process, or -1.
    pid_t jobProcess() const { return m_child; }
    // How the last helper that reported ended (a wait status), or -1 when
    // it was ended for it.
    int lastExitStatus() const { return m_exitStatus; }
    // The last finished job's status, reported or not (a cancelled map or
    // unmap job's too); a job that a queued one followed leaves it as it
    // was. Protocol None before the first.
    const RouterStatus &lastStatus() const { return m_last; }

signals:
    void finished(const keelstart::RouterStatus &status);

private:
    void spawn(PortAction action, const QString &lanAddress);
    void readReport();
    void finish(bool timedOut);
    void endChild(bool kill);
    void report(const RouterStatus &status);

    pid_t m_child = -1;
    int m_exitStatus = -1;
    quint64 m_generation = 0;
    PortAction m_action = PortAction::Query;
    bool m_quiet = false;
    struct Queued
    {
        PortAction action;
        QString lanAddress;
    };
    std::optional<Queued> m_queued;
    Fd m_readFd;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_deadline;
    QByteArray m_report;
    RouterStatus m_last;
};

} // namespace keelstart
