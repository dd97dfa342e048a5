#include "processstart.h"

#include "wineprefix.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace keelstart {

namespace {

const QString kNoSuchFile = QStringLiteral("No such file or directory");
const QString kNotEnoughMemory = QStringLiteral("Not enough memory");
const QString kInvalidArgument = QStringLiteral("Invalid argument");
const QString kTryAgain = QStringLiteral("Resource temporarily unavailable");
const QString kExecFormat = QStringLiteral("Exec format error");
const QString kNoWine = QStringLiteral("wine: No such file or directory");

bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The entry of `folder` that Windows would open for `name`: the exact name if
// present, else the first entry equal to it without regard to case. Without a
// match the name stays as written, so the path as a whole names nothing.
QString matchEntry(const QString &folder, const QString &name)
{
    if (entryExists(folder + u'/' + name))
        return name;
    const QStringList entries = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return name;
}

bool beginsWithMZ(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[2];
    ssize_t got;
    do {
        got = ::read(fd, head, sizeof head);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == 2 && head[0] == 'M' && head[1] == 'Z';
}

bool isExecutableFile(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(path.constData(), X_OK) == 0;
}

// Wine's own tools take $WINE as the command to use, a path or a name to look
// up. The search skips empty and relative PATH entries: the current directory
// is the game's folder by now, and nothing there should pass for Wine.
std::optional<QByteArray> findWine()
{
    const QByteArray wine = qgetenv("WINE");
    if (wine.contains('/'))
        return wine;
    const QByteArray name = wine.isEmpty() ? QByteArray("wine") : wine;

    QByteArray path = qgetenv("PATH");
    if (!qEnvironmentVariableIsSet("PATH")) {
        char buffer[256] = {};
        if (::confstr(_CS_PATH, buffer, sizeof buffer) > 0)
            path = buffer;
    }
    for (const QByteArray &dir : path.split(':')) {
        if (!dir.startsWith('/'))
            continue;
        const QByteArray candidate = dir + '/' + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

// The errno of a Linux program's start, in the words of the failure table.
std::optional<QString> reasonForErrno(int error)
{
    switch (error) {
    case 0:
        return std::nullopt;
    case EINVAL:
        return kInvalidArgument;
    case ENOMEM:
        return kNotEnoughMemory;
    case EAGAIN:
        return kTryAgain;
    default:
        // Permission denied, a file that is no program, a missing interpreter:
        // the file exists but cannot be run.
        return kExecFormat;
    }
}

// The outcome of a Linux start (or of a system call on the way to one) by
// its errno: started on 0, else the failure with its reason.
std::optional<StartFailure> failureForErrno(int error)
{
    const std::optional<QString> reason = reasonForErrno(error);
    if (!reason)
        return std::nullopt;
    return StartFailure{*reason, QString()};
}

// What to install when Wine is missing or cannot run a 32-bit program.
const QString kAdviceNoWine = QStringLiteral(
    "Wine wurde nicht gefunden. Bitte Wine installieren (Debian: apt-get install wine).");
const QString kAdviceNo32Bit = QStringLiteral(
    "Diesem Wine fehlt die 32-Bit-Unterst\u00fctzung. Bitte wine32 installieren "
    "(Debian: dpkg --add-architecture i386, dann apt-get install wine32:i386).");

// A Windows program for the i386: its PE header says so (machine 0x14c).
bool is32BitWindowsProgram(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray dos = file.read(64);
    if (dos.size() < 64 || !dos.startsWith("MZ"))
        return false;
    const quint32 offset = quint8(dos[0x3c]) | quint32(quint8(dos[0x3d])) << 8
                           | quint32(quint8(dos[0x3e])) << 16 | quint32(quint8(dos[0x3f])) << 24;
    if (!file.seek(offset))
        return false;
    const QByteArray pe = file.read(6);
    return pe.size() == 6 && pe.startsWith(QByteArray("PE\0\0", 4)) && quint8(pe[4]) == 0x4c
           && quint8(pe[5]) == 0x01;
}

// An environment entry "NAME=value" for `name`.
bool isEntryOf(const char *entry, const char *name)
{
    const size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// The variable's value, when set and not empty, else nothing.
std::optional<QByteArray> nonEmpty(const char *name)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? std::nullopt : std::optional<QByteArray>(value);
}

bool isUtf8Locale(const QByteArray &name)
{
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, name.constData(), locale_t(0));
    if (locale == locale_t(0))
        return false;
    const QByteArray codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset == "UTF-8";
}

// Wine reads Unix file names and its own arguments in the character set of
// LC_CTYPE, while the launcher (like Qt) takes file names as UTF-8. Where the
// two differ (the C locale, a Latin-1 locale) Wine cannot find a folder named
// with an "Ü". The helper then gets the same language in UTF-8 (else
// C.UTF-8) for LC_CTYPE; every other category stays as it was, also where
// LC_ALL set them all. Changes, as entries to put (or names to drop).
struct LocaleChange
{
    std::vector<QByteArray> drop;
    std::vector<QByteArray> put;
};

LocaleChange localeForWine()
{
    LocaleChange change;
    const std::optional<QByteArray> all = nonEmpty("LC_ALL");
    const QByteArray ctype = all ? *all : nonEmpty("LC_CTYPE").value_or(nonEmpty("LANG").value_or("C"));
    if (isUtf8Locale(ctype))
        return change;

    QByteArray language = ctype;
    for (const char stop : {'.', '@'}) {
        const qsizetype at = language.indexOf(stop);
        if (at >= 0)
            language.truncate(at);
    }
    QByteArray utf8 = language + ".UTF-8";
    if (language == "C" || language == "POSIX" || !isUtf8Locale(utf8))
        utf8 = "C.UTF-8";
    if (!isUtf8Locale(utf8))
        return change; // nothing better to offer

    if (all) {
        // LC_ALL overrides every category: it becomes LANG, and the single
        // categories it hid go.
        change.drop = {"LC_ALL", "LANG", "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
                       "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
                       "LC_MEASUREMENT", "LC_IDENTIFICATION"};
        change.put.push_back("LANG=" + *all);
    }
    change.drop.push_back("LC_CTYPE");
    change.put.push_back("LC_CTYPE=" + utf8);
    return change;
}

// A text as the helper reads it: "x", then each UTF-16 code unit as four hex
// digits. Plain ASCII passes Wine's conversion of the environment intact in
// any locale.
QByteArray encodeForHelper(const QString &text)
{
    QByteArray out;
    out.reserve(1 + text.size() * 4);
    out += 'x';
    for (const QChar c : text)
        out += QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    return out;
}

// Starts `program` with `args` and the environment `env`, in a session of its
// own. With `answerFd` set, the child's standard output is that descriptor.
// Returns the errno, 0 on success, and the child's pid in `pid`.
int spawn(const QByteArray &program, const std::vector<QByteArray> &args, char *const *env,
          int answerFd = -1, pid_t *pidOut = nullptr)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const QByteArray &arg : args)
        argv.push_back(const_cast<char *>(arg.constData()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    int error = ::posix_spawnattr_init(&attr);
    if (error != 0)
        return error;
    posix_spawn_file_actions_t actions;
    error = ::posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        ::posix_spawnattr_destroy(&attr);
        return error;
    }

    // The game runs on its own: its own session, so that neither the end of the
    // launcher nor the closing of the terminal it came from reaches it. Qt
    // ignores SIGPIPE for its sockets; that choice is the launcher's and is not
    // passed on, and the game starts with no signal blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    error = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (error == 0)
        error = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (error == 0)
        error = ::posix_spawnattr_setsigmask(&attr, &mask);
    if (error == 0 && answerFd >= 0)
        error = ::posix_spawn_file_actions_adddup2(&actions, answerFd, STDOUT_FILENO);

    // glibc creates the child with CLONE_VFORK and returns the exec's error
    // here, so a program that cannot be run is reported by this call.
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), env);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (error == 0 && pidOut)
        *pidOut = pid;
    return error;
}

