#pragma once

// A home network of a test's own, in three network namespaces:
//
//   <name>-inet    203.0.113.2/24 (or 100.64.0.1/10): the Internet side
//        |
//   <name>-router  WAN 203.0.113.1/24 (or 100.64.1.2/10), LAN 10.77.0.1/24,
//        |         forwarding with nftables, Debian's miniupnpd on the LAN
//   <name>-host    10.77.0.2/24, default route via 10.77.0.1
//
// The namespaces and veths are named after the test and its process id, so
// parallel runs never meet; the destructor kills the daemon and deletes the
// namespaces (and with them the veths), also when the test failed, and they
// go when its process ends without the destructor (teardown.h). Needs root;
// nothing leaves these namespaces.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "teardown.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace keelstart::test {

struct RouterConfig
{
    QString wan = QStringLiteral("203.0.113.1/24");
    QString inet = QStringLiteral("203.0.113.2/24");
    QString extIp;        // miniupnpd's ext_ip; empty: the WAN address only
    bool upnp = true;
    bool natpmp = true;
    bool secure = true;   // clients may map only to themselves
    QStringList rules;    // permission rules before the closing ones
    bool daemon = true;   // false: a router that speaks neither protocol
    bool silent = false;  // the router drops what is sent to it, unanswered
};

class RouterLab
{
public:
    explicit RouterLab(const QString &tag) : m_name(QStringLiteral("ks%1%2").arg(tag).arg(getpid()))
    {
        m_veth = QStringLiteral("k%1").arg(getpid());
    }
    RouterLab(const RouterLab &) = delete;
    RouterLab &operator=(const RouterLab &) = delete;
    ~RouterLab() { tearDown(); }

    static bool isRoot() { return geteuid() == 0; }

    QString ns(const char *role) const { return m_name + u'-' + QLatin1String(role); }
    QString wanInterface() const { return m_veth + u'w'; }
    QString lanInterface() const { return m_veth + u'l'; }
    static QString wanHostAddress(const RouterConfig &config) { return config.wan.section(u'/', 0, 0); }

    // Runs `program` with `args` inside namespace `role`; its standard output,
    // or a null array when it failed.
    QByteArray run(const char *role, const QString &program, const QStringList &args, int ms = 10000) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns(role), program} + args);
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished(2000);
            return {};
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("%s: %s", qPrintable(program), p.readAllStandardError().constData());
            return {};
        }
        const QByteArray out = p.readAllStandardOutput();
        return out.isNull() ? QByteArray("") : out;
    }

    bool setUp(const RouterConfig &config, QString &why)
    {
        tearDown();
        for (const char *role : {"inet", "router", "host"})
            m_reaper.add(ns(role));
        const QString w = m_veth + u'w', i = m_veth + u'i', l = m_veth + u'l', h = m_veth + u'h';
        const QList<QStringList> steps = {
            {"netns", "add", ns("inet")}, {"netns", "add", ns("router")}, {"netns", "add", ns("host")},
            {"-n", ns("inet"), "link", "set", "lo", "up"},
            {"-n", ns("router"), "link", "set", "lo", "up"},
            {"-n", ns("host"), "link", "set", "lo", "up"},
            {"link", "add", w, "netns", ns("router"), "type", "veth", "peer", "name", i, "netns", ns("inet")},
            {"link", "add", l, "netns", ns("router"), "type", "veth", "peer", "name", h, "netns", ns("host")},
            {"-n", ns("inet"), "addr", "add", config.inet, "dev", i},
            {"-n", ns("router"), "addr", "add", config.wan, "dev", w},
            {"-n", ns("router"), "addr", "add", "10.77.0.1/24", "dev", l},
            {"-n", ns("host"), "addr", "add", "10.77.0.2/24", "dev", h},
            {"-n", ns("inet"), "link", "set", i, "up"},
            {"-n", ns("router"), "link", "set", w, "up"},
            {"-n", ns("router"), "link", "set", l, "up"},
            {"-n", ns("host"), "link", "set", h, "up"},
            {"-n", ns("host"), "route", "add", "default", "via", "10.77.0.1"},
        };
        m_made = true;
        for (const QStringList &step : steps) {
            if (!ip(step, why))
                return false;
        }
        if (run("router", QStringLiteral("sysctl"), {QStringLiteral("-qw"), QStringLiteral("net.ipv4.ip_forward=1")})
                .isNull()) {
            why = QStringLiteral("sysctl failed");
            return false;
        }
        // The router's firewall: what the LAN sends goes out masqueraded;
        // from the Internet only answers and what miniupnpd maps come in.
        const QString rules = QStringLiteral(R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept; iifname "%1" accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd; oifname "%2" masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)").arg(l, w);
        const QString rulesFile = m_dir.filePath(QStringLiteral("router.nft"));
        if (!writeText(rulesFile, rules)
            || run("router", QStringLiteral("nft"), {QStringLiteral("-f"), rulesFile}).isNull()) {
            why = QStringLiteral("nft failed");
            return false;
        }
        if (config.silent
            && run("router", QStringLiteral("nft"),
                   {QStringLiteral("add table inet silent { chain input { type filter hook input priority 0; "
                                   "policy drop; }; }")})
                   .isNull()) {
            why = QStringLiteral("nft failed");
            return false;
        }
        if (config.daemon && !startDaemon(config, why))
            return false;
        return true;
    }

    void tearDown()
    {
        if (m_daemon) {
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
            m_daemon.reset();
        }
        // A lease file of the last daemon would bring its mappings back.
        QFile::remove(m_dir.filePath(QStringLiteral("leases")));
        if (!m_made)
            return;
        for (const char *role : {"host", "router", "inet"}) {
            QProcess p;
            p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns(role)});
            p.waitForFinished(10000);
        }
        m_made = false;
    }

    // Moves the calling thread into namespace `role` (nullptr: back where it
    // was first). Sockets keep the namespace they were made in.
    bool enter(const char *role)
    {
        if (m_home < 0)
            m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = m_home;
        if (role) {
            fd = ::open(QStringLiteral("/var/run/netns/%1").arg(ns(role)).toLocal8Bit().constData(),
                        O_RDONLY | O_CLOEXEC);
        }
        const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (role && fd >= 0)
            ::close(fd);
        return ok;
    }

    // Runs `make` with the calling thread in namespace `role`, then returns
    // to `back` (nullptr: the first namespace).
    void inside(const char *role, const std::function<void()> &make, const char *back)
    {
        enter(role);
        make();
        enter(back);
    }

    // What miniupnpd has logged so far.
    QByteArray daemonLog() const { return m_log; }

