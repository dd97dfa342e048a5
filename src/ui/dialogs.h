#pragma once

#include <QMessageBox>
#include <QString>

#include <memory>

// The modal boxes of the launcher. Each runs a nested event loop: timers,
// page and datagram events go on while it is open; the action updates pause.
namespace keelstart {

// "Keelstart": the title of every plain message box and of the error box.
QString ApplicationTitle();

// Every message box of the launcher, made here: `icon`, `title`, the text
// made breakable (see BreakableText) and `buttons`, over the active window.
// When shown it keeps to its screen: where the wrapped text makes it taller
// than the screen, its text gets the screen's width. The caller sets what
// else the box needs and runs it.
std::unique_ptr<QMessageBox> MakeMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                                            QMessageBox::StandardButtons buttons);

// The plain message box: one OK button, no icon, the application title.
void ShowMessage(const QString &text);

// `text` with a zero-width space put into every run of more than
// MaxUnbrokenRun characters that has no place to break a line (a version or
// name of a server without blanks), so that a box can wrap it. Text with such
// places only is returned as it is.
QString BreakableText(const QString &text);
inline constexpr int MaxUnbrokenRun = 40;

// The confirmation box titled "Confirm" with OK and Cancel; true for OK.
// Escape and the close box answer Cancel.
bool MessageDlgConfirm(const QString &text);

// The one-line name query: `value` is the start text and, after OK, the text
// typed (at most 255 characters). False when cancelled.
bool InputQuery(const QString &title, const QString &prompt, QString &value);

// The folder picker, opened in `startFolder`, with the instruction as its
// title and above its folders; hidden folders are shown. The chosen folder,
// or empty text when cancelled.
QString SelectDirectory(const QString &instruction, const QString &startFolder);

inline constexpr int MaxNameLength = 255;

} // namespace keelstart

#include <Qt>

namespace keelstart {

// The application-wide mouse cursor, one setting shared by every operation:
// setting the default shape removes any override.
void SetScreenCursor(Qt::CursorShape shape);
Qt::CursorShape ScreenCursor();

} // namespace keelstart
