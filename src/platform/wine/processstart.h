#pragma once

#include "startlog.h"
#include "winesupport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

class QSocketNotifier;
class QTimer;

#include <functional>
#include <vector>
#include <optional>
#include <sys/types.h>

namespace keelstart {

// The game's start-up program in `folder`: the folder, a separator and
// "1503Startup.exe", joined plainly. The separator is "\" for a Windows folder
// (drive letter and colon first) and "/" for any other.
QString programPathFor(const QString &folder);

// Where a path lies on this system. A Windows path (drive letter and colon) is
// found through the Wine prefix ($WINEPREFIX, else ~/.wine): dosdevices/<x>:,
// then each part of the path, matched without regard to case where the exact
// name is missing. Any other path is returned unchanged.
QString hostPath(const QString &path);

// Makes `folder` (through hostPath) the process's current directory.
bool changeDirectory(const QString &folder);

// Why a start failed: the reason line ("No such file or directory", "Exec
// format error", ...), and where a cause can be named (Wine missing, no
// 32-bit support, $WINE or $WINEPREFIX unusable, the start helper missing, a
// folder name Wine cannot show, a command line too long, Wine ending without
// an answer) one or more lines in German that name it and say what to do.
struct StartFailure
{
    QString reason;
    QString advice;
};

// The reason for a Windows error code of process creation, compared by its
// low 16 bits: 1 "Invalid argument", 8 "Not enough memory", 89 "Resource
// temporarily unavailable", any other "Exec format error".
QString reasonForWindowsError(quint32 code);

// The start helper that runs a Windows program of `machine`'s architecture
// inside Wine, when the build made one: by default keelstart-winestart32.exe
// (i386) or keelstart-winestart64.exe (AMD64) beside the running executable
// (the build tree), else in <executable's folder>/../lib/keelstart/ (an
// installed tree: /usr/games/keelstart finds /usr/lib/keelstart/). Looked up
// once. Empty when the build made none, and Windows programs of that
// architecture then go to Wine directly. Tests point them elsewhere.
QString startHelper(WindowsMachine machine);
void setStartHelper(WindowsMachine machine, const QString &path);

// The watch over a game after the hand-over: keelstart-watch beside the
// running executable, else in ../lib/keelstart/, as the start helpers. Tests
// point it elsewhere; empty: none, and what Wine prints after the hand-over
// still reaches standard error, through cat.
QString watchProgram();
void setWatchProgram(const QString &path);

// What a start asks of the hand-over besides the program and its argument.
struct StartOptions
{
    // A Client or Server start: the start helper switches on the game's own
    // network play in its prefix (see winestart.c).
    bool networkGame = false;
    // The start's log, which the start and then the watch write on; none
    // when null or invalid.
    StartLog *log = nullptr;
};

// What the player should know before `programPath` starts, although the
// start goes on: for a 32-bit Windows game that Wine's 32-bit loader will
// run, a missing 32-bit OpenGL library, without which the game ends at once.
std::optional<QString> startWarning(const QString &programPath);

// Starts `programPath` with the argument, if any, in the process's current
// directory. The program path and the argument reach the program unchanged:
//
// - A Linux program gets the argument as one element of its argument vector,
//   byte for byte; no shell. It runs in a session of its own.
// - A Windows program ("MZ") must be a 32-bit or 64-bit Windows program
//   (windowsProgramMachine), else the start fails before anything runs. A
//   prefix that cannot run it (a 64-bit game in a 32-bit prefix, a 32-bit
//   game in a 64-bit prefix without its 32-bit half) fails the start as
//   well. The program is handed to the start helper of its architecture, run
//   through Wine ($WINE, else wine from PATH) in the program's own prefix (see
//   wineTargetFor in wineprefix.h). The helper reads the program's Windows
//   path and the argument, of any length, on its standard input, builds the
//   command line from the short path and the argument, refuses one longer
//   than Windows takes, creates the process inside Wine and answers with one
//   line. Once the game runs, keelstart-watch takes over from the launcher:
//   it passes Wine's and the game's output on to standard error and the
//   start's log, and writes how the game ended, which the helper reports
//   when the game and all it started have ended. Until it has, the start is pending: wait() brings it to its end,
//   and cancel() gives it up. The first start in a new prefix takes ten
//   seconds or more. Wine's messages pass on to standard error.
// - Without a start helper, a Windows program goes to Wine directly, as its
//   Unix path and the argument; Wine then quotes the argument itself.
//
// The environment is inherited, except for the helper's own variables, the
// prefix, and a character type that can carry any file name (for a locale
// whose charset is not UTF-8), which Wine needs to read the game's folder.
class GameStart
{
public:
    // How long a start may be pending before the player is told that Wine
    // is still starting and offered to cancel.
    static constexpr int kStillStartingMs = 3000;

