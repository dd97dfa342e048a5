// Starts a program as the launcher does and prints the outcome, for tests
// that start it where the test itself cannot be: in a mount namespace that
// hides a part of the system (Wine's 32-bit half, the 32-bit OpenGL library).
//   startprobe start <helper32> <helper64> <program> [argument]
//     prints "started", or "failed", the reason and the further lines;
//     exit code 0 either way, 2 on wrong use
//   startprobe warning <program>
//     prints what would be said before the start, or nothing
//   startprobe unwritable <folder>
//     prints the warning for a game folder the player cannot write, or nothing
#include "platform/wine/gamefolder.h"
#include "platform/wine/gamestart.h"
#include "platform/wine/starthelpers.h"
#include "platform/wine/winesupport.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    using keelstart::WindowsMachine;
    if (args.size() == 3 && args.at(1) == u"warning") {
        const std::optional<QString> warning = keelstart::startWarning(args.at(2));
        if (warning)
            std::puts(warning->toUtf8().constData());
        return 0;
    }
    if (args.size() == 3 && args.at(1) == u"unwritable") {
        const std::optional<QString> warning = keelstart::unwritableGameFolder(args.at(2));
        if (warning)
            std::puts(warning->toUtf8().constData());
        return 0;
    }
    if (args.size() < 5 || args.size() > 6 || args.at(1) != u"start")
        return 2;
    keelstart::setStartHelper(WindowsMachine::I386, args.at(2));
    keelstart::setStartHelper(WindowsMachine::Amd64, args.at(3));
    std::optional<QString> argument;
    if (args.size() == 6)
        argument = args.at(5);
    const std::optional<keelstart::StartFailure> failure = keelstart::startProgram(args.at(4), argument);
    if (!failure) {
        std::puts("started");
        return 0;
    }
    std::printf("failed\n%s\n%s\n", failure->reason.toUtf8().constData(), failure->advice.toUtf8().constData());
    return 0;
}
