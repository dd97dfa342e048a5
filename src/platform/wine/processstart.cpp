#include "processstart.h"

#include "gamefolder.h"
#include "platform/process/helperprogram.h"
#include "winesupport.h"
#include "wineprefix.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// What to install when Wine is missing or cannot run a 32-bit program.
const QString kAdviceNoWine = QStringLiteral(
    "Wine wurde nicht gefunden. Bitte Wine installieren (Debian: apt-get install wine).");
const QString kAdviceNo32Bit = QStringLiteral(
    "Diesem Wine fehlt die 32-Bit-Unterst\u00fctzung, die Anno 1503 braucht. Bitte wine32 installieren "
    "(Debian und Ubuntu: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install "
    "wine32:i386).");

// A value the player set, quoted in a German sentence.
QString quoted(const QString &value)
{
    return QStringLiteral("\u201e") + value + QStringLiteral("\u201c");
}

// Wine, or why it cannot be used.
struct WineLookup
{
    QByteArray path;
    std::optional<StartFailure> failure;
};

// Wine's own tools take $WINE as the command to use, a path or a name to look
// up. The search skips empty and relative PATH entries: the current directory
// is the game's folder by now, and nothing there should pass for Wine. Where
// $WINE names something unusable the reason names the value, since Wine
// itself may well be installed.
WineLookup findWine()
{
    const QByteArray wine = qgetenv("WINE");
    const QString shown = quoted(QFile::decodeName(wine));
    if (wine.contains('/')) {
        struct stat st;
        if (::stat(wine.constData(), &st) != 0) {
            return {{}, StartFailure{kNoWine, QStringLiteral("Die Umgebungsvariable WINE nennt %1, "
                                                             "das es nicht gibt.").arg(shown)}};
        }
        if (S_ISDIR(st.st_mode)) {
            return {{}, StartFailure{kExecFormat, QStringLiteral("Die Umgebungsvariable WINE nennt den Ordner %1 "
                                                                 "statt des Programms Wine.").arg(shown)}};
        }
        if (::access(wine.constData(), X_OK) != 0) {
            return {{}, StartFailure{kExecFormat, QStringLiteral("Die Umgebungsvariable WINE nennt %1, "
                                                                 "das kein ausf\u00fchrbares Programm ist.")
                                                      .arg(shown)}};
        }
        return {wine, std::nullopt};
    }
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
            return {candidate, std::nullopt};
    }
    if (wine.isEmpty())
        return {{}, StartFailure{kNoWine, kAdviceNoWine}};
    return {{}, StartFailure{kNoWine, QStringLiteral("Die Umgebungsvariable WINE nennt %1, das im Suchpfad "
                                                     "(PATH) nicht gefunden wurde.").arg(shown)}};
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

// What the helper reads on its standard input: the number of UTF-16 code
// units of the program path and of the argument (0xffffffff for none) and
// the flags, each 32 bits little-endian, then the code units of both,
// little-endian (winestart.c says the same). A pipe carries any length
// unchanged and passes no charset conversion, where an environment variable
// is cut at Wine's 32,767 characters.
constexpr quint32 kFlagNetworkGame = 0x1; // switch on the game's network play

