// Nothing a test starts outlives it, however the test ends. This test runs
// itself as a child that starts what the window tests start (an X server of
// its own, the real launcher on it and, as root, a network namespace) and
// then ends badly: a failed assertion, _exit(), abort(), a crash, a kill, or
// after the launcher it tests ended unexpectedly. Afterwards none of its
// processes may be left, nor its namespace.

#include "support/procinfo.h"
#include "support/teardown.h"
#include "support/xdisplay.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using keelstart::test::endsWithTest;
using keelstart::test::NamespaceReaper;
using keelstart::test::running;
using keelstart::test::XDisplay;

namespace {

const char kVictim[] = "--victim";

// What the child starts, kept by objects as the window tests keep them.
struct Fixture
{
    XDisplay x;
    QTemporaryDir home;
    QProcess launcher;
    NamespaceReaper reaper;
    QString ns;

    bool start()
    {
        QString why;
        if (!x.start(why)) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return false;
        }
        endsWithTest(launcher);
        launcher.setProcessEnvironment(x.environment(home.path()));
        launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        launcher.setStandardOutputFile(QProcess::nullDevice());
        launcher.start(QStringLiteral(KEELSTART_EXE));
        if (!launcher.waitForStarted()
            || x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart")) == 0)
            return false;
        if (::geteuid() == 0) {
            ns = QStringLiteral("ksteardown-%1").arg(::getpid());
            reaper.add(ns);
            QProcess ip;
            ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), ns});
            if (!ip.waitForFinished(10000) || ip.exitCode() != 0)
                return false;
        }
        std::printf("pids %lld %lld\nns %s\n", x.serverPid(), launcher.processId(), qPrintable(ns));
        std::fflush(stdout);
        return true;
    }
    ~Fixture()
    {
        if (!ns.isEmpty()) {
            QProcess ip;
            ip.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), ns});
            ip.waitForFinished(10000);
        }
    }
};

// The child's test, for the ends that go through Qt Test.
class Victim : public QObject
{
    Q_OBJECT
public:
    explicit Victim(const QString &how) : m_how(how) {}

private slots:
    void run()
    {
        QVERIFY(m_fixture.start());
        if (m_how == "launcher ends") {
            ::kill(pid_t(m_fixture.launcher.processId()), SIGKILL);
            QVERIFY(m_fixture.launcher.waitForFinished(5000));
            QCOMPARE(m_fixture.launcher.exitStatus(), QProcess::NormalExit); // fails: it was killed
        }
        QVERIFY2(false, "the failure this test is about");
    }

private:
    QString m_how;
    Fixture m_fixture;
};

int victim(int argc, char **argv, const QString &how)
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    if (how == "assertion" || how == "launcher ends") {
        Victim test(how);
        const char *args[] = {argv[0], "-silent"};
        return QTest::qExec(&test, 2, const_cast<char **>(args));
    }
    auto *fixture = new Fixture; // never deleted: the process ends without its destructor
    if (!fixture->start())
        return 2;
    if (how == "_exit")
        ::_exit(1);
    if (how == "abort")
        std::abort();
    if (how == "crash")
        std::raise(SIGSEGV);
    for (;;) // "killed": the parent kills it
        ::pause();
}

} // namespace

class TestTeardown : public QObject
{
    Q_OBJECT

private slots:
    void nothingLeft_data();
    void nothingLeft();
};

void TestTeardown::nothingLeft_data()
{
    QTest::addColumn<QString>("how");
    for (const char *how : {"assertion", "launcher ends", "_exit", "abort", "crash", "killed"})
        QTest::newRow(how) << QString::fromLatin1(how);
}

void TestTeardown::nothingLeft()
{
    QFETCH(QString, how);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kVictim), how});
    QVERIFY(child.waitForStarted());
    auto end = qScopeGuard([&] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(5000);
        }
    });

    QList<qint64> pids;
    QString ns;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        if (child.canReadLine()) {
            const QList<QByteArray> f = child.readLine().trimmed().split(' ');
            if (f.value(0) == "pids")
                pids = {f.value(1).toLongLong(), f.value(2).toLongLong()};
            if (f.value(0) == "ns") {
                ns = QString::fromLatin1(f.value(1));
                break;
            }
            continue;
        }
        if (child.state() == QProcess::NotRunning)
            break;
        child.waitForReadyRead(100);
    }
    QCOMPARE(pids.size(), 2);
    QVERIFY(pids[0] > 0 && pids[1] > 0);
    if (how == "killed") {
        QVERIFY2(running(pids[0]) && running(pids[1]), "the child's X server and launcher run");
        child.kill();
    }
    QVERIFY(child.waitForFinished(60000));
    QVERIFY(child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0); // it did fail

    QTRY_VERIFY2_WITH_TIMEOUT(!running(pids[0]), "the X server outlived the test", 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(!running(pids[1]), "the launcher outlived the test", 10000);
    if (!ns.isEmpty())
        QTRY_VERIFY2_WITH_TIMEOUT(!QFileInfo::exists("/run/netns/" + ns), "the namespace outlived the test", 10000);
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kVictim) == 0)
        return victim(argc, argv, QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestTeardown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_teardown.moc"
