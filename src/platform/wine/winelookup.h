#pragma once

#include "startfailure.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace keelstart {

// Wine, or why it cannot be used.
struct WineLookup
{
    QByteArray path;
    std::optional<StartFailure> failure;
};

// Wine as its own tools find it: $WINE, a path or a name to look up, else
// "wine", looked up in PATH (or the system's default path where PATH is
// unset). The search skips empty and relative PATH entries: the current
// directory is the game's folder by now, and nothing there should pass for
// Wine. Only an executable regular file counts. Where $WINE names something
// unusable, the failure's advice names the value, since Wine itself may well
// be installed.
WineLookup findWine();

// The environment Wine and the start helper run in: this process's, with
// `prefix` as WINEPREFIX where it is not empty (the prefix the game belongs
// in, where that is not $WINEPREFIX's), and without the variables an older
// hand-over used (KEELSTART_PROGRAM, KEELSTART_ARGUMENT). As "NAME=value"
// entries.
//
// Wine reads Unix file names and its own arguments in the character set of
// LC_CTYPE, while the launcher (like Qt) takes file names as UTF-8. Where the
// two differ (the C locale, a Latin-1 locale) Wine cannot find a folder named
// with an "Ü". Wine then gets the same language in UTF-8 (else C.UTF-8) for
// LC_CTYPE; every other category stays as it was, also where LC_ALL set them
// all (LC_ALL's value becomes LANG, and the single categories it hid go).
// Nothing changes where LC_CTYPE is UTF-8 already, or where the system has
// no UTF-8 locale to offer.
std::vector<QByteArray> wineEnvironment(const QString &prefix);

} // namespace keelstart
