#pragma once

#include <string>

namespace keelstart {

// What the command line asks of the program before any window is made. The
// launcher reads no command line of its own except the two options every GNU
// program answers: --help and --version print a short text to standard
// output and end the program with status 0, with no window and no display
// needed. As with getopt_long, a long option may be abbreviated ("--hel",
// "--v"), the first of the two options decides, and "--" ends the options.
// Every other argument is ignored here; Qt still reads its own (-platform).
enum class CommandLineRequest { Window, Help, Version };

CommandLineRequest ReadCommandLine(int argc, const char *const *argv);

// The texts, in German as the window is, UTF-8, each ending in a line break.
std::string HelpText();
std::string VersionText();

// Prints the text of a Help or Version request to standard output and gives
// the exit status: 0, or 1 with a line on standard error when the text could
// not be written (a full disk, a closed pipe), as GNU programs do.
int AnswerCommandLine(CommandLineRequest request);

} // namespace keelstart