    GameStart(const QString &programPath, const std::optional<QString> &argument,
              const StartOptions &options = {});
    ~GameStart();
    GameStart(const GameStart &) = delete;
    GameStart &operator=(const GameStart &) = delete;

    // True once the outcome is known: started, failed or cancelled.
    bool finished() const { return m_finished; }
    // The outcome: nothing when the program was started or the start was
    // cancelled, else why not.
    const std::optional<StartFailure> &failure() const { return m_failure; }
    // True when cancel() ended the start.
    bool cancelled() const { return m_cancelled; }
    // True while the start is pending after kStillStartingMs.
    bool stillStarting() const;
    // How long the start has been under way.
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    // Gives up a pending start: the helper and everything it started for
    // this start (the processes of its session: Wine, the helper, perhaps
    // the game) are killed and the helper is reaped. A Wine server is never
    // among them, neither one that this start brought up nor one of other
    // programs: it leaves the session it was started from, and ends by itself
    // once its last client is gone. Afterwards the start is finished and
    // cancelled, with no failure. Does nothing once the start is finished.
    void cancel();

    // For a caller with an event loop (the window): the start's pipes and the
    // helper's end arrive as events of this thread's loop, so nothing waits
    // in between and the loop answers everything else at once. `done` is
    // called once, when the start is finished (by its answer, the helper's
    // end, or cancel()); at once if it is finished already.
    void watchEvents(std::function<void()> done);

    // Waits for the helper's answer, or for the helper to end without one,
    // in steps of `stepMs`, calling `meanwhile` after each step that ended
    // without an outcome. Returns at once when the start is finished.
    void wait(const std::function<void()> &meanwhile = {}, int stepMs = 20);

private:
    // One step: waits up to `ms` for progress. Returns finished().
    bool waitStep(int ms);
    // Finishes the start if the helper has ended. Returns finished().
    bool checkHelperEnd();
    void stopEvents();
    void dropNotifier(int fd);
    void begin(const QString &programPath, const std::optional<QString> &argument);
    void handOver();
    void logOutcome();
    void finish(std::optional<StartFailure> failure);
    void sendInput();
    void takeAnswer();
    void takeMessages();
    void takeMessageLine(const QByteArray &line);
    QString tellingMessage();
    static void closeFd(int &fd);

    bool m_finished = false;
    bool m_cancelled = false;
    std::optional<StartFailure> m_failure;
    QElapsedTimer m_clock;
    pid_t m_helper = -1;
    int m_inputFd = -1; // the helper's standard input, until all is written
    QByteArray m_input;
    qsizetype m_inputSent = 0;
    int m_answerFd = -1;
    bool m_answerClosed = false;
    QByteArray m_answer;
    int m_errorFd = -1; // Wine's standard error
    QByteArray m_messages; // the line Wine is writing
    QByteArray m_telling;  // Wine's most telling line so far
    int m_tellingWeight = 0;
    bool m_saw32BitSign = false; // Wine said it cannot run 32-bit programs
    WindowsMachine m_machine = WindowsMachine::Invalid;
    QByteArray m_wine;
    StartOptions m_options;
    std::vector<QSocketNotifier *> m_notifiers;
    QTimer *m_reapTimer = nullptr;
    int m_pidFd = -1;
    std::function<void()> m_done;
};

// Starts the program and waits for the outcome without handling any events:
// nothing when it was started, else why not. For callers without a window.
std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument,
                                         const StartOptions &options = {});

} // namespace keelstart
