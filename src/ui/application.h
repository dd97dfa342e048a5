#pragma once

#include <QFont>
#include <QIcon>

class QApplication;

namespace keelstart {

// Sets up the application object: its title "Keelstart" (the title of every
// message box), its icon, and what assistive tools are told of its controls.
void InitApplication(QApplication &app);

// Loads Qt's German translation (Debian: qt6-translations-l10n) for Qt's own
// texts, once; without it they stay English. Part of InitApplication.
void InstallQtTranslation(QApplication &app);

// The font of the launcher's windows. The windows were laid out for an 8
// point sans serif of 11-pixel height; this one keeps every caption whole in
// its box.
QFont WindowFont();

// The application icon, 50 x 45 pixels in 24-bit colour, from the program's
// resources.
QIcon ApplicationIcon();

// Ends the launcher once the game runs: the process exits with `code` through
// its normal exit (the runtime's exit routines run). Tests that start the
// window in their own process put another ending in place, so that a start
// that should have failed fails the test instead of ending it; it then
// returns to the caller.
using ProcessEnd = void (*)(int code);
void EndProcess(int code);
// Puts `end` in place (nullptr: the normal exit) and returns the one before.
ProcessEnd SetProcessEnd(ProcessEnd end);

} // namespace keelstart
