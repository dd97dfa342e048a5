#include "pathmapping.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keelstart {

namespace {

bool isDriveName(const QString &name)
{
    return name.size() == 2 && name.at(1) == u':' && isWindowsPath(name);
}

// "X:" and the parts, joined with backslashes: "X:\a\b", or "X:\" for none.
QString windowsName(const QString &drive, const QStringList &parts)
{
    return drive.toUpper() + u'\\' + parts.join(u'\\');
}

// The drive of `prefix` that holds `canonical` most closely (the longest
// target), and the rest of the path below it; none when no drive does.
bool driveFor(const QString &prefix, const QString &canonical, QString &drive, QStringList &rest)
{
    const QDir devices(prefix + QStringLiteral("/dosdevices"));
    const QStringList entries = devices.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::Name);
    qsizetype best = -1;
    for (const QString &entry : entries) {
        if (!isDriveName(entry))
            continue;
        const QString target = QFileInfo(devices.filePath(entry)).canonicalFilePath();
        if (target.isEmpty() || target.size() <= best)
            continue;
        const bool holds = canonical == target
                           || canonical.startsWith(target == u"/" ? target : target + u'/');
        if (!holds)
            continue;
        best = target.size();
        drive = entry;
        rest = canonical.mid(target.size()).split(u'/', Qt::SkipEmptyParts);
    }
    return best >= 0;
}

bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Without a match the name stays as written, so the path as a whole names
// nothing.
QString matchEntry(const QString &folder, const QString &name)
{
    return matchingEntry(folder, name).value_or(name);
}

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

std::optional<QString> matchingEntry(const QString &folder, const QString &name)
{
    if (entryExists(folder + u'/' + name))
        return name;
    const QStringList entries = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return std::nullopt;
}

QString homeFolder()
{
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = QFile::decodeName(pw->pw_dir);
    }
    return home;
}

QString winePrefix()
{
    QString prefix = qEnvironmentVariable("WINEPREFIX");
    if (prefix.isEmpty())
        prefix = homeFolder() + QStringLiteral("/.wine");
    else if (!QDir::isAbsolutePath(prefix))
        return QString();
    while (prefix.size() > 1 && prefix.endsWith(u'/'))
        prefix.chop(1);
    return prefix;
}

// Drive letters are A to Z only; "1:" or "Ä:" begin no Windows path.
bool isWindowsPath(const QString &path)
{
    if (path.size() < 2 || path.at(1) != u':')
        return false;
    const char16_t c = path.at(0).unicode();
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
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

WineTarget wineTargetFor(const QString &path)
{
    if (isWindowsPath(path))
        return {winePrefix(), path, {}};

    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const QStringList parts = absolute.split(u'/', Qt::SkipEmptyParts);

    // Through a prefix's dosdevices: the innermost one.
    for (qsizetype i = parts.size() - 1; i >= 1; --i) {
        if (isDriveName(parts.at(i)) && parts.at(i - 1) == u"dosdevices") {
            const QString prefix = u'/' + parts.mid(0, i - 1).join(u'/');
            if (QFileInfo::exists(prefix + QStringLiteral("/dosdevices/") + parts.at(i)))
                return {prefix == u"/" ? QString() : prefix, windowsName(parts.at(i), parts.mid(i + 1)),
                        parts.mid(i + 1)};
        }
    }

    // Inside a prefix's drive_c as written: the innermost prefix, whatever
    // its folders link to. The folder is named through that prefix's own
    // drives, with the names below drive_c as written, so that a linked
    // folder keeps its name (C:\Games\Anno Link) and its short form; Wine
    // hides the prefix itself from its Z: drive.
    for (qsizetype i = parts.size() - 1; i >= 1; --i) {
        if (parts.at(i) != u"drive_c")
            continue;
        const QString prefix = u'/' + parts.mid(0, i).join(u'/');
        if (!QFileInfo(prefix + QStringLiteral("/dosdevices")).isDir())
            continue;
        const QString driveC = QFileInfo(prefix + QStringLiteral("/drive_c")).canonicalFilePath();
        const QStringList below = parts.mid(i + 1);
        QString drive;
        QStringList rest;
        if (!driveC.isEmpty() && driveFor(prefix, driveC + u'/' + below.join(u'/'), drive, rest))
            return {prefix, windowsName(drive, rest), rest};
        return {prefix, windowsName(QStringLiteral("z:"), parts), parts};
    }

    // A link from elsewhere into a prefix's drive_c: the innermost prefix of
    // the folder it leads to.
    QFileInfo info(absolute);
    QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty()) // missing: the folder then, which must exist
        canonical = QFileInfo(info.path()).canonicalFilePath() + u'/' + info.fileName();
    const QStringList real = canonical.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = real.size() - 1; i >= 1; --i) {
        if (real.at(i) != u"drive_c")
            continue;
        const QString prefix = u'/' + real.mid(0, i).join(u'/');
        if (!QFileInfo(prefix + QStringLiteral("/dosdevices")).isDir())
            continue;
        QString drive;
        QStringList rest;
        if (driveFor(prefix, canonical, drive, rest))
            return {prefix, windowsName(drive, rest), rest};
        return {prefix, windowsName(QStringLiteral("z:"), real), real};
    }

    return {winePrefix(), windowsName(QStringLiteral("z:"), parts), parts};
}

bool wineCanShow(const QString &name)
{
    static const QString unusable = QStringLiteral("\\:*?\"<>|");
    for (const QChar c : name) {
        if (unusable.contains(c))
            return false;
    }
    return !name.endsWith(u'.') && !name.endsWith(u' ');
}

} // namespace keelstart
