#pragma once

#include <QString>

namespace keelstart {

// The German lines that go with a start that failed, or that the player is
// told before a start: each names a cause and says what to do. The window
// shows them under the reason line (see StartFailure); the start's log keeps
// them. Values the player set or names on disk appear in „quotes“.

// A value the player set, quoted in a German sentence: „value“.
QString quoted(const QString &value);

// Wine is not installed (no wine on PATH, or spawning it found nothing).
QString adviceNoWine();
// Wine cannot run 32-bit programs: wine32 is missing.
QString adviceNo32Bit();

// $WINE (the value, unquoted) names a path that does not exist, a folder, a
// file that cannot be run, or a name that PATH does not hold.
QString adviceWineNamesNothing(const QString &value);
QString adviceWineNamesFolder(const QString &value);
QString adviceWineNotExecutable(const QString &value);
QString adviceWineNotOnPath(const QString &value);

// $WINEPREFIX (the value, unquoted) is a relative path.
QString adviceRelativePrefix(const QString &value);

// The prefix cannot run the game: a 64-bit game in a 32-bit prefix; a 32-bit
// game in a 64-bit prefix made without its 32-bit half (with the lines on
// wine32 where Wine's 32-bit loader is missing too).
QString advicePrefixIs32Bit(const QString &prefix);
QString advicePrefixWithout32Bit(const QString &prefix, bool no32BitLoader);

// The warning before the start of a 32-bit game that Wine's 32-bit loader
// runs, where the system has no 32-bit OpenGL library.
QString adviceNoOpenGL32();
// The command that installs the 32-bit OpenGL driver on Debian and Ubuntu,
// which that advice and the start's log name.
QString openGL32InstallCommand();

// The game's file (as the installation names it) is damaged or no Windows
// program of this game.
QString adviceDamagedProgram(const QString &programPath);
// A name on the way to the game that Wine cannot show to a Windows program.
QString adviceNameWineCannotShow(const QString &name);
// Keelstart's own start helper is missing, or cannot be read.
QString adviceHelperMissing(const QString &helper);
QString adviceHelperUnreadable(const QString &helper);
// The helper refused a command line longer than Windows takes.
QString adviceCommandLineTooLong();
// Wine (with the helper) ended without an answer: by its wait status, the
// lines on wine32 where `no32Bit`, and Wine's most telling line where there
// is one.
QString adviceWineEnded(int waitStatus, bool no32Bit, const QString &telling);

// The game's folder: none entered for the installation, one that does not
// exist, one that holds the History Edition, one without 1503Startup.exe
// (the folder as the installation names it).
QString adviceNoFolderEntered();
QString adviceFolderMissing(const QString &folder);
QString adviceHistoryEdition();
QString adviceNoGameInFolder(const QString &folder);
// A folder of the game that the player cannot write (its host path); the
// question whether to start anyway ends it.
QString adviceFolderNotWritable(const QString &hostFolder);

} // namespace keelstart
