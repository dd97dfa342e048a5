/*
 * Settles which Wine binary a start runs and which environment it gets. findWine() returns either
 * a path or a failure with its advice, never both. wineEnvironment() copies this process's
 * environment without the names that are replaced or retired, then appends the new entries;
 * localeForWine() supplies the locale part of both lists. The process's own variables stay
 * untouched.
 */
#include "winelookup.h"

#include "advice.h"
#include "platform/process/spawn.h"

#include <QFile>

#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace keelstart {

namespace {

// The variable's value, when set and not empty, else nothing.
std::optional<QByteArray> nonEmpty(const char *name)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? std::nullopt : std::optional<QByteArray>(value);
}

// Whether the locale `name` exists and its character set is UTF-8.
bool isUtf8Locale(const QByteArray &name)
{
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, name.constData(), locale_t(0));
    if (locale == locale_t(0))
        return false;
    // Copied into a QByteArray first, because the returned text belongs to the locale that is
    // freed next.
    const QByteArray codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset == "UTF-8";
}

// The changes to Wine's environment for its character type (see
// wineEnvironment()), as names to drop and entries to put.
struct LocaleChange
{
    std::vector<QByteArray> drop;
    std::vector<QByteArray> put;
};

LocaleChange localeForWine()
{
    LocaleChange change;
    const std::optional<QByteArray> all = nonEmpty("LC_ALL");
    // The usual order of precedence, with an empty variable counting as unset: an empty LC_ALL and
    // LC_CTYPE with LANG=de_DE give "de_DE".
    const QByteArray ctype = all ? *all : nonEmpty("LC_CTYPE").value_or(nonEmpty("LANG").value_or("C"));
    if (isUtf8Locale(ctype))
        return change;

    QByteArray language = ctype;
    // Cuts charset and modifier: "de_DE.ISO-8859-1" loses its tail at the dot, "de_DE@euro" at the
    // second pass.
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
    // LC_ALL=de_DE@euro thus ends as LANG=de_DE@euro and LC_CTYPE=de_DE.UTF-8, if that locale
    // exists. The old LC_CTYPE has to go, or the list would hold two entries of that name.
    change.drop.push_back("LC_CTYPE");
    change.put.push_back("LC_CTYPE=" + utf8);
    return change;
}

} // namespace

WineLookup findWine()
{
    const QByteArray wine = qgetenv("WINE");
    const QString shown = QFile::decodeName(wine);
    if (wine.contains('/')) {
        struct stat st;
        if (::stat(wine.constData(), &st) != 0)
            return {{}, StartFailure{kNoWine, adviceWineNamesNothing(shown)}};
        // Tested before the execute permission, since a folder usually has that bit too and would
        // pass as a program.
        if (S_ISDIR(st.st_mode))
            return {{}, StartFailure{kExecFormat, adviceWineNamesFolder(shown)}};
        if (::access(wine.constData(), X_OK) != 0)
            return {{}, StartFailure{kExecFormat, adviceWineNotExecutable(shown)}};
        return {wine, std::nullopt};
    }
    // An empty $WINE counts as unset here, and again below where the advice is chosen.
    const QByteArray name = wine.isEmpty() ? QByteArray("wine") : wine;

    const QByteArray found = findInPath(name);
    if (!found.isEmpty())
        return {found, std::nullopt};
    if (wine.isEmpty())
        return {{}, StartFailure{kNoWine, adviceNoWine()}};
    return {{}, StartFailure{kNoWine, adviceWineNotOnPath(shown)}};
}

std::vector<QByteArray> wineEnvironment(const QString &prefix)
{
    const LocaleChange locale = localeForWine();
    std::vector<QByteArray> entries;
    std::vector<QByteArray> drop{"KEELSTART_PROGRAM", "KEELSTART_ARGUMENT"};
    drop.insert(drop.end(), locale.drop.begin(), locale.drop.end());
    // With an empty prefix the inherited WINEPREFIX, if there is one, passes through unchanged.
    if (!prefix.isEmpty())
        drop.push_back("WINEPREFIX");
    for (char **e = environ; *e; ++e) {
        bool dropped = false;
        for (const QByteArray &name : drop)
            dropped = dropped || isEntryOf(*e, name.constData());
        if (!dropped)
            entries.emplace_back(*e);
    }
    if (!prefix.isEmpty())
        entries.push_back("WINEPREFIX=" + QFile::encodeName(prefix));
    entries.insert(entries.end(), locale.put.begin(), locale.put.end());
    return entries;
}

} // namespace keelstart
