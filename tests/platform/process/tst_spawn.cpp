#include "platform/process/fd.h"
#include "platform/process/pipe.h"
#include "platform/process/spawn.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace keelstart;

namespace {

// Writes `content` to `path` with `mode`.
bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
           && file.setPermissions(mode);
}

const QFile::Permissions kPlain = QFile::ReadOwner | QFile::WriteOwner;
const QFile::Permissions kExecutable = kPlain | QFile::ExeOwner;

// All that can be read from `fd` until its writers are gone.
QByteArray readToEnd(int fd)
{
    QByteArray out;
    char buffer[4096];
    for (ssize_t got; (got = readRetrying(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, got);
    return out;
}

// Waits for child `pid` and returns its exit code, -1 where it did not exit.
int exitCodeOf(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets one signal's disposition for the life of the object.
class SignalDisposition
{
public:
    SignalDisposition(int signal, void (*handler)(int)) : m_signal(signal)
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        ::sigaction(m_signal, &action, &m_old);
    }
    ~SignalDisposition() { ::sigaction(m_signal, &m_old, nullptr); }
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;

private:
    int m_signal;
    struct sigaction m_old = {};
};

bool sigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE);
}

} // namespace

// Spawning programs and the pipes to them, with real children.
class TestSpawn : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void argumentsAndSession_data();
    void argumentsAndSession();
    void signalsAtTheirDefaults();
    void standardDescriptors();
    void answerAlreadyOnDescriptorThree();
    void environment();
    void spawnFails_data();
    void spawnFails();
    void isExecutableFile_data();
    void isExecutableFile();
    void isEntryOf_data();
    void isEntryOf();
    void reapAndEndDescriptor();
    void endSessionEndsAllOfIt();
    void writeToPipeWithoutReader_data();
    void writeToPipeWithoutReader();
    void nonBlocking();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSpawn::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSpawn::argumentsAndSession_data()
{
    QTest::addColumn<Session>("session");
    QTest::newRow("a session of its own") << Session::Own;
    QTest::newRow("the launcher's session") << Session::Launchers;
}

// Each argument one element, byte for byte; the session asked for: one the
// child leads, or ours.
void TestSpawn::argumentsAndSession()
{
    QFETCH(Session, session);
    Fd readEnd, writeEnd;
    QVERIFY(makePipe(&readEnd, &writeEnd));
    const std::vector<QByteArray> args{
        "/bin/sh", "-c",
        "printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; echo $$; "
        "sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4",
        "sh", "two words", "$(id) `x` 'q' \"d\" \\", "M\xc3\xbcller", ""};
    pid_t pid = -1;
    const int error = spawn(args.at(0), args, environ, StandardFds{-1, writeEnd.get(), -1, -1}, &pid, session);
    QCOMPARE(error, 0);
    QVERIFY(pid > 0);
    writeEnd.reset();
    const QList<QByteArray> lines = readToEnd(readEnd.get()).split('\n');
    QCOMPARE(exitCodeOf(pid), 0);

    QCOMPARE(lines.size(), 8); // the count, four arguments, two numbers, and the empty rest
    QCOMPARE(lines.at(0), QByteArray("4"));
    QCOMPARE(lines.at(1), QByteArray("<two words>"));
    QCOMPARE(lines.at(2), QByteArray("<$(id) `x` 'q' \"d\" \\>"));
    QCOMPARE(lines.at(3), QByteArray("<M\xc3\xbcller>"));
    QCOMPARE(lines.at(4), QByteArray("<>"));
    QCOMPARE(lines.at(5).toLongLong(), qint64(pid));
    if (session == Session::Own) {
        QCOMPARE(lines.at(6).toLongLong(), qint64(pid)); // the session's leader
        QVERIFY(lines.at(6).toLongLong() != ::getsid(0));
    } else {
        QCOMPARE(lines.at(6).toLongLong(), qint64(::getsid(0)));
        QVERIFY(lines.at(6).toLongLong() != qint64(pid));
    }
}

