#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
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
// format error", ...), and where the cause is Wine's own (Wine missing, no
// 32-bit support) a line in the user's language saying what to install.
struct StartFailure
{
    QString reason;
    QString advice;
};

// The reason for a Windows error code of process creation, compared by its
// low 16 bits: 1 "Invalid argument", 8 "Not enough memory", 89 "Resource
// temporarily unavailable", any other "Exec format error".
QString reasonForWindowsError(quint32 code);

// The start helper that runs a Windows program inside Wine, when the build
// made one: by default keelstart-winestart.exe beside the running executable
// (the build tree), else in <executable's folder>/../lib/keelstart/ (an
// installed tree: /usr/games/keelstart finds /usr/lib/keelstart/). Looked up
// once. Empty when the build made none, and Windows programs then go to Wine
// directly. Tests point it elsewhere.
QString startHelper();
void setStartHelper(const QString &path);

// Starts `programPath` with the argument, if any, in the process's current
// directory. The program path and the argument reach the program unchanged:
//
// - A Linux program gets the argument as one element of its argument vector,
//   byte for byte; no shell. It runs in a session of its own.
// - A Windows program ("MZ") is handed to the start helper, run through Wine
//   ($WINE, else wine from PATH) in the program's own prefix (see
//   wineTargetFor in wineprefix.h). The helper builds the command line from
//   the short path and the argument, creates the process inside Wine and
//   answers with one line. Until it has, the start is pending: wait() brings
//   it to its end. The first start in a new prefix takes ten seconds or more.
// - Without a start helper, a Windows program goes to Wine directly, as its
//   Unix path and the argument; Wine then quotes the argument itself.
//
// The environment is inherited, except for the helper's own variables, the
// prefix, and a character type that can carry any file name (for a locale
// whose charset is not UTF-8), which Wine needs to read the game's folder.
class GameStart
{
public:
    GameStart(const QString &programPath, const std::optional<QString> &argument);
    ~GameStart();
    GameStart(const GameStart &) = delete;
    GameStart &operator=(const GameStart &) = delete;

    // True once the outcome is known.
    bool finished() const { return m_finished; }
    // The outcome: nothing when the program was started, else why not.
    const std::optional<StartFailure> &failure() const { return m_failure; }

    // Waits for the helper's answer, or for the helper to end without one,
    // in steps of `stepMs`, calling `meanwhile` after each step that ended
    // without an outcome. Returns at once when the start is finished.
    void wait(const std::function<void()> &meanwhile = {}, int stepMs = 20);

private:
    // One step: waits up to `ms` for progress. Returns finished().
    bool waitStep(int ms);
    void begin(const QString &programPath, const std::optional<QString> &argument);
    void finish(std::optional<StartFailure> failure);
    void takeAnswer();

    bool m_finished = false;
    std::optional<StartFailure> m_failure;
    int m_answerFd = -1;
    pid_t m_helper = -1;
    bool m_answerClosed = false;
    QByteArray m_answer;
    bool m_program32Bit = false;
};

// Starts the program and waits for the outcome without handling any events:
// nothing when it was started, else why not. For callers without a window.
std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument);

} // namespace keelstart
