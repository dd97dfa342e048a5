#pragma once

#include "platform/process/fd.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace keelstart {

// The log of a game's start, so that a player learns afterwards how the start
// went although the launcher has ended: in $XDG_STATE_HOME/keelstart/
// (~/.local/state/keelstart/ when unset or not absolute), the last start in
// letzter-start.log, the four before it in letzter-start.log.1 (the newest)
// to letzter-start.log.4, older ones removed. The launcher writes the start's
// head, Wine's messages up to the hand-over and the outcome; the watch over
// the game (keelstart-watch) appends what Wine and the game print afterwards
// and how the game ended. Nothing here ever stops or delays a start: a log
// that cannot be made or written is left out, without a word.
class StartLog
{
public:
    // What the log's head says of a start.
    struct Head
    {
        QString installation;
        QString folder;
        QString mode; // startModeText(): "Singleplayer", "Multiplayer, Client", ...
        QString program;
        QString argument; // as passed, "(keines)" for none
    };

    // Rotates the logs and begins letzter-start.log with `head`. Invalid (a
    // log that takes nothing) where the folder or the file cannot be made.
    static StartLog begin(const Head &head);
    // Carries on with the log at `path` that begin() made (the watch's part
    // after the hand-over), appending to its end. Invalid where there is no
    // such file to write: it is never made anew here.
    static StartLog append(const QString &path);
    StartLog() = default;
    StartLog(StartLog &&other) noexcept = default;
    StartLog &operator=(StartLog &&other) noexcept = default;
    StartLog(const StartLog &) = delete;
    StartLog &operator=(const StartLog &) = delete;

    bool valid() const { return m_fd.ok(); }
    // The log's file, empty where none is written.
    QString path() const { return m_path; }
    // Appends `text` as it is; errors are ignored.
    void write(const QByteArray &text);
    // Appends "<label>: <value>" and a line end.
    void line(const QString &label, const QString &value);

    // The folder of the logs, and the last start's log in it.
    static QString folder();
    static QString lastLogPath();

private:
    Fd m_fd;
    QString m_path;
};

// How a game's process ended, as the watch reports it: the exit code of the
// game's process and how long the game (with all it started) ran.
struct GameEnd
{
    quint32 exitCode = 0;
    qint64 runMs = 0;
};

// A game that ends within this time after its start did not really run.
constexpr qint64 kEarlyEndMs = 10000;

// Exit codes that a crash leaves (Windows exception codes: an error status
// 0xC... , or a breakpoint 0x80000003), not an ordinary end.
bool isCrashCode(quint32 code);
// The exit code in hex, with its Windows name where known:
// "0xC0000005 (Zugriffsverletzung)", "0x00000003".
QString exitCodeText(quint32 code);
// Whether the end is worth telling the player: early, or a crash.
bool endNeedsNotice(const GameEnd &end);
// The cause of an early end or crash as Wine's and the game's output tells
// it (32-bit OpenGL missing, a DLL not found, a page fault), else empty.
QString causeFromOutput(const QByteArray &output);
// "Anno 1503 hat sich nach 2 s beendet." (or "ist nach 2 s abgestürzt.").
QString endSummary(const GameEnd &end);
// The cause where the output tells one, else the exit code.
QString endCause(const GameEnd &end, const QByteArray &output);
// The summary, then endCause(): the notice's text.
QString endNotice(const GameEnd &end, const QByteArray &output);

// The mode of a start in the log's words, from the game type and the role
// as the window's radio groups hold them (-1: none chosen).
QString startModeText(int gameType, int role);

// What the window says of the last start at its next opening: the last
// log's notice, with the log's path, where that start ended early or
// crashed; nothing otherwise (a normal end, a failed start, no log). The
// notice is the log's last line, as the watch writes it; only the log's end
// is read, so the cost does not grow with the log.
std::optional<QString> lastStartNotice();

// The lines the watch writes at the end, which lastStartNotice() reads.
inline constexpr char kNoticeLabel[] = "Meldung";

} // namespace keelstart