QByteArray inputForHelper(const QString &program, const std::optional<QString> &argument, quint32 flags)
{
    QByteArray out;
    const auto putNumber = [&out](quint32 n) {
        for (int i = 0; i < 4; ++i)
            out += char((n >> (8 * i)) & 0xff);
    };
    const auto putText = [&out](const QString &text) {
        for (const QChar c : text) {
            out += char(c.unicode() & 0xff);
            out += char(c.unicode() >> 8);
        }
    };
    out.reserve(12 + 2 * (program.size() + (argument ? argument->size() : 0)));
    putNumber(quint32(program.size()));
    putNumber(argument ? quint32(argument->size()) : 0xffffffffu);
    putNumber(flags);
    putText(program);
    if (argument)
        putText(*argument);
    return out;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE, whatever
// the process does with that signal: it is blocked for this thread meanwhile
// and a SIGPIPE raised by this write is taken back. Returns write()'s result.
ssize_t writeToPipe(int fd, const char *data, size_t size)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    ssize_t written;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

// The descriptors a child gets as its standard input, output and error; -1
// leaves one as the launcher's.
struct StandardFds
{
    int in = -1;
    int out = -1;
    int err = -1;
    int answer = -1; // becomes the child's descriptor 3
};

// Starts `program` with `args` and the environment `env`, in a session of its
// own, with the standard descriptors of `fds`. Returns the errno, 0 on
// success, and the child's pid in `pid`.
int spawn(const QByteArray &program, const std::vector<QByteArray> &args, char *const *env,
          const StandardFds &fds = {}, pid_t *pidOut = nullptr)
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
    // A descriptor that is its own target would keep its close-on-exec
    // flag where dup2() leaves it alone: such a one is moved first.
    int moved = -1;
    int answer = fds.answer;
    if (answer == 3) {
        moved = ::fcntl(answer, F_DUPFD_CLOEXEC, 4);
        answer = moved;
        if (moved < 0)
            error = errno;
    }
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 3};
    const int sources[] = {fds.in, fds.out, fds.err, answer};
    for (int i = 0; i < 4 && error == 0; ++i) {
        if (sources[i] >= 0)
            error = ::posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    }

    // glibc creates the child with CLONE_VFORK and returns the exec's error
    // here, so a program that cannot be run is reported by this call.
    pid_t pid = -1;
    if (error == 0)
        error = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), env);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (moved >= 0)
        ::close(moved);
    if (error == 0 && pidOut)
        *pidOut = pid;
    return error;
}

// The members of session `sid` that still run (zombies left out), from /proc.
std::vector<pid_t> sessionMembers(pid_t sid)
{
    std::vector<pid_t> members;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool ok = false;
        const pid_t pid = it.fileName().toInt(&ok);
        if (!ok)
            continue;
        QFile stat(it.filePath() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp session ...": the name may hold anything,
        // so the fields are counted from its closing parenthesis.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 3 && fields.at(0) != "Z" && fields.at(3).toInt() == sid)
            members.push_back(pid);
    }
    return members;
}

// Ends session `leader` (a child of ours that made the session): the leader
// first, which is then reaped, and everything still in its session after it.
// Wine's server leaves the session of whoever started it, so a wineserver of
// this prefix, ours or another program's, is never touched; it ends by itself
// once its last client is gone.
void endSession(pid_t leader)
{
    ::kill(-leader, SIGKILL); // its process group: the leader and what it forked
    while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A member that made a process group of its own, or was being forked just
    // now, is found by its session; a few rounds settle a forking child.
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> members = sessionMembers(leader);
        if (members.empty())
            return;
        for (const pid_t pid : members)
            ::kill(pid, SIGKILL);
        ::poll(nullptr, 0, 10);
    }
}

QString helperLookup(const char *name)
{
    return name ? helperProgramPath(QLatin1String(name)) : QString();
}

#ifdef KEELSTART_WINESTART32_NAME
constexpr const char *kHelper32 = KEELSTART_WINESTART32_NAME;
#else
constexpr const char *kHelper32 = nullptr;
#endif
#ifdef KEELSTART_WINESTART64_NAME
constexpr const char *kHelper64 = KEELSTART_WINESTART64_NAME;
#else
constexpr const char *kHelper64 = nullptr;
#endif

#ifdef KEELSTART_WATCH_NAME
constexpr const char *kWatch = KEELSTART_WATCH_NAME;
#else
constexpr const char *kWatch = nullptr;
#endif

QString &watchSetting()
{
    static QString watch = helperLookup(kWatch);
    return watch;
}

