// Puts one window up and ends once it is on screen: with "form", the
// launcher's main window as its entry point makes it (with the hidden test
// dialog); with "dialog", an empty QDialog of the same size at the same
// place, its peer. scripts/bench-window runs each under /usr/bin/time.
//
// "On screen" is the first expose event of the mapped window, after which Qt
// has painted it; the program then leaves its event loop at once. With a
// second argument "stay" it stays up instead, for the idle measurement.

#include "ui/application.h"
#include "ui/launchform.h"
#include "ui/progbar.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

class ExposeWatch : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed())
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const bool form = argc > 1 && std::strcmp(argv[1], "form") == 0;
    const bool dialog = argc > 1 && std::strcmp(argv[1], "dialog") == 0;
    const bool stay = argc > 2 && std::strcmp(argv[2], "stay") == 0;
    if (!form && !dialog) {
        std::fprintf(stderr, "usage: %s form|dialog [stay]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    std::unique_ptr<QDialog> window;
    std::unique_ptr<keelstart::TsrvTestForm> testForm;
    if (form) {
        keelstart::InitApplication(app);
        window.reset(keelstart::MainForm = new keelstart::TMainForm);
        testForm.reset(keelstart::srvTestForm = new keelstart::TsrvTestForm);
    } else {
        window = std::make_unique<QDialog>();
        window->setFixedSize(391, 407 + 45);
        window->move(325, 204);
    }
    ExposeWatch watch;
    window->winId(); // makes the platform window, so its events can be watched
    if (!stay)
        window->windowHandle()->installEventFilter(&watch);
    window->show();
    return app.exec();
}
