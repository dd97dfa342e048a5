#pragma once

// A LAN of a test's own: network namespaces joined by a bridge, one host per
// namespace on 10.77.0.0/24, and the game server stand-ins (lanpeer) running
// in them. Needs root (ip netns). The namespaces are named after the test and
// its process id, so parallel runs never meet; everything goes when the
// object does (processes killed, namespaces and with them their veths
// deleted), also when the test fails halfway, and when its process ends
// without the destructor (teardown.h). No datagram leaves these
// namespaces: they have no link to the outside.

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include "teardown.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>

namespace keelstart::test {

class LanNet
{
public:
    struct Query
    {
        QString to;   // the address it was sent to
        QString from; // "ip:port"
        qint64 atNs = 0;
    };

    // A stand-in server in its own namespace.
    struct Peer
    {
        QString ns;
        QString ip;
        std::unique_ptr<QProcess> process;
        QList<Query> queries;

        // Reads what the stand-in reported so far.
        void poll()
        {
            while (process && process->canReadLine()) {
                const QList<QByteArray> f = process->readLine().trimmed().split(' ');
                if (f.size() == 4 && f[0] == "query")
                    queries.append({QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), f[3].toLongLong()});
            }
        }
    };

    explicit LanNet(const QString &test) : m_base(QStringLiteral("ks%1-%2").arg(test).arg(::getpid())) {}
    LanNet(const LanNet &) = delete;
    LanNet &operator=(const LanNet &) = delete;
    ~LanNet()
    {
        leave();
        for (auto &p : m_peers)
            stopProcess(p->process.get());
        for (QProcess *p : std::as_const(m_others))
            stopProcess(p);
        qDeleteAll(m_others);
        for (auto it = m_namespaces.crbegin(); it != m_namespaces.crend(); ++it)
            ip({QStringLiteral("netns"), QStringLiteral("del"), *it});
    }

    static bool isRoot() { return ::geteuid() == 0; }

