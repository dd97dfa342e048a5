#pragma once

#include <functional>

class QString;
class QWidget;

namespace keelstart {

// The application's error box: modal, error icon, the application title, the
// error's text.
void ShowErrorBox(const QString &text);

// Every event enters the window through here: an error raised by a handler
// ends that handler, its text goes to the application's error box, and the
// program goes on. Nothing may unwind through Qt's own frames.
void Guarded(const std::function<void()> &handler);

} // namespace keelstart