QString &helperSetting()
{
    static QString path = [] {
#ifdef KEELSTART_WINESTART_NAME
        // The build tree has the helper beside the executable; an installed
        // tree keeps it out of the command path, in <prefix>/lib/keelstart/
        // beside <prefix>/games/ (or bin/), as Wine keeps its own .exe files.
        // When neither is there, the path beside the executable stands, and
        // Wine's failure to find it is the start's failure.
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        if (!self.isEmpty()) {
            const QString dir = QFileInfo(self).path();
            const QString beside = dir + QStringLiteral("/" KEELSTART_WINESTART_NAME);
            const QString installed =
                QDir::cleanPath(dir + QStringLiteral("/../lib/keelstart/" KEELSTART_WINESTART_NAME));
            if (!QFileInfo(beside).isFile() && QFileInfo(installed).isFile())
                return installed;
            return beside;
        }
#endif
        return QString();
    }();
    return path;
}

} // namespace

QString programPathFor(const QString &folder)
{
    const QChar separator = isWindowsPath(folder) ? u'\\' : u'/';
    return folder + separator + QStringLiteral("1503Startup.exe");
}

QString hostPath(const QString &path)
{
    if (!isWindowsPath(path))
        return path;

    // Windows resolves "." and ".." by the text of the path before it looks at
    // the disk, and ".." stops at the root of the drive.
    QStringList parts;
    QString rest = path.mid(2);
    rest.replace(u'\\', u'/');
    const QStringList elements = rest.split(u'/', Qt::SkipEmptyParts);
    for (const QString &element : elements) {
        if (element == u".")
            continue;
        if (element == u"..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(element);
    }

    const QString prefix = winePrefix();
    if (prefix.isEmpty())
        return path; // no usable prefix: nothing is found on disk
    QString result = prefix + QStringLiteral("/dosdevices/") + path.at(0).toLower() + u':';
    for (const QString &part : parts)
        result += u'/' + matchEntry(result, part);
    return result;
}

bool changeDirectory(const QString &folder)
{
    return ::chdir(QFile::encodeName(hostPath(folder)).constData()) == 0;
}

QString reasonForWindowsError(quint32 code)
{
    switch (code & 0xffff) {
    case 1: // ERROR_INVALID_FUNCTION
        return kInvalidArgument;
    case 8: // ERROR_NOT_ENOUGH_MEMORY
        return kNotEnoughMemory;
    case 89: // ERROR_NO_PROC_SLOTS
        return kTryAgain;
    default: // access denied, no valid program, ...
        return kExecFormat;
    }
}

QString startHelper()
{
    return helperSetting();
}

void setStartHelper(const QString &path)
{
    helperSetting() = path;
}

GameStart::GameStart(const QString &programPath, const std::optional<QString> &argument)
{
    try {
        begin(programPath, argument);
    } catch (const std::bad_alloc &) {
        finish(StartFailure{kNotEnoughMemory, QString()});
    }
}

GameStart::~GameStart()
{
    if (m_answerFd >= 0)
        ::close(m_answerFd);
    // A helper still at work is left to finish on its own; one that has ended
    // is reaped so that no zombie stays behind.
    if (m_helper > 0)
        ::waitpid(m_helper, nullptr, WNOHANG);
}

void GameStart::finish(std::optional<StartFailure> failure)
{
    m_finished = true;
    m_failure = std::move(failure);
    if (m_answerFd >= 0) {
        ::close(m_answerFd);
        m_answerFd = -1;
    }
}

void GameStart::begin(const QString &programPath, const std::optional<QString> &argument)
{
    const QByteArray program = QFile::encodeName(hostPath(programPath));

    // Like the attribute test on Windows: a folder of that name passes too.
    struct stat st;
    if (::stat(program.constData(), &st) != 0)
        return finish(StartFailure{kNoSuchFile, QString()});

    if (!beginsWithMZ(program)) {
        // One element, byte for byte; no shell sees it, so nothing is quoted.
        std::vector<QByteArray> args{program};
        if (argument)
            args.push_back(argument->toUtf8());
        const int error = spawn(program, args, environ);
        // Gone since the test above, or a script whose interpreter is missing:
        // the latter is a file that cannot be run.
        if (error == ENOENT && ::stat(program.constData(), &st) != 0)
            return finish(StartFailure{kNoSuchFile, QString()});
        return finish(failureForErrno(error));
    }

    const std::optional<QByteArray> wine = findWine();
    if (!wine)
        return finish(StartFailure{kNoWine, kAdviceNoWine});

    const QString helper = startHelper();
    if (helper.isEmpty()) {
        // Wine takes the Unix path and makes the Windows one itself; the
        // program's current directory is Wine's, that is ours.
        std::vector<QByteArray> args{*wine, program};
        if (argument)
            args.push_back(argument->toUtf8());
        const int error = spawn(*wine, args, environ);
        if (error == ENOENT)
            return finish(StartFailure{kNoWine, kAdviceNoWine});
        return finish(failureForErrno(error));
    }

    // The helper's environment: ours, with the program and the argument for
    // it, the prefix the program belongs in, and a character type in which
    // Wine can read any folder.
    const WineTarget target = wineTargetFor(programPath);
    const LocaleChange locale = localeForWine();
    std::vector<QByteArray> entries;
    std::vector<QByteArray> drop{"KEELSTART_PROGRAM", "KEELSTART_ARGUMENT"};
    drop.insert(drop.end(), locale.drop.begin(), locale.drop.end());
    if (!target.prefix.isEmpty())
        drop.push_back("WINEPREFIX");
    for (char **e = environ; *e; ++e) {
        bool dropped = false;
        for (const QByteArray &name : drop)
            dropped = dropped || isEntryOf(*e, name.constData());
        if (!dropped)
            entries.emplace_back(*e);
    }
    entries.push_back("KEELSTART_PROGRAM=" + encodeForHelper(target.windowsPath));
    if (argument)
        entries.push_back("KEELSTART_ARGUMENT=" + encodeForHelper(*argument));
    if (!target.prefix.isEmpty())
        entries.push_back("WINEPREFIX=" + QFile::encodeName(target.prefix));
    entries.insert(entries.end(), locale.put.begin(), locale.put.end());
    std::vector<char *> env;
    env.reserve(entries.size() + 1);
    for (QByteArray &entry : entries)
        env.push_back(entry.data());
    env.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return finish(failureForErrno(errno));
    const std::vector<QByteArray> args{*wine, QFile::encodeName(helper)};
    const int error = spawn(*wine, args, env.data(), fds[1], &m_helper);
    ::close(fds[1]);
    m_answerFd = fds[0];
    if (error == ENOENT)
        return finish(StartFailure{kNoWine, kAdviceNoWine});
    if (error != 0)
        return finish(failureForErrno(error));
    ::fcntl(m_answerFd, F_SETFL, ::fcntl(m_answerFd, F_GETFL) | O_NONBLOCK);
    m_program32Bit = is32BitWindowsProgram(program);
}

// Reads what the pipe holds; finishes on the answer line. Other lines (a
// notice that Wine prints where it should not) are passed over.
void GameStart::takeAnswer()
{
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(m_answerFd, buffer, sizeof buffer);
        if (got > 0) {
            m_answer.append(buffer, got);
            continue;
        }
        if (got == 0)
            m_answerClosed = true;
        else if (errno == EINTR)
            continue;
        break;
    }
    for (qsizetype end; (end = m_answer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_answer.left(end).trimmed();
        m_answer.remove(0, end + 1);
        if (line == "started")
            return finish(std::nullopt);
        bool ok = false;
        const quint32 code = line.startsWith("error ") ? line.mid(6).toUInt(&ok) : 0;
        if (!ok)
            continue;
        StartFailure failure{reasonForWindowsError(code), QString()};
        // A 64-bit Wine without its 32-bit half refuses an i386 program with
        // ERROR_INTERNAL_ERROR (1359) or ERROR_BAD_EXE_FORMAT (193).
        const quint32 low = code & 0xffff;
        if (m_program32Bit && (low == 1359 || low == 193 || low == 216))
            failure.advice = kAdviceNo32Bit;
        return finish(failure);
    }
}

bool GameStart::waitStep(int ms)
{
    if (m_finished)
        return true;

    // The game inherits handles and Wine's server may hold a copy of the pipe,
    // so its end is no sign: the answer is one line, and the helper's end
    // without one is what counts.
    if (!m_answerClosed) {
        pollfd pfd{m_answerFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, ms);
        if (ready > 0)
            takeAnswer();
        if (m_finished)
            return true;
    } else {
        ::poll(nullptr, 0, ms);
    }

    int status = 0;
    const pid_t ended = ::waitpid(m_helper, &status, WNOHANG);
    if (ended != m_helper)
        return false;
    m_helper = -1;
    takeAnswer(); // written just before its end
    if (m_finished)
        return true;
    QString what;
    if (WIFEXITED(status))
        what = QStringLiteral("exit code %1").arg(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        what = QStringLiteral("signal %1").arg(WTERMSIG(status));
    finish(StartFailure{QStringLiteral("Wine ended without starting the game (%1)").arg(what), QString()});
    return true;
}

void GameStart::wait(const std::function<void()> &meanwhile, int stepMs)
{
    while (!waitStep(stepMs)) {
        if (meanwhile)
            meanwhile();
    }
}

std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument)
{
    GameStart start(programPath, argument);
    start.wait();
    return start.failure();
}

} // namespace keelstart