    // The bridge; false with the reason when it cannot be made. Namespaces
    // that an earlier run of the same test left behind when it crashed (its
    // process is gone) are deleted first.
    bool up(QString &why)
    {
        removeStale();
        const QString br = ns(QStringLiteral("br"));
        if (!addNamespace(br, why)
            || !ipIn(br, {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("br0"), QStringLiteral("type"),
                          QStringLiteral("bridge")}, why)
            || !ipIn(br, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("br0"), QStringLiteral("up")}, why))
            return false;
        return true;
    }

    // A host `name` with address 10.77.0.<host>/24 on the bridge; a default
    // route through the bridge when `defaultRoute`, so that 255.255.255.255
    // can leave too.
    bool addHost(const QString &name, int host, bool defaultRoute, QString &why)
    {
        const QString br = ns(QStringLiteral("br"));
        const QString n = ns(name);
        const QString port = QStringLiteral("p%1").arg(++m_ports);
        const QString address = QStringLiteral("10.77.0.%1/24").arg(host);
        if (!addNamespace(n, why)
            || !ipIn(br, {QStringLiteral("link"), QStringLiteral("add"), port, QStringLiteral("type"), QStringLiteral("veth"),
                          QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("eth0"), QStringLiteral("netns"), n}, why)
            || !ipIn(br, {QStringLiteral("link"), QStringLiteral("set"), port, QStringLiteral("master"), QStringLiteral("br0"),
                          QStringLiteral("up")}, why)
            || !ipIn(n, {QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("broadcast"), QStringLiteral("+"),
                         QStringLiteral("dev"), QStringLiteral("eth0")}, why)
            || !ipIn(n, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"), QStringLiteral("up")}, why)
            || !ipIn(n, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, why))
            return false;
        if (defaultRoute
            && !ipIn(n, {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"),
                         QStringLiteral("eth0")}, why))
            return false;
        return true;
    }

    // Starts a stand-in (lanpeer with `args`) on host `name`, which must have
    // been added; waits for it to be bound.
    Peer *startPeer(const QString &name, int host, const QStringList &args, QString &why)
    {
        auto peer = std::make_unique<Peer>();
        peer->ns = ns(name);
        peer->ip = QStringLiteral("10.77.0.%1").arg(host);
        peer->process = std::make_unique<QProcess>();
        endsWithTest(*peer->process);
        peer->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer->process->start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), peer->ns,
                                                               QStringLiteral(KEELSTART_LANPEER)} + args);
        if (!peer->process->waitForReadyRead(10000) || peer->process->readLine().trimmed() != "ready") {
            why = QStringLiteral("the stand-in on %1 did not start").arg(name);
            return nullptr;
        }
        m_peers.push_back(std::move(peer));
        return m_peers.back().get();
    }

    // Runs `program` with `args` in the namespace of host `name`; the process
    // is stopped with the net at the latest.
    QProcess *startIn(const QString &name, const QString &program, const QStringList &args,
                      const QProcessEnvironment &env)
    {
        auto *p = new QProcess;
        endsWithTest(*p);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
        p->start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns(name), program} + args);
        m_others.append(p);
        return p;
    }

    // Whether UDP 61503 is free on host `name`.
    bool portFree(const QString &name)
    {
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns(name),
                                       QStringLiteral(KEELSTART_LANPEER), QStringLiteral("portfree")});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // The LAN of the search tests: the bridge, the searching host "c" (with
    // the default route) at `client`, one host per number in `servers`, and
    // this thread moved into "c".
    bool upAround(int client, std::initializer_list<int> servers, QString &why)
    {
        if (!up(why) || !addHost(QStringLiteral("c"), client, true, why))
            return false;
        for (int host : servers) {
            if (!addHost(QString::number(host), host, false, why))
                return false;
        }
        return enter(QStringLiteral("c"), why);
    }

    // Moves this thread (the test's main thread: its sockets and interface
    // list) into the namespace of host `name`, until leave().
    bool enter(const QString &name, QString &why)
    {
        if (m_home < 0)
            m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const QByteArray path = QStringLiteral("/run/netns/%1").arg(ns(name)).toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            why = QStringLiteral("cannot enter %1").arg(QString::fromLocal8Bit(path));
        return ok;
    }
    void leave()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
            m_home = -1;
        }
    }

    // Stops every stand-in.
    void stopPeers()
    {
        for (auto &p : m_peers)
            stopProcess(p->process.get());
        m_peers.clear();
    }

    // Runs `ip -n <namespace of host name> args...`.
    bool ipOn(const QString &name, const QStringList &args, QString &why) { return ipIn(ns(name), args, why); }

    void pollPeers()
    {
        for (auto &p : m_peers)
            p->poll();
    }

    QString ns(const QString &name) const { return m_base + u'-' + name; }

private:
    static void stopProcess(QProcess *p)
    {
        if (!p || p->state() == QProcess::NotRunning)
            return;
        p->kill();
        p->waitForFinished(5000);
    }

    void removeStale()
    {
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
        if (!p.waitForFinished(10000))
            return;
        const QString test = m_base.section(u'-', 0, 0); // "ks<test>"
        const QRegularExpression ours(QStringLiteral("^%1-(\\d+)-\\S+").arg(QRegularExpression::escape(test)));
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            const QRegularExpressionMatch m = ours.match(QString::fromLocal8Bit(line));
            if (m.hasMatch() && ::kill(m.captured(1).toInt(), 0) != 0 && errno == ESRCH)
                ip({QStringLiteral("netns"), QStringLiteral("del"), m.captured(0)});
        }
    }

    bool addNamespace(const QString &name, QString &why)
    {
        m_reaper.add(name);
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name}, &why))
            return false;
        m_namespaces.append(name);
        return true;
    }

    bool ipIn(const QString &n, const QStringList &args, QString &why)
    {
        return ip(QStringList{QStringLiteral("-n"), n} + args, &why);
    }

    static bool ip(const QStringList &args, QString *why = nullptr)
    {
        QProcess p;
        p.start(QStringLiteral("ip"), args);
        const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok && why)
            *why = QStringLiteral("ip %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return ok;
    }

    QString m_base;
    QStringList m_namespaces;
    std::vector<std::unique_ptr<Peer>> m_peers;
    QList<QProcess *> m_others;
    int m_ports = 0;
    int m_home = -1;
    NamespaceReaper m_reaper; // for an end without the destructor; after it, it finds nothing left
};

} // namespace keelstart::test