// The signals spawn() resets at their defaults, and no signal blocked,
// whatever the spawning thread has. Read by sed itself, since a shell clears
// its signal mask.
void TestSpawn::signalsAtTheirDefaults()
{
    const int reset[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGCHLD};
    Fd readEnd, writeEnd;
    QVERIFY(makePipe(&readEnd, &writeEnd));
    const std::vector<QByteArray> args{"/bin/sed", "-n", "s/^SigBlk:\\t//p; s/^SigIgn:\\t//p", "/proc/self/status"};
    pid_t pid = -1;
    int error = -1;
    {
        // Ignored only around the spawn: an ignored SIGCHLD would reap the
        // child before its exit code is read.
        std::vector<std::unique_ptr<SignalDisposition>> ignored;
        for (const int signal : reset)
            ignored.push_back(std::make_unique<SignalDisposition>(signal, SIG_IGN));
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigset_t oldMask;
        ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
        error = spawn(args.at(0), args, environ, StandardFds{-1, writeEnd.get(), -1, -1}, &pid);
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    QCOMPARE(error, 0);
    writeEnd.reset();
    const QList<QByteArray> lines = readToEnd(readEnd.get()).split('\n');
    QCOMPARE(exitCodeOf(pid), 0);

    QCOMPARE(lines.size(), 3); // SigBlk comes first in the file
    const quint64 blocked = lines.at(0).toULongLong(nullptr, 16);
    const quint64 ignored = lines.at(1).toULongLong(nullptr, 16);
    QCOMPARE(blocked, quint64(0));
    QCOMPARE(ignored & (quint64(1) << (SIGPIPE - 1)), quint64(0));
    for (const int signal : reset)
        QVERIFY2(!(ignored & (quint64(1) << (signal - 1))), qPrintable(QStringLiteral("signal %1 ignored").arg(signal)));
}

// The child's descriptors 0 to 3 are the ones given; no other of ours
// reaches it.
void TestSpawn::standardDescriptors()
{
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite, answerRead, answerWrite, stray, strayWrite;
    QVERIFY(makePipe(&inRead, &inWrite));
    QVERIFY(makePipe(&outRead, &outWrite));
    QVERIFY(makePipe(&errRead, &errWrite));
    QVERIFY(makePipe(&answerRead, &answerWrite));
    QVERIFY(makePipe(&stray, &strayWrite));
    const QByteArray strayNumber = QByteArray::number(strayWrite.get());
    const std::vector<QByteArray> args{
        "/bin/sh", "-c",
        "read x; echo \"out $x\"; echo \"err $x\" >&2; echo \"answer $x\" >&3; "
        "if [ -e /proc/$$/fd/" + strayNumber + " ]; then echo stray; fi",
        "sh"};
    pid_t pid = -1;
    QCOMPARE(spawn(args.at(0), args, environ,
                   StandardFds{inRead.get(), outWrite.get(), errWrite.get(), answerWrite.get()}, &pid),
             0);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    answerWrite.reset();
    QVERIFY(writeAll(inWrite.get(), "ja\n", 3));
    inWrite.reset();
    QCOMPARE(readToEnd(outRead.get()), QByteArray("out ja\n"));
    QCOMPARE(readToEnd(errRead.get()), QByteArray("err ja\n"));
    QCOMPARE(readToEnd(answerRead.get()), QByteArray("answer ja\n"));
    QCOMPARE(exitCodeOf(pid), 0);
}

// A close-on-exec descriptor that is 3 already would stay closed on exec if
// it were handed to dup2() onto itself (glibc before 2.29 left the flag
// alone there): the child still gets it.
void TestSpawn::answerAlreadyOnDescriptorThree()
{
    // Whatever this process holds as 3 is put aside meanwhile.
    const Fd aside(::fcntl(3, F_DUPFD_CLOEXEC, 10));
    Fd answerRead, answerWrite;
    QVERIFY(makePipe(&answerRead, &answerWrite));
    QCOMPARE(::dup3(answerWrite.get(), 3, O_CLOEXEC), 3);
    answerWrite.reset(3);
    const std::vector<QByteArray> args{"/bin/sh", "-c", "echo answer >&3", "sh"};
    pid_t pid = -1;
    const int error = spawn(args.at(0), args, environ, StandardFds{-1, -1, -1, 3}, &pid);
    answerWrite.release();
    if (aside.ok())
        ::dup3(aside.get(), 3, O_CLOEXEC);
    else
        ::close(3);
    QCOMPARE(error, 0);
    QCOMPARE(readToEnd(answerRead.get()), QByteArray("answer\n"));
    QCOMPARE(exitCodeOf(pid), 0);
    // Descriptor 3 is the spawner's own again, or closed: the copy made for
    // the child is gone.
    QCOMPARE(::fcntl(3, F_GETFD) >= 0, aside.ok());
}

void TestSpawn::environment()
{
    const Environment env({"KEELSTART_A=1", "KEELSTART_B=two words"});
    Fd readEnd, writeEnd;
    QVERIFY(makePipe(&readEnd, &writeEnd));
    const std::vector<QByteArray> args{"/bin/sh", "-c", "echo \"$KEELSTART_A|$KEELSTART_B|${HOME-unset}\"", "sh"};
    pid_t pid = -1;
    QVERIFY(qEnvironmentVariableIsSet("HOME"));
    QCOMPARE(spawn(args.at(0), args, env.get(), StandardFds{-1, writeEnd.get(), -1, -1}, &pid), 0);
    writeEnd.reset();
    QCOMPARE(readToEnd(readEnd.get()), QByteArray("1|two words|unset\n"));
    QCOMPARE(exitCodeOf(pid), 0);
}

void TestSpawn::spawnFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: none, "/": a folder
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("error");

    QTest::newRow("missing") << QStringLiteral("gone") << QByteArray() << false << ENOENT;
    QTest::newRow("no execute permission") << QStringLiteral("plain") << QByteArray("#!/bin/sh\n") << false
                                           << EACCES;
    QTest::newRow("a folder") << QStringLiteral("folder") << QByteArray("/") << true << EACCES;
    QTest::newRow("neither a program nor a script") << QStringLiteral("garbage") << QByteArray("not a program\n")
                                                    << true << ENOEXEC;
    QTest::newRow("script whose interpreter is missing")
        << QStringLiteral("script") << QByteArray("#!/nonexistent/sh\n") << true << ENOENT;
}

