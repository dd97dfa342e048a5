#include "commandline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace keelstart {

namespace {

// An argument names the option when it is the option or an abbreviation of
// it of at least one letter: "--" alone ends the options instead.
bool Names(std::string_view argument, std::string_view option)
{
    return argument.size() > 2 && argument.size() <= option.size() && option.substr(0, argument.size()) == argument;
}

} // namespace

CommandLineRequest ReadCommandLine(int argc, const char *const *argv)
{
    for (int i = 1; i < argc && argv[i]; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--")
            break;
        if (Names(argument, "--help"))
            return CommandLineRequest::Help;
        if (Names(argument, "--version"))
            return CommandLineRequest::Version;
    }
    return CommandLineRequest::Window;
}

std::string HelpText()
{
    return "Aufruf: keelstart [OPTION]\n"
           "Startet das Strategiespiel Anno 1503 unter Wine: allein, als Client eines\n"
           "Spielservers oder als Server. Alles Weitere geschieht im Fenster.\n"
           "\n"
           "      --help     diese Hilfe anzeigen und beenden\n"
           "      --version  Versionsinformation anzeigen und beenden\n"
           "\n"
           "Andere Argumente werden nicht beachtet (außer Qts eigenen wie -platform).\n"
           "\n"
           "Umgebungsvariablen:\n"
           "  WINEPREFIX  das Wine-Präfix des Spiels (ohne: ~/.wine)\n"
           "  WINE        das Wine-Programm (ohne: wine aus PATH)\n"
           "\n"
           "Mehr in „man keelstart“ und auf <" KEELSTART_HOMEPAGE ">.\n";
}

std::string VersionText()
{
    return "keelstart (Keelstart) " KEELSTART_VERSION "\n"
           "Copyright (C) 2026 Wendmoor\n"
           "Lizenz GPLv3+: GNU GPL Version 3 oder neuer <https://gnu.org/licenses/gpl.html>.\n"
           "Dies ist freie Software: Sie dürfen sie verändern und weitergeben.\n"
           "Es gibt KEINE GARANTIE, soweit gesetzlich zulässig.\n";
}

int AnswerCommandLine(CommandLineRequest request)
{
    const std::string text = request == CommandLineRequest::Help ? HelpText() : VersionText();
    // A write error may show only when the buffer is flushed, so the stream
    // is flushed and checked before the status is given.
    errno = 0;
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "keelstart: Schreibfehler: %s\n", error ? std::strerror(error) : "Ausgabe");
        return 1;
    }
    return 0;
}

} // namespace keelstart
