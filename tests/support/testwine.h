#pragma once

// What the tests with real Wine (keelstart_wine_test()) share: the tests'
// Wine folder, which the CTest fixture "wineprefix" fills
// (support/wineprefix.sh), whether this Wine runs 32-bit programs, and the
// environment a start under the tests' Wine gets.

#ifndef KEELSTART_TEST_WINE_DIR
#error "testwine.h is for tests made with keelstart_wine_test()"
#endif

#include "gamestandin.h"

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace keelstart::test {

inline const QString TestWineDir = QStringLiteral(KEELSTART_TEST_WINE_DIR);
// The fixture's 64-bit prefix, in which the tests start their games.
inline const QString TestWinePrefix = TestWineDir + QStringLiteral("/prefix");

// Why this Wine runs no 32-bit program, or none where it does. The fixture
// found out as it made its 32-bit prefix: made, or prefix32.none, which says
// why not.
inline std::optional<QString> no32BitWine()
{
    if (QFile::exists(TestWineDir + QStringLiteral("/prefix32/system.reg")))
        return std::nullopt;
    const QString why = QString::fromUtf8(readAll(TestWineDir + QStringLiteral("/prefix32.none"))).simplified();
    return why.isEmpty() ? QStringLiteral("the wineprefix fixture made no 32-bit prefix and left no prefix32.none")
                         : why;
}

// Wine kept quiet: no debug lines, no Mono or Gecko prompts, no menu entries
// on the desktop.
inline const QByteArray QuietWineDebug = "-all";
inline const QByteArray QuietWineDlls = "mscoree,mshtml=;winemenubuilder.exe=d";

// The environment of a program that starts games under the tests' Wine: the
// fixture's prefix, Wine quiet, and no WINE that names another Wine.
inline void setTestWine(QProcessEnvironment &env)
{
    env.insert(QStringLiteral("WINEPREFIX"), TestWinePrefix);
    env.insert(QStringLiteral("WINEDEBUG"), QString::fromLatin1(QuietWineDebug));
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QString::fromLatin1(QuietWineDlls));
    env.remove(QStringLiteral("WINE"));
}

// This process starts Windows programs with the real start helpers, under a
// quiet Wine that no WINE points elsewhere; HOME and WINEPREFIX stay as they
// are.
inline void quietTestWine()
{
    qputenv("WINEDEBUG", QuietWineDebug);
    qputenv("WINEDLLOVERRIDES", QuietWineDlls);
    qunsetenv("WINE");
    StartHelpers{QStringLiteral(KEELSTART_WINESTART32), QStringLiteral(KEELSTART_WINESTART64)}.apply();
}

// As quietTestWine(), in the fixture's prefix, with Wine's home in the tests'
// Wine folder too, so that nothing outside the build tree is touched.
inline void useTestWine()
{
    qputenv("HOME", QFile::encodeName(TestWineDir + QStringLiteral("/home")));
    qputenv("WINEPREFIX", QFile::encodeName(TestWinePrefix));
    quietTestWine();
}

} // namespace keelstart::test