private:
    bool ip(const QStringList &args, QString &why)
    {
        QProcess p;
        p.start(QStringLiteral("ip"), args);
        if (!p.waitForFinished(10000) || p.exitCode() != 0) {
            why = QStringLiteral("ip %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
            return false;
        }
        return true;
    }

    static bool writeText(const QString &path, const QString &text)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) == text.toUtf8().size();
    }

    bool startDaemon(const RouterConfig &config, QString &why)
    {
        QStringList conf = {
            QStringLiteral("ext_ifname=%1").arg(m_veth + u'w'),
            QStringLiteral("listening_ip=%1").arg(m_veth + u'l'),
            QStringLiteral("http_port=0"),
            QStringLiteral("enable_upnp=%1").arg(config.upnp ? "yes" : "no"),
            QStringLiteral("enable_natpmp=%1").arg(config.natpmp ? "yes" : "no"),
            QStringLiteral("secure_mode=%1").arg(config.secure ? "yes" : "no"),
            QStringLiteral("system_uptime=no"),
            QStringLiteral("upnp_table_name=filter"),
            QStringLiteral("upnp_nat_table_name=filter"),
            QStringLiteral("upnp_forward_chain=miniupnpd"),
            QStringLiteral("upnp_nat_chain=prerouting_miniupnpd"),
            QStringLiteral("upnp_nat_postrouting_chain=postrouting_miniupnpd"),
            QStringLiteral("lease_file=%1").arg(m_dir.filePath(QStringLiteral("leases"))),
            QStringLiteral("uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b"),
        };
        if (!config.extIp.isEmpty())
            conf << QStringLiteral("ext_ip=%1").arg(config.extIp);
        conf << config.rules;
        conf << QStringLiteral("allow 1024-65535 10.77.0.0/24 1024-65535")
             << QStringLiteral("deny 0-65535 0.0.0.0/0 0-65535");
        const QString confFile = m_dir.filePath(QStringLiteral("miniupnpd.conf"));
        if (!writeText(confFile, conf.join(u'\n') + u'\n')) {
            why = QStringLiteral("cannot write the configuration");
            return false;
        }
        m_log.clear();
        m_daemon = std::make_unique<QProcess>();
        endsWithTest(*m_daemon);
        m_daemon->setProcessChannelMode(QProcess::MergedChannels);
        // -d: in the foreground, logging to standard error; its own pid file,
        // so that no system instance is touched.
        m_daemon->start(QStringLiteral("ip"),
                        {QStringLiteral("netns"), QStringLiteral("exec"), ns("router"), QStringLiteral("miniupnpd"),
                         QStringLiteral("-f"), confFile, QStringLiteral("-d"), QStringLiteral("-P"),
                         m_dir.filePath(QStringLiteral("miniupnpd.pid"))});
        QObject::connect(m_daemon.get(), &QProcess::readyRead, [this] { m_log += m_daemon->readAll(); });
        QElapsedTimer clock;
        clock.start();
        const QByteArray ready = config.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
        while (!m_log.contains(ready)) {
            if (m_daemon->state() == QProcess::NotRunning || clock.elapsed() > 10000) {
                why = QStringLiteral("miniupnpd did not start: ") + QString::fromLocal8Bit(m_log);
                return false;
            }
            QTest::qWait(20);
        }
        return true;
    }

    QString m_name;
    QString m_veth;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_daemon;
    QByteArray m_log;
    int m_home = -1;
    bool m_made = false;
    NamespaceReaper m_reaper; // for an end without the destructor
};

} // namespace keelstart::test
