#include "registry.h"

#include "hive.h"
#include "hivefile.h"
#include "base/error.h"
#include "platform/wine/pathmapping.h"
#include "platform/wine/winesupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace keelstart {

namespace {

using hivefile::Change;
using hivefile::Loaded;
using hivefile::Outcome;

QString userHivePath()
{
    // The XDG rules: an empty or relative value counts as unset.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = homeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/keelstart/user.reg"));
}

// Empty when there is no usable prefix: Wine itself refuses a relative one.
QString machineHivePath()
{
    const QString prefix = winePrefix();
    if (prefix.isEmpty())
        return QString();
    return QDir::cleanPath(prefix + QStringLiteral("/system.reg"));
}

// The "#arch" of the Wine prefix, for the header of a new user hive, so that
// the file would fit that prefix; the machine's own without a prefix.
QString prefixArch()
{
    const QString prefix = winePrefix();
    switch (prefix.isEmpty() ? PrefixArch::Unknown : keelstart::prefixArch(QDir::cleanPath(prefix))) {
    case PrefixArch::Win32:
        return QStringLiteral("win32");
    case PrefixArch::Win64:
        return QStringLiteral("win64");
    case PrefixArch::Unknown:
        break;
    }
    return sizeof(void *) == 8 ? QStringLiteral("win64") : QStringLiteral("win32");
}

hive::Hive freshUserHive()
{
    return hive::Hive::fresh(QStringLiteral("REGISTRY\\User\\S-1-5-21-0-0-0-1000"), prefixArch());
}

QStringList splitPath(const QString &path)
{
    return path.split(u'\\', Qt::SkipEmptyParts);
}

[[noreturn]] void throwError(const char *text, const QString &name, const QString &note = QString())
{
    QString message = QString::fromLatin1(text).arg(name);
    if (!note.isEmpty())
        message += u'\n' + note;
    throw RegistryError(message);
}

bool isSoftware(const QStringList &path)
{
    return path.size() >= 2 && hive::foldName(path[0]) == u"software"
           && hive::foldName(path[1]) != u"wow6432node";
}

// Where a key of HKEY_LOCAL_MACHINE may lie: in a 64-bit prefix a 32-bit
// program's Software\... is under Software\Wow6432Node\... .
QList<QStringList> machineCandidates(const QStringList &path)
{
    if (!isSoftware(path))
        return {path};
    QStringList wow = path;
    wow.insert(1, QStringLiteral("Wow6432Node"));
    return {wow, path};
}

} // namespace

struct TRegistry::Impl
{
    RootKey root = RootKey::CurrentUser;
    bool open = false;
    QString file;        // the hive of the current key, fixed when it was opened
    QStringList logical; // the path as the caller named it
    QStringList physical; // where it lies in the file (differs under Wow6432Node)

    // The hive as far as this object needs it: the user's whole, or of
    // Wine's machine hive only the sections where `logical` may lie.
    Loaded load(const QString &hiveFile, const QStringList &logicalPath) const
    {
        if (root == RootKey::LocalMachine)
            return hivefile::loadKeys(hiveFile, machineCandidates(logicalPath));
        return hivefile::load(hiveFile);
    }

    // The key's path in `h`, trying the 32-bit view first where Wine keeps it.
    bool locate(const hive::Hive &h, const QStringList &path, QStringList *found) const
    {
        const QList<QStringList> candidates =
            root == RootKey::LocalMachine && h.arch() == u"win64" ? machineCandidates(path) : QList<QStringList>{path};
        for (const QStringList &candidate : candidates) {
            if (h.hasKey(candidate)) {
                *found = candidate;
                return true;
            }
        }
        return false;
    }

    // Replaces the value of that name, whatever its type. Where the user's
    // hive or its lock is at fault, the error says so in a second line: the
    // key could not be opened or written because of it.
    void store(const hive::Value &v)
    {
        QString why;
        const Outcome o = change(
            [&](hive::Hive &h, const QStringList &key) {
                // The same data again changes nothing: the file is not
                // rewritten, so a full file still takes the writes of a start.
                const std::optional<hive::Value> stored = h.value(key, v.name);
                if (stored && stored->type == v.type && stored->data == v.data)
                    return Change::Keep;
                h.setValue(key, v, QDateTime::currentDateTimeUtc());
                return Change::Write;
            },
            &why);
        if (o != Outcome::Failed)
            return;
        if (!open && root == RootKey::CurrentUser)
            why = hivefile::diagnose(userHivePath());
        throwError("Failed to set data for '%1'", v.name, why);
    }