QString &helperSetting(WindowsMachine machine)
{
    static QString helper32 = helperLookup(kHelper32);
    static QString helper64 = helperLookup(kHelper64);
    return machine == WindowsMachine::Amd64 ? helper64 : helper32;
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

namespace {

bool sameEntry(const QByteArray &a, const QByteArray &b)
{
    struct stat first;
    struct stat second;
    return ::stat(a.constData(), &first) == 0 && ::stat(b.constData(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The current directory as a shell names it: $PWD where that names it, since
// it keeps the symbolic links the way went through, else the physical one.
QString logicalCurrentDirectory()
{
    const QByteArray pwd = qgetenv("PWD");
    if (pwd.startsWith('/') && sameEntry(pwd, "."))
        return QFile::decodeName(pwd);
    return QDir::currentPath();
}

} // namespace

bool changeDirectory(const QString &folder)
{
    const QString target = hostPath(folder);
    const QString base = QDir::isAbsolutePath(target) ? QString() : logicalCurrentDirectory();
    if (::chdir(QFile::encodeName(target).constData()) != 0)
        return false;
    // As a shell's cd does: PWD names the folder the way it was given, links
    // and all. Wine takes its current folder from PWD where it names the
    // same folder, so a game in a linked C:\ folder starts in that folder's
    // C: name rather than in Z: of where the link leads.
    QByteArray logical = QFile::encodeName(QDir::cleanPath(base.isEmpty() ? target : base + u'/' + target));
    if (!sameEntry(logical, "."))
        logical = QFile::encodeName(QDir::currentPath());
    qputenv("PWD", logical);
    return true;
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

QString watchProgram()
{
    return watchSetting();
}

void setWatchProgram(const QString &path)
{
    watchSetting() = path;
}

QString startHelper(WindowsMachine machine)
{
    return machine == WindowsMachine::Invalid ? QString() : helperSetting(machine);
}

void setStartHelper(WindowsMachine machine, const QString &path)
{
    if (machine != WindowsMachine::Invalid)
        helperSetting(machine) = path;
}

GameStart::GameStart(const QString &programPath, const std::optional<QString> &argument,
                     const StartOptions &options)
    : m_options(options)
{
    if (m_options.log && !m_options.log->valid())
        m_options.log = nullptr;
    m_clock.start();
    try {
        begin(programPath, argument);
    } catch (const std::bad_alloc &) {
        finish(StartFailure{kNotEnoughMemory, QString()});
    }
}

GameStart::~GameStart()
{
    m_done = nullptr;
    stopEvents();
    closeFd(m_answerFd);
    closeFd(m_inputFd);
    closeFd(m_errorFd);
    // A helper still at work is left to finish on its own; one that has ended
    // is reaped so that no zombie stays behind.
    if (m_helper > 0)
        ::waitpid(m_helper, nullptr, WNOHANG);
}

void GameStart::closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool GameStart::stillStarting() const
{
    return !m_finished && m_clock.hasExpired(kStillStartingMs);
}

void GameStart::finish(std::optional<StartFailure> failure)
{
    m_finished = true;
    m_failure = std::move(failure);
    stopEvents();
    closeFd(m_inputFd);
    logOutcome();
    if (m_errorFd >= 0 && !m_failure && !m_cancelled)
        handOver();
    closeFd(m_answerFd);
    closeFd(m_errorFd);
    if (m_done) {
        const std::function<void()> done = std::move(m_done);
        m_done = nullptr;
        done();
    }
}

void GameStart::logOutcome()
{
    StartLog *log = m_options.log;
    if (!log)
        return;
    if (m_cancelled) {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("Start abgebrochen"));
    } else if (m_failure) {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("Start fehlgeschlagen: ") + m_failure->reason);
        if (!m_failure->advice.isEmpty())
            log->write((m_failure->advice + u'\n').toUtf8());
    } else {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    }
}

void GameStart::cancel()
{
    if (m_finished)
        return;
    if (m_helper > 0) {
        endSession(m_helper);
        m_helper = -1;
    }
    m_cancelled = true;
    finish(std::nullopt);
}

// Wine's messages and the game's output go through the launcher's pipe, and
// the helper reports the game's end on the answer pipe. Once the game runs,
// the watch, a process of its own, carries on with both for as long as the
// game runs, since the launcher ends now: Wine's and the game's output to the
// launcher's standard error and the start's log, and the end to the log (and
// a notice, where the game ended early or crashed). It gets nothing else of
// the launcher's: every other descriptor is closed on exec.
void GameStart::handOver()
{
    // The pipes' ends were non-blocking for the launcher's own reads; the
    // flag belongs to the open pipe, which the watch shares. The launcher
    // reads no more from them.
    for (int fd : {m_errorFd, m_answerFd}) {
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    const QByteArray watch = QFile::encodeName(watchProgram());
    if (!watch.isEmpty() && m_answerFd >= 0 && isExecutableFile(watch)) {
        // The answer's rest that the launcher read past "started" (a game that
        // ended at once may have been reported already).
        const std::vector<QByteArray> args{
            watch, m_options.log ? QFile::encodeName(m_options.log->path()) : QByteArray(), m_answer};
        if (spawn(watch, args, environ, StandardFds{m_errorFd, STDERR_FILENO, STDERR_FILENO, m_answerFd}) == 0)
            return;
    }
    const QByteArray cat("/bin/cat");
    const std::vector<QByteArray> args{cat};
    spawn(cat, args, environ, StandardFds{m_errorFd, STDERR_FILENO, STDERR_FILENO});
}

namespace {

// The reason for a start that cannot begin for want of something the player
// can name: the table's reason and the cause in words.
StartFailure failureWith(const QString &reason, const QString &cause)
{
    return StartFailure{reason, cause};
}

// $WINEPREFIX set to a relative path: Wine refuses it, and no C: drive can be
// found through it.
bool relativeWinePrefix()
{
    const QString prefix = qEnvironmentVariable("WINEPREFIX");
    return !prefix.isEmpty() && !QDir::isAbsolutePath(prefix);
}

QString relativePrefixCause()
{
    return QStringLiteral("Die Umgebungsvariable WINEPREFIX muss ein absoluter Pfad sein (mit / am Anfang); "
                          "gesetzt ist %1.")
        .arg(quoted(qEnvironmentVariable("WINEPREFIX")));
}

// Why `prefix` cannot run a program for `machine`, where its files tell: a
// 64-bit program in a 32-bit prefix, or a 32-bit program in a 64-bit prefix
// made without its 32-bit half. A prefix Wine has yet to make passes.
std::optional<StartFailure> prefixUnfitFor(WindowsMachine machine, const QString &prefix, const QByteArray &wine)
{
    const PrefixArch arch = prefixArch(prefix);
    if (machine == WindowsMachine::Amd64 && arch == PrefixArch::Win32) {
        return failureWith(kExecFormat,
                           QStringLiteral("Das Spiel ist ein 64-Bit-Programm, das Wine-Pr\u00e4fix %1 aber ein "
                                          "32-Bit-Pr\u00e4fix (WINEARCH=win32), in dem 64-Bit-Programme nicht laufen. "
                                          "Bitte das Spiel in einem 64-Bit-Pr\u00e4fix installieren.")
                               .arg(quoted(prefix)));
    }
    if (machine == WindowsMachine::I386 && arch == PrefixArch::Win64 && !prefixHas32BitPart(prefix)) {
        QString cause = QStringLiteral("Das Wine-Pr\u00e4fix %1 wurde ohne 32-Bit-Unterst\u00fctzung angelegt "
                                       "(sein Ordner windows\\syswow64 ist leer); 32-Bit-Programme wie Anno 1503 "
                                       "laufen darin nicht.")
                            .arg(quoted(prefix));
        if (!has32BitWineLoader(wine))
            cause += u'\n' + kAdviceNo32Bit;
        cause += QStringLiteral("\nBitte, sobald wine32 installiert ist, das Pr\u00e4fix neu anlegen (das alte "
                                "vorher umbenennen, dann: WINEPREFIX=%1 wineboot -i) und das Spiel darin "
                                "installieren.")
                     .arg(prefix);
        return failureWith(kExecFormat, cause);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> startWarning(const QString &programPath)
{
    const QByteArray program = QFile::encodeName(hostPath(programPath));
    if (!beginsWithMZ(program) || windowsProgramMachine(program) != WindowsMachine::I386)
        return std::nullopt;
    const WineLookup wine = findWine();
    if (wine.failure || !has32BitWineLoader(wine.path) || has32BitOpenGL())
        return std::nullopt;
    return QStringLiteral("Dem System fehlt der 32-Bit-OpenGL-Treiber. Ohne ihn beendet sich Anno 1503 unter "
                          "Wine gleich nach dem Start wieder, ohne eine Meldung. Bitte installieren (Debian und "
                          "Ubuntu): sudo apt install libgl1:i386 libgl1-mesa-dri:i386");
}

void GameStart::begin(const QString &programPath, const std::optional<QString> &argument)
{
    const QByteArray program = QFile::encodeName(hostPath(programPath));

    // Like the attribute test on Windows: a folder of that name passes too.
    struct stat st;
    if (::stat(program.constData(), &st) != 0) {
        if (isWindowsPath(programPath) && relativeWinePrefix())
            return finish(failureWith(kNoSuchFile, relativePrefixCause()));
        // The folder as the installation names it, without the file part.
        const QString folder = programPath.left(programPath.size() - qsizetype(std::strlen("/1503Startup.exe")));
        return finish(failureWith(kNoSuchFile, missingGameCause(folder, hostPath(folder))));
    }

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

    // A damaged file or one of another kind (a DOS or 16-bit program, another
    // processor) would be taken by Wine's DOS and 16-bit support, or fail
    // after the launcher had ended: nothing is started.
    m_machine = windowsProgramMachine(program);
    if (m_machine == WindowsMachine::Invalid) {
        return finish(failureWith(kExecFormat,
                                  QStringLiteral("Die Datei %1 ist besch\u00e4digt oder kein Windows-Programm "
                                                 "dieses Spiels.")
                                      .arg(quoted(programPath))));
    }

    // Every name on the way must have a Windows form, or Wine cannot hand the
    // program its own path.
    const WineTarget target = wineTargetFor(programPath);
    for (const QString &name : target.names) {
        if (!wineCanShow(name)) {
            return finish(failureWith(
                kExecFormat,
                QStringLiteral("Wine kann den Ordnernamen %1 nicht verwenden: Namen mit \\ : * ? \" < > | "
                               "oder mit einem Punkt oder Leerzeichen am Ende zeigt Wine nicht. Bitte den "
                               "Ordner umbenennen.")
                    .arg(quoted(name))));
        }
    }
    // The prefix is $WINEPREFIX unless the folder lies in a prefix of its own.
    if (target.prefix.isEmpty() && relativeWinePrefix())
        return finish(failureWith(kExecFormat, relativePrefixCause()));

    const WineLookup wine = findWine();
    if (wine.failure)
        return finish(*wine.failure);
    m_wine = wine.path;

    // What the prefix cannot run is said before anything starts there.
    const QString prefix = target.prefix.isEmpty() ? winePrefix() : target.prefix;
    if (const std::optional<StartFailure> unfit = prefixUnfitFor(m_machine, prefix, wine.path))
        return finish(*unfit);

    const QString helper = startHelper(m_machine);
    if (m_options.log) {
        m_options.log->line(QStringLiteral("Wine"), QFile::decodeName(wine.path));
        m_options.log->line(QStringLiteral("Pr\u00e4fix"), prefix);
        m_options.log->line(QStringLiteral("Starthelfer"), helper.isEmpty() ? QStringLiteral("(keiner)") : helper);
    }
    if (helper.isEmpty()) {
        // Wine takes the Unix path and makes the Windows one itself; the
        // program's current directory is Wine's, that is ours.
        std::vector<QByteArray> args{wine.path, program};
        if (argument)
            args.push_back(argument->toUtf8());
        const int error = spawn(wine.path, args, environ);
        if (error == ENOENT)
            return finish(StartFailure{kNoWine, kAdviceNoWine});
        return finish(failureForErrno(error));
    }

    // The helper is a file Wine reads: missing or unreadable, Keelstart's own
    // installation is at fault, not the game's.
    const QByteArray helperFile = QFile::encodeName(helper);
    const int helperFd = ::open(helperFile.constData(), O_RDONLY | O_CLOEXEC);
    const int helperError = errno;
    const bool helperIsFile = helperFd >= 0 && ::fstat(helperFd, &st) == 0 && S_ISREG(st.st_mode);
    if (helperFd >= 0)
        ::close(helperFd);
    if (!helperIsFile) {
        const bool missing = helperFd < 0 && (helperError == ENOENT || helperError == ENOTDIR);
        return finish(failureWith(
            missing ? kNoSuchFile : kExecFormat,
            (missing ? QStringLiteral("Der Starthelfer %1 fehlt.") : QStringLiteral("Der Starthelfer %1 kann nicht gelesen werden."))
                    .arg(quoted(helper))
                + QStringLiteral(" Bitte Keelstart neu installieren.")));
    }

    // The helper's environment: ours, with the prefix the program belongs in
    // and a character type in which Wine can read any folder. Names that an
    // older hand-over used are not passed on.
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
    if (!target.prefix.isEmpty())
        entries.push_back("WINEPREFIX=" + QFile::encodeName(target.prefix));
    entries.insert(entries.end(), locale.put.begin(), locale.put.end());
    std::vector<char *> env;
    env.reserve(entries.size() + 1);
    for (QByteArray &entry : entries)
        env.push_back(entry.data());
    env.push_back(nullptr);

    // Three pipes: the program and the argument in; the answer out, on
    // descriptor 3, which no message of Wine's reaches; and Wine's messages
    // on standard output and standard error, whose most telling line says
    // why Wine ended without an answer.
    int input[2];
    int answer[2];
    int messages[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        return finish(failureForErrno(errno));
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        return finish(failureForErrno(error));
    }
    if (::pipe2(messages, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int fd : {input[0], input[1], answer[0], answer[1]})
            ::close(fd);
        return finish(failureForErrno(error));
    }
    m_inputFd = input[1];
    m_answerFd = answer[0];
    m_errorFd = messages[0];
    m_input = inputForHelper(target.windowsPath, argument, m_options.networkGame ? kFlagNetworkGame : 0);
    if (m_options.log)
        m_options.log->write("--- Ausgabe von Wine und dem Spiel ---\n");
    const std::vector<QByteArray> args{wine.path, helperFile};
    const int error = spawn(wine.path, args, env.data(),
                            StandardFds{input[0], messages[1], messages[1], answer[1]}, &m_helper);
    for (int fd : {input[0], answer[1], messages[1]})
        ::close(fd);
    if (error == ENOENT)
        return finish(StartFailure{kNoWine, kAdviceNoWine});
    if (error != 0)
        return finish(failureForErrno(error));
    for (int fd : {m_inputFd, m_answerFd, m_errorFd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sendInput();
}

// Writes what the pipe takes of the helper's input; closes it when all is
// written (the helper reads to its end) or when the helper is gone.
void GameStart::sendInput()
{
    while (m_inputFd >= 0) {
        if (m_inputSent >= m_input.size()) {
            dropNotifier(m_inputFd);
            closeFd(m_inputFd);
            break;
        }
        const ssize_t written =
            writeToPipe(m_inputFd, m_input.constData() + m_inputSent, size_t(m_input.size() - m_inputSent));
        if (written > 0) {
            m_inputSent += written;
            continue;
        }
        if (written < 0 && errno == EAGAIN)
            break;
        dropNotifier(m_inputFd);
        closeFd(m_inputFd); // the helper stopped reading
    }
}

// Passes Wine's messages on to the launcher's standard error as they come and
// keeps the most telling line (see messageWeight).
void GameStart::takeMessages()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_errorFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0) {
            dropNotifier(m_errorFd);
            closeFd(m_errorFd); // nobody writes any more
        }
        if (got <= 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(STDERR_FILENO, buffer + done, size_t(got - done));
            if (put <= 0)
                break;
            done += put;
        }
        if (m_options.log)
            m_options.log->write(QByteArray::fromRawData(buffer, got));
        m_messages.append(buffer, got);
        for (qsizetype end; (end = m_messages.indexOf('\n')) >= 0;) {
            takeMessageLine(m_messages.left(end));
            m_messages.remove(0, end + 1);
        }
        // A line without end is kept only in part: its head is all that shows.
        if (m_messages.size() > 4096)
            m_messages.truncate(4096);
    }
}

namespace {

// How much a line of Wine's tells a player: 0 for nothing (blank, or one of
// Wine's "fixme", "warn" and "trace" notes, which a working start prints by
// the dozen), 2 for a line that reports a failure, 1 for any other.
int messageWeight(const QByteArray &line)
{
    if (line.isEmpty())
        return 0;
    const QByteArray lower = line.toLower();
    for (const char *note : {"fixme:", "warn:", "trace:"}) {
        const qsizetype at = lower.indexOf(note);
        // "fixme:..." or "0024:fixme:...": the channel follows a thread id.
        if (at == 0 || (at > 0 && lower.at(at - 1) == ':' && at <= 9))
            return 0;
    }
    for (const char *failure : {"fail", "error", "cannot", "could not", "not found", "missing", "unable",
                                "bad exe"}) {
        if (lower.contains(failure))
            return 2;
    }
    return 1;
}

// Wine's words for a 32-bit program it cannot run: its WoW64 mode without
// the 32-bit DLLs, Debian's wrapper missing wine32, the 32-bit loader's
// refusal of a 64-bit-only set-up.
bool tells32BitMissing(const QByteArray &line)
{
    const QByteArray lower = line.toLower();
    for (const char *sign : {"wow64", "wine32", "32-bit", "bad exe format"}) {
        if (lower.contains(sign))
            return true;
    }
    return false;
}

} // namespace

void GameStart::takeMessageLine(const QByteArray &raw)
{
    const QByteArray line = raw.trimmed();
    const int weight = messageWeight(line);
    if (weight == 0)
        return;
    if (tells32BitMissing(line))
        m_saw32BitSign = true;
    // The heaviest, and of equal ones the latest.
    if (weight >= m_tellingWeight) {
        m_tellingWeight = weight;
        m_telling = line;
    }
}

// Wine's most telling line, in at most 200 characters; a line still without
// its end counts too.
QString GameStart::tellingMessage()
{
    if (!m_messages.isEmpty()) {
        takeMessageLine(m_messages);
        m_messages.clear();
    }
    QString line = QString::fromLocal8Bit(m_telling);
    if (line.size() > 200)
        line.truncate(200);
    return line;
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
        if (got == 0) {
            m_answerClosed = true;
            dropNotifier(m_answerFd); // an ended pipe reads as ready for ever
        }
        else if (errno == EINTR)
            continue;
        break;
    }
    for (qsizetype end; (end = m_answer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_answer.left(end).trimmed();
        m_answer.remove(0, end + 1);
        if (line == "started")
            return finish(std::nullopt);
        if (line.startsWith("command ")) {
            if (m_options.log)
                m_options.log->line(QStringLiteral("Befehlszeile"), QString::fromUtf8(line.mid(8)));
            continue;
        }
        bool ok = false;
        const quint32 code = line.startsWith("error ") ? line.mid(6).toUInt(&ok) : 0;
        if (!ok)
            continue;
        StartFailure failure{reasonForWindowsError(code), QString()};
        const quint32 low = code & 0xffff;
        // ERROR_FILENAME_EXCED_RANGE: the helper refuses a command line that
        // Windows would not take, where Wine would cut it without a word.
        if (low == 206)
            failure.advice = QStringLiteral("Die Befehlszeile ist l\u00e4nger als die 32.767 Zeichen, die Windows "
                                            "annimmt. Bitte eine k\u00fcrzere Server-Adresse eingeben.");
        return finish(failure);
    }
}

bool GameStart::waitStep(int ms)
{
    if (m_finished)
        return true;

    // The game inherits handles and Wine's server may hold a copy of the
    // pipes, so their end is no sign: the answer is one line, and the
    // helper's end without one is what counts.
    pollfd fds[3];
    nfds_t count = 0;
    if (!m_answerClosed)
        fds[count++] = pollfd{m_answerFd, POLLIN, 0};
    if (m_errorFd >= 0)
        fds[count++] = pollfd{m_errorFd, POLLIN, 0};
    if (m_inputFd >= 0)
        fds[count++] = pollfd{m_inputFd, POLLOUT, 0};
    if (::poll(fds, count, ms) > 0) {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == m_inputFd)
                sendInput();
            else if (fds[i].fd == m_errorFd)
                takeMessages();
            else if (fds[i].fd == m_answerFd)
                takeAnswer();
            if (m_finished)
                return true;
        }
    }

    return checkHelperEnd();
}

bool GameStart::checkHelperEnd()
{
    if (m_finished)
        return true;
    int status = 0;
    const pid_t ended = ::waitpid(m_helper, &status, WNOHANG);
    if (ended != m_helper)
        return false;
    m_helper = -1;
    takeAnswer(); // written just before its end
    if (m_finished)
        return true;
    if (m_errorFd >= 0)
        takeMessages();
    QString cause;
    if (WIFEXITED(status))
        cause = QStringLiteral("Wine hat sich beendet, ohne das Spiel zu starten (Exit-Code %1).").arg(WEXITSTATUS(status));
    else
        cause = QStringLiteral("Wine wurde beendet, ohne das Spiel zu starten (Signal %1).").arg(WTERMSIG(status));
    const QString telling = tellingMessage();
    // The 32-bit helper runs wherever Wine runs 32-bit programs; where it
    // did not, Wine's words or a missing 32-bit loader say why.
    if (m_machine == WindowsMachine::I386 && (m_saw32BitSign || !has32BitWineLoader(m_wine)))
        cause += u'\n' + kAdviceNo32Bit;
    if (!telling.isEmpty())
        cause += QStringLiteral("\nMeldung von Wine: ") + telling;
    finish(failureWith(kExecFormat, cause));
    return true;
}

void GameStart::watchEvents(std::function<void()> done)
{
    if (m_finished) {
        if (done)
            done();
        return;
    }
    m_done = std::move(done);
    // After each event the helper may have ended: that is looked at too.
    const auto watchFd = [this](int fd, QSocketNotifier::Type type, void (GameStart::*handler)()) {
        if (fd < 0)
            return;
        auto *notifier = new QSocketNotifier(fd, type);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, handler] {
            if (m_finished)
                return;
            if (handler)
                (this->*handler)();
            if (!m_finished)
                checkHelperEnd();
        });
        m_notifiers.push_back(notifier);
    };
    watchFd(m_answerFd, QSocketNotifier::Read, &GameStart::takeAnswer);
    watchFd(m_errorFd, QSocketNotifier::Read, &GameStart::takeMessages);
    watchFd(m_inputFd, QSocketNotifier::Write, &GameStart::sendInput);
    // The helper's end without an answer: a descriptor that becomes readable
    // when the process ends (Linux 5.3 and later); else a look every 100 ms.
    m_pidFd = int(::syscall(SYS_pidfd_open, m_helper, 0));
    if (m_pidFd >= 0) {
        watchFd(m_pidFd, QSocketNotifier::Read, nullptr);
    } else {
        auto *timer = new QTimer;
        timer->setInterval(100);
        QObject::connect(timer, &QTimer::timeout, timer, [this] { checkHelperEnd(); });
        timer->start();
        m_reapTimer = timer;
    }
}

void GameStart::dropNotifier(int fd)
{
    for (auto it = m_notifiers.begin(); it != m_notifiers.end(); ++it) {
        if ((*it)->socket() == fd) {
            (*it)->setEnabled(false);
            (*it)->deleteLater();
            m_notifiers.erase(it);
            return;
        }
    }
}

void GameStart::stopEvents()
{
    // The notifier that brought this about may be the caller: each goes once
    // control is back in the event loop.
    for (QSocketNotifier *notifier : m_notifiers) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_notifiers.clear();
    if (m_reapTimer) {
        m_reapTimer->stop();
        m_reapTimer->deleteLater();
        m_reapTimer = nullptr;
    }
    closeFd(m_pidFd);
}

void GameStart::wait(const std::function<void()> &meanwhile, int stepMs)
{
    while (!waitStep(stepMs)) {
        if (meanwhile)
            meanwhile();
    }
}

std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument,
                                         const StartOptions &options)
{
    GameStart start(programPath, argument, options);
    start.wait();
    return start.failure();
}

} // namespace keelstart
