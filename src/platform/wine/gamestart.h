#pragma once

#include "platform/process/fd.h"
#include "startfailure.h"
#include "startlog.h"
#include "winemessages.h"
#include "winesupport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

class QSocketNotifier;
class QTimer;

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace keelstart {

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

// Starts `programPath` with the argument, if any, in the process's current
// directory. The program path and the argument reach the program unchanged:
//
// - A Linux program gets the argument as one element of its argument vector,
//   byte for byte; no shell. It runs in a session of its own (see spawn()).
// - A Windows program ("MZ") must be a 32-bit or 64-bit Windows program
//   (windowsProgramMachine), else the start fails before anything runs. A
//   prefix that cannot run it (a 64-bit game in a 32-bit prefix, a 32-bit
//   game in a 64-bit prefix without its 32-bit half) fails the start as
//   well. The program is handed to the start helper of its architecture
//   (startHelper), run through Wine (findWine) in the program's own prefix
//   (see wineTargetFor in pathmapping.h). The helper reads the program's
//   Windows path and the argument, of any length, on its standard input,
//   builds the command line from the short path and the argument, refuses one
//   longer than Windows takes, creates the process inside Wine and answers
//   with one line (helperwire.h). Once the game runs, keelstart-watch takes
//   over from the launcher: it passes Wine's and the game's output on to
//   standard error and the start's log, and writes how the game ended, which
//   the helper reports when the game and all it started have ended. Until it
//   has, the start is pending: wait() brings it to its end, and cancel()
//   gives it up. The first start in a new prefix takes ten seconds or more.
//   Wine's messages pass on to standard error.
// - Without a start helper, a Windows program goes to Wine directly, as its
//   Unix path and the argument; Wine then quotes the argument itself.
//
// The environment is inherited, except for the helper's own variables, the
// prefix, and a character type that can carry any file name (for a locale
// whose charset is not UTF-8), which Wine needs to read the game's folder
// (wineEnvironment).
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
    // Stops watching `fd` and closes it.
    void closeWatched(Fd &fd);

    bool m_finished = false;
    bool m_cancelled = false;
    std::optional<StartFailure> m_failure;
    QElapsedTimer m_clock;
    pid_t m_helper = -1;
    Fd m_input; // the helper's standard input, until all is written
    QByteArray m_inputBytes;
    qsizetype m_inputSent = 0;
    Fd m_answer; // the helper's answer, its descriptor 3
    bool m_answerClosed = false;
    QByteArray m_answerText; // what came of the answer and was not taken yet
    Fd m_messagesFd; // Wine's standard output and standard error
    WineMessages m_messages;
    WindowsMachine m_machine = WindowsMachine::Invalid;
    QByteArray m_wine;
    StartOptions m_options;
    std::vector<QSocketNotifier *> m_notifiers;
    QTimer *m_reapTimer = nullptr;
    Fd m_helperEnd; // readable once the helper has ended, where the system gives one
    std::function<void()> m_done;
};

// Starts the program and waits for the outcome without handling any events:
// nothing when it was started, else why not. For callers without a window.
std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument,
                                         const StartOptions &options = {});

} // namespace keelstart
