#include "processstart.h"

#include "wineprefix.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <sys/stat.h>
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

// Drive letters are A to Z only; "1:" or "Ä:" begin no Windows path.
bool isWindowsPath(const QString &path)
{
    if (path.size() < 2 || path.at(1) != u':')
        return false;
    const char16_t c = path.at(0).unicode();
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}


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

std::optional<QString> reasonFor(int error)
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

int spawn(const QByteArray &program, const std::vector<QByteArray> &args)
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

    // glibc creates the child with CLONE_VFORK and returns the exec's error
    // here, so a program that cannot be run is reported by this call.
    pid_t pid;
    if (error == 0)
        error = ::posix_spawn(&pid, program.constData(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    return error;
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

std::optional<QString> startProgram(const QString &programPath,
                                    const std::optional<QString> &argument)
{
    try {
        const QByteArray program = QFile::encodeName(hostPath(programPath));

        // Like the attribute test on Windows: a folder of that name passes too.
        struct stat st;
        if (::stat(program.constData(), &st) != 0)
            return kNoSuchFile;

        std::vector<QByteArray> args;
        QByteArray runner = program;
        const bool throughWine = beginsWithMZ(program);
        if (throughWine) {
            const std::optional<QByteArray> wine = findWine();
            if (!wine)
                return kNoWine;
            runner = *wine;
            args.push_back(runner);
            // Wine takes the Unix path and makes the Windows one itself; the
            // program's current directory is Wine's, that is ours.
            args.push_back(program);
        } else {
            args.push_back(program);
        }
        // One element, byte for byte; no shell sees it, so nothing is quoted.
        if (argument)
            args.push_back(argument->toUtf8());

        const int error = spawn(runner, args);
        if (error == ENOENT) {
            if (throughWine)
                return kNoWine;
            // Gone since the test above, or a script whose interpreter is
            // missing: the latter is a file that cannot be run.
            if (::stat(program.constData(), &st) != 0)
                return kNoSuchFile;
        }
        return reasonFor(error);
    } catch (const std::bad_alloc &) {
        return kNotEnoughMemory;
    }
}

} // namespace keelstart