void TestSpawn::spawnFails()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);
    QFETCH(int, error);

    const QString path = m_dir->filePath(name);
    if (content == "/")
        QVERIFY(QDir().mkpath(path));
    else if (!content.isEmpty())
        QVERIFY(writeFile(path, content, executable ? kExecutable : kPlain));
    const QByteArray program = QFile::encodeName(path);
    pid_t pid = -1;
    QCOMPARE(spawn(program, {program}, environ, {}, &pid), error);
    QCOMPARE(pid, pid_t(-1)); // untouched: no child
}

void TestSpawn::isExecutableFile_data()
{
    QTest::addColumn<QString>("setup"); // "file", "executable", "folder", "missing"
    QTest::addColumn<bool>("expected");

    QTest::newRow("executable file") << QStringLiteral("executable") << true;
    QTest::newRow("plain file") << QStringLiteral("file") << false;
    QTest::newRow("folder") << QStringLiteral("folder") << false;
    QTest::newRow("missing") << QStringLiteral("missing") << false;
}

void TestSpawn::isExecutableFile()
{
    QFETCH(QString, setup);
    QFETCH(bool, expected);
    const QString path = m_dir->filePath(QStringLiteral("entry"));
    if (setup == u"folder")
        QVERIFY(QDir().mkpath(path));
    else if (setup != u"missing")
        QVERIFY(writeFile(path, "#!/bin/sh\n", setup == u"executable" ? kExecutable : kPlain));
    QCOMPARE(keelstart::isExecutableFile(QFile::encodeName(path)), expected);
}

void TestSpawn::isEntryOf_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("expected");

    QTest::newRow("the variable") << QByteArray("WINEPREFIX=/p") << QByteArray("WINEPREFIX") << true;
    QTest::newRow("empty value") << QByteArray("WINEPREFIX=") << QByteArray("WINEPREFIX") << true;
    QTest::newRow("a longer name") << QByteArray("WINEPREFIXES=/p") << QByteArray("WINEPREFIX") << false;
    QTest::newRow("a shorter name") << QByteArray("WINE=/w") << QByteArray("WINEPREFIX") << false;
    QTest::newRow("no equals sign") << QByteArray("WINEPREFIX") << QByteArray("WINEPREFIX") << false;
    QTest::newRow("case counts") << QByteArray("wineprefix=/p") << QByteArray("WINEPREFIX") << false;
}

void TestSpawn::isEntryOf()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, name);
    QFETCH(bool, expected);
    QCOMPARE(keelstart::isEntryOf(entry.constData(), name.constData()), expected);
}

// A running child is not reaped; an ended one once, with its status; its
// end descriptor becomes readable when it ends.
void TestSpawn::reapAndEndDescriptor()
{
    Fd goRead, goWrite;
    QVERIFY(makePipe(&goRead, &goWrite));
    const std::vector<QByteArray> args{"/bin/sh", "-c", "read x; exit 7", "sh"};
    pid_t pid = -1;
    QCOMPARE(spawn(args.at(0), args, environ, StandardFds{goRead.get(), -1, -1, -1}, &pid), 0);
    goRead.reset();
    const Fd end = processEndFd(pid);
    QVERIFY(end.ok()); // Linux 5.3 and later
    QThread::msleep(100);
    QVERIFY(!reapIfEnded(pid));
    pollfd ready{end.get(), POLLIN, 0};
    QCOMPARE(::poll(&ready, 1, 0), 0);

    goWrite.reset(); // the child reads the end and exits
    QCOMPARE(::poll(&ready, 1, 10000), 1);
    const std::optional<int> status = reapIfEnded(pid);
    QVERIFY(status);
    QVERIFY(WIFEXITED(*status));
    QCOMPARE(WEXITSTATUS(*status), 7);
    QVERIFY(!reapIfEnded(pid)); // no longer ours
}

