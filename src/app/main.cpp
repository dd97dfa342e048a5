// The process entry: sets up the application, creates the main window and the
// hidden server-test dialog, and runs the event loop until the window closes
// or the game is started (which ends the process from inside the loop).
// --help and --version are answered first, before Qt looks for a display.

#include "commandline.h"
#include "ui/application.h"
#include "ui/guard.h"
#include "ui/launchform.h"
#include "ui/progbar.h"

#include <QApplication>
#include <memory>

using namespace keelstart;

int main(int argc, char **argv)
{
    if (const CommandLineRequest request = ReadCommandLine(argc, argv); request != CommandLineRequest::Window)
        return AnswerCommandLine(request);
    QApplication app(argc, argv);
    // An error that escapes the start-up (a failed settings write while the
    // window is made, say) is shown in the error box, and the process ends
    // before the window is shown, with status 1: a start-up that failed is no
    // normal end for a script or a desktop that started the launcher.
    int status = 1;
    Guarded([&app, &status] {
        InitApplication(app);
        std::unique_ptr<TMainForm> mainForm(MainForm = new TMainForm);
        std::unique_ptr<TsrvTestForm> testForm(srvTestForm = new TsrvTestForm);
        // Closing the main window ends the application, whatever else is on
        // screen: Qt's own quit on the last window closed would first ask
        // every window to close, and the test dialog refuses.
        QObject::connect(mainForm.get(), &TMainForm::Closed, &app, [] { QCoreApplication::exit(0); });
        mainForm->show();
        app.exec();
        // The dialog goes first: the window it reports to outlives it.
        testForm.reset();
        srvTestForm = nullptr;
        mainForm.reset();
        MainForm = nullptr;
        status = 0;
    });
    return status;
}