    std::optional<hive::Value> value(const QString &name) const
    {
        if (!open)
            return std::nullopt;
        const Loaded l = load(file, logical);
        // A key deleted meanwhile has no values either.
        if (l.status != Loaded::Ok)
            return std::nullopt;
        return l.hive.value(physical, name);
    }

    // Failed when there is no current key, the root is read-only, or the file
    // cannot be changed. A key deleted meanwhile is not made again.
    Outcome change(const std::function<Change(hive::Hive &, const QStringList &)> &edit, QString *why = nullptr)
    {
        if (!open || root != RootKey::CurrentUser)
            return Outcome::Failed;
        return hivefile::update(
            file, freshUserHive,
            [&](hive::Hive &h) { return h.hasKey(physical) ? edit(h, physical) : Change::Refuse; }, nullptr,
            why);
    }
};

TRegistry::TRegistry() : d(std::make_unique<Impl>()) {}

TRegistry::~TRegistry() = default;

RootKey TRegistry::rootKey() const
{
    return d->root;
}

void TRegistry::setRootKey(RootKey root)
{
    if (root != d->root)
        closeKey();
    d->root = root;
}

bool TRegistry::openKey(const QString &path, bool create)
{
    const QStringList relative = splitPath(path);
    const bool fromRoot = path.startsWith(u'\\') || !d->open;
    const QStringList logical = fromRoot ? relative : d->logical + relative;
    const QString file = d->root == RootKey::CurrentUser ? userHivePath() : machineHivePath();
    if (file.isEmpty())
        return false;

    const Loaded l = d->load(file, logical);
    if (l.status == Loaded::Broken)
        return false;
    QStringList physical;
    if (!d->locate(l.hive, logical, &physical)) {
        // HKEY_LOCAL_MACHINE is Wine's and only read; an empty path names an
        // existing key and is only opened.
        if (!create || relative.isEmpty() || d->root != RootKey::CurrentUser)
            return false;
        const Outcome made = hivefile::update(file, freshUserHive, [&](hive::Hive &h) {
            if (d->locate(h, logical, &physical))
                return Change::Keep; // another process made it meanwhile
            h.createKey(logical, QDateTime::currentDateTimeUtc());
            physical = logical;
            return Change::Write;
        });
        if (made == Outcome::Failed)
            return false;
    }
    d->open = true;
    d->file = file;
    d->logical = logical;
    d->physical = physical;
    return true;
}

void TRegistry::closeKey()
{
    d->open = false;
    d->file.clear();
    d->logical.clear();
    d->physical.clear();
}

bool TRegistry::hasCurrentKey() const
{
    return d->open;
}

QString TRegistry::currentPath() const
{
    return d->logical.join(u'\\');
}

std::int32_t TRegistry::readInteger(const QString &name) const
{
    const std::optional<hive::Value> v = d->value(name);
    if (!v || v->data.size() > 4)
        throwError("Failed to get data for '%1'", name);
    if (v->type != hive::RegDword)
        throwError("Invalid data type for '%1'", name);
    // A shorter DWORD fills the low bytes, the rest stays zero.
    char bytes[4] = {};
    std::copy(v->data.cbegin(), v->data.cend(), bytes);
    return static_cast<std::int32_t>(qFromLittleEndian<quint32>(bytes));
}

QString TRegistry::readString(const QString &name) const
{
    const std::optional<hive::Value> v = d->value(name);
    if (!v || v->data.isEmpty())
        return QString();
    if (v->type != hive::RegSz && v->type != hive::RegExpandSz)
        throwError("Invalid data type for '%1'", name);
    QString text;
    for (qsizetype i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t unit = qFromLittleEndian<quint16>(v->data.constData() + i);
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

void TRegistry::writeInteger(const QString &name, std::int32_t value)
{
    d->store(hive::dwordValue(name, static_cast<std::uint32_t>(value)));
}

void TRegistry::writeString(const QString &name, const QString &value)
{
    d->store(hive::stringValue(name, value));
}

void TRegistry::getValueNames(QStringList &list) const
{
    list.clear();
    if (!d->open)
        return;
    const Loaded l = d->load(d->file, d->logical);
    if (l.status != Loaded::Ok || !l.hive.hasKey(d->physical))
        return;
    for (const hive::Value &v : l.hive.values(d->physical))
        list << v.name;
}

bool TRegistry::deleteValue(const QString &name)
{
    bool deleted = false;
    const Outcome o = d->change([&](hive::Hive &h, const QStringList &key) {
        deleted = h.deleteValue(key, name, QDateTime::currentDateTimeUtc());
        return deleted ? Change::Write : Change::Keep;
    });
    return deleted && o == Outcome::Written;
}

} // namespace keelstart
