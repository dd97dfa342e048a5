#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace keelstart {

// The start helper's wire format (winestart/wire.h describes it) on the
// launcher's side: the input the helper reads, and the lines it answers with.

// What the helper is asked to start.
struct HelperInput
{
    QString program; // the program's Windows path
    std::optional<QString> argument;
    quint32 flags = 0; // KEELSTART_WIRE_FLAG_...
};

// The input as the helper reads it. A text longer than a 32-bit count can
// name does not arise: a command line ends at 32,767 characters long before.
QByteArray encodeHelperInput(const HelperInput &input);
// The input back, or nothing for bytes of another form (too short, counts
// that do not match the length).
std::optional<HelperInput> decodeHelperInput(const QByteArray &bytes);

// One line of the helper's answer, without its line end; blanks around it do
// not count.
struct HelperAnswer
{
    enum Kind {
        Other,   // no line of the format (a notice Wine printed where it should not)
        Command, // "command <text>": the command line, in `text`
        Started, // "started"
        Error,   // "error <code>": the Windows error code, in `code`
        Ended,   // "ended <code> <ms>": the game's exit code in `code`, its run in `ms`
    };
    Kind kind = Other;
    QString text;
    quint32 code = 0;
    qint64 ms = 0;
};
HelperAnswer parseHelperAnswer(const QByteArray &line);

} // namespace keelstart