// The leader, what it forked, and what left its process group: all end; a
// process outside the session does not. An ended member is no member.
void TestSpawn::endSessionEndsAllOfIt()
{
    const QString record = m_dir->filePath(QStringLiteral("ready"));
    const std::vector<QByteArray> args{"/bin/sh", "-c",
                                       "sleep 1000 &\n"
                                       "sh -c 'set -m; sleep 1000 & wait' &\n"
                                       "(exit 0) &\n"
                                       "touch \"$1\"\n"
                                       "exec sleep 1000\n",
                                       "sh", QFile::encodeName(record)};
    QProcess other;
    other.start(QStringLiteral("/bin/sleep"), {QStringLiteral("1000")});
    QVERIFY(other.waitForStarted());

    pid_t leader = -1;
    QCOMPARE(spawn(args.at(0), args, environ, {}, &leader), 0);
    std::vector<pid_t> members;
    QDeadlineTimer deadline(20000);
    while (!(QFile::exists(record) && (members = sessionMembers(leader)).size() == 4) && !deadline.hasExpired())
        QThread::msleep(20);
    QCOMPARE(members.size(), size_t(4)); // the leader, sleep, sh and its sleep; not the ended one
    QVERIFY(std::find(members.begin(), members.end(), leader) != members.end());
    QVERIFY(std::find(members.begin(), members.end(), pid_t(other.processId())) == members.end());

    endSession(leader);
    QVERIFY(sessionMembers(leader).empty());
    // Each is gone, or a zombie until its new parent reaps it.
    const auto ended = [](pid_t pid) {
        if (::kill(pid, 0) != 0)
            return true;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    };
    for (const pid_t pid : members)
        QTRY_VERIFY2_WITH_TIMEOUT(ended(pid), qPrintable(QString::number(pid)), 5000);
    QCOMPARE(::waitpid(leader, nullptr, WNOHANG), -1); // reaped
    QCOMPARE(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();
}

void TestSpawn::writeToPipeWithoutReader_data()
{
    QTest::addColumn<bool>("pendingBefore"); // a SIGPIPE of another write waits already

    QTest::newRow("SIGPIPE at its default") << false;
    QTest::newRow("a pending SIGPIPE stays pending") << true;
}

// A reader that is gone is EPIPE, and the signal that would end the process
// is taken back; one that was pending before stays.
void TestSpawn::writeToPipeWithoutReader()
{
    QFETCH(bool, pendingBefore);
    const SignalDisposition byDefault(SIGPIPE, SIG_DFL);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t oldMask;
    if (pendingBefore) {
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
        ::raise(SIGPIPE);
        QVERIFY(sigpipePending());
    }

    Fd readEnd, writeEnd;
    QVERIFY(makePipe(&readEnd, &writeEnd));
    readEnd.reset();
    errno = 0;
    const ssize_t written = writeToPipe(writeEnd.get(), "x", 1);
    const int error = errno;
    QCOMPARE(written, ssize_t(-1));
    QCOMPARE(error, EPIPE);
    QCOMPARE(sigpipePending(), pendingBefore);
    if (pendingBefore) {
        const timespec now{0, 0};
        QCOMPARE(::sigtimedwait(&pipeSignal, nullptr, &now), SIGPIPE);
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }

    // With a reader, the bytes arrive.
    QVERIFY(makePipe(&readEnd, &writeEnd));
    QCOMPARE(writeToPipe(writeEnd.get(), "abc", 3), ssize_t(3));
    writeEnd.reset();
    QCOMPARE(readToEnd(readEnd.get()), QByteArray("abc"));
}

void TestSpawn::nonBlocking()
{
    Fd readEnd, writeEnd;
    QVERIFY(makePipe(&readEnd, &writeEnd));
    QCOMPARE(::fcntl(readEnd.get(), F_GETFL) & O_NONBLOCK, 0);
    QVERIFY(setNonBlocking(readEnd.get(), true));
    QCOMPARE(::fcntl(readEnd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    char c;
    errno = 0;
    QCOMPARE(readRetrying(readEnd.get(), &c, 1), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
    // The other end keeps its own flags.
    QCOMPARE(::fcntl(writeEnd.get(), F_GETFL) & O_NONBLOCK, 0);
    QVERIFY(setNonBlocking(readEnd.get(), false));
    QCOMPARE(::fcntl(readEnd.get(), F_GETFL) & O_NONBLOCK, 0);
    QVERIFY(!setNonBlocking(-1, true));
    QCOMPARE(errno, EBADF);
}

QTEST_GUILESS_MAIN(TestSpawn)
#include "tst_spawn.moc"
