#include "gamestart.h"

#include "advice.h"
#include "gamefolder.h"
#include "helperwire.h"
#include "pathmapping.h"
#include "platform/process/pipe.h"
#include "platform/process/spawn.h"
#include "platform/wine/winestart/wire.h"
#include "starthelpers.h"
#include "winelookup.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace keelstart {

namespace {

// $WINEPREFIX set to a relative path: Wine refuses it, and no C: drive can be
// found through it.
bool relativeWinePrefix()
{
    const QString prefix = qEnvironmentVariable("WINEPREFIX");
    return !prefix.isEmpty() && !QDir::isAbsolutePath(prefix);
}

QString relativePrefixCause()
{
    return adviceRelativePrefix(qEnvironmentVariable("WINEPREFIX"));
}

// Why `prefix` cannot run a program for `machine`, where its files tell: a
// 64-bit program in a 32-bit prefix, or a 32-bit program in a 64-bit prefix
// made without its 32-bit half. A prefix Wine has yet to make passes.
std::optional<StartFailure> prefixUnfitFor(WindowsMachine machine, const QString &prefix, const QByteArray &wine)
{
    const PrefixArch arch = prefixArch(prefix);
    if (machine == WindowsMachine::Amd64 && arch == PrefixArch::Win32)
        return StartFailure{kExecFormat, advicePrefixIs32Bit(prefix)};
    if (machine == WindowsMachine::I386 && arch == PrefixArch::Win64 && !prefixHas32BitPart(prefix))
        return StartFailure{kExecFormat, advicePrefixWithout32Bit(prefix, !has32BitWineLoader(wine))};
    return std::nullopt;
}

} // namespace

GameStart::GameStart(const QString &programPath, const std::optional<QString> &argument,
                     const StartOptions &options)
    : m_options(options)
{
    if (m_options.log && !m_options.log->valid())
        m_options.log = nullptr;
    m_clock.start();
    try {
        begin(programPath, argument);
    } catch (const std::bad_alloc &) {
        finish(StartFailure{kNotEnoughMemory, QString()});
    }
}

GameStart::~GameStart()
{
    m_done = nullptr;
    stopEvents();
    m_answer.reset();
    m_input.reset();
    m_messagesFd.reset();
    // A helper still at work is left to finish on its own; one that has ended
    // is reaped so that no zombie stays behind.
    if (m_helper > 0)
        reapIfEnded(m_helper);
}

bool GameStart::stillStarting() const
{
    return !m_finished && m_clock.hasExpired(kStillStartingMs);
}

void GameStart::finish(std::optional<StartFailure> failure)
{
    m_finished = true;
    m_failure = std::move(failure);
    stopEvents();
    m_input.reset();
    logOutcome();
    if (m_messagesFd.ok() && !m_failure && !m_cancelled)
        handOver();
    m_answer.reset();
    m_messagesFd.reset();
    if (m_done) {
        const std::function<void()> done = std::move(m_done);
        m_done = nullptr;
        done();
    }
}

void GameStart::logOutcome()
{
    StartLog *log = m_options.log;
    if (!log)
        return;
    if (m_cancelled) {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("Start abgebrochen"));
    } else if (m_failure) {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("Start fehlgeschlagen: ") + m_failure->reason);
        if (!m_failure->advice.isEmpty())
            log->write((m_failure->advice + u'\n').toUtf8());
    } else {
        log->line(QStringLiteral("Ergebnis"), QStringLiteral("gestartet"));
    }
}

void GameStart::cancel()
{
    if (m_finished)
        return;
    if (m_helper > 0) {
        endSession(m_helper);
        m_helper = -1;
    }
    m_cancelled = true;
    finish(std::nullopt);
}

// Wine's messages and the game's output go through the launcher's pipe, and
// the helper reports the game's end on the answer pipe. Once the game runs,
// the watch, a process of its own, carries on with both for as long as the
// game runs, since the launcher ends now: Wine's and the game's output to the
// launcher's standard error and the start's log, and the end to the log (and
// a notice, where the game ended early or crashed). It gets nothing else of
// the launcher's: every other descriptor is closed on exec.
void GameStart::handOver()
{
    // The pipes' ends were non-blocking for the launcher's own reads; the
    // flag belongs to the open pipe, which the watch shares. The launcher
    // reads no more from them.
    for (const Fd *fd : {&m_messagesFd, &m_answer}) {
        if (fd->ok())
            setNonBlocking(fd->get(), false);
    }
    const QByteArray watch = QFile::encodeName(watchProgram());
    if (!watch.isEmpty() && m_answer.ok() && isExecutableFile(watch)) {
        // The answer's rest that the launcher read past "started" (a game that
        // ended at once may have been reported already).
        const std::vector<QByteArray> args{
            watch, m_options.log ? QFile::encodeName(m_options.log->path()) : QByteArray(), m_answerText};
        if (spawn(watch, args, environ,
                  StandardFds{m_messagesFd.get(), STDERR_FILENO, STDERR_FILENO, m_answer.get()}) == 0)
            return;
    }
    const QByteArray cat("/bin/cat");
    const std::vector<QByteArray> args{cat};
    spawn(cat, args, environ, StandardFds{m_messagesFd.get(), STDERR_FILENO, STDERR_FILENO});
}

void GameStart::begin(const QString &programPath, const std::optional<QString> &argument)
{
    const QByteArray program = QFile::encodeName(hostPath(programPath));

    // Like the attribute test on Windows: a folder of that name passes too.
    struct stat st;
    if (::stat(program.constData(), &st) != 0) {
        if (isWindowsPath(programPath) && relativeWinePrefix())
            return finish(StartFailure{kNoSuchFile, relativePrefixCause()});
        // The folder as the installation names it, without the file part.
        const QString folder = programPath.left(programPath.size() - qsizetype(std::strlen("/1503Startup.exe")));
        return finish(StartFailure{kNoSuchFile, missingGameCause(folder, hostPath(folder))});
    }

    if (!beginsWithMZ(program)) {
        // One element, byte for byte; no shell sees it, so nothing is quoted.
        std::vector<QByteArray> args{program};
        if (argument)
            args.push_back(argument->toUtf8());
        const int error = spawn(program, args, environ);
        // Gone since the test above, or a script whose interpreter is missing:
        // the latter is a file that cannot be run.
        if (error == ENOENT && ::stat(program.constData(), &st) != 0)
            return finish(StartFailure{kNoSuchFile, QString()});
        return finish(failureForErrno(error));
    }

    // A damaged file or one of another kind (a DOS or 16-bit program, another
    // processor) would be taken by Wine's DOS and 16-bit support, or fail
    // after the launcher had ended: nothing is started.
    m_machine = windowsProgramMachine(program);
    if (m_machine == WindowsMachine::Invalid)
        return finish(StartFailure{kExecFormat, adviceDamagedProgram(programPath)});

    // Every name on the way must have a Windows form, or Wine cannot hand the
    // program its own path.
    const WineTarget target = wineTargetFor(programPath);
    for (const QString &name : target.names) {
        if (!wineCanShow(name))
            return finish(StartFailure{kExecFormat, adviceNameWineCannotShow(name)});
    }
    // The prefix is $WINEPREFIX unless the folder lies in a prefix of its own.
    if (target.prefix.isEmpty() && relativeWinePrefix())
        return finish(StartFailure{kExecFormat, relativePrefixCause()});

    const WineLookup wine = findWine();
    if (wine.failure)
        return finish(*wine.failure);
    m_wine = wine.path;

    // What the prefix cannot run is said before anything starts there.
    const QString prefix = target.prefix.isEmpty() ? winePrefix() : target.prefix;
    if (const std::optional<StartFailure> unfit = prefixUnfitFor(m_machine, prefix, wine.path))
        return finish(*unfit);

    const QString helper = startHelper(m_machine);
    if (m_options.log) {
        m_options.log->line(QStringLiteral("Wine"), QFile::decodeName(wine.path));
        m_options.log->line(QStringLiteral("Pr\u00e4fix"), prefix);
        m_options.log->line(QStringLiteral("Starthelfer"), helper.isEmpty() ? QStringLiteral("(keiner)") : helper);
    }
    if (helper.isEmpty()) {
        // Wine takes the Unix path and makes the Windows one itself; the
        // program's current directory is Wine's, that is ours.
        std::vector<QByteArray> args{wine.path, program};
        if (argument)
            args.push_back(argument->toUtf8());
        const int error = spawn(wine.path, args, environ);
        if (error == ENOENT)
            return finish(StartFailure{kNoWine, adviceNoWine()});
        return finish(failureForErrno(error));
    }

    // The helper is a file Wine reads: missing or unreadable, Keelstart's own
    // installation is at fault, not the game's.
    const QByteArray helperFile = QFile::encodeName(helper);
    {
        const Fd helperFd(::open(helperFile.constData(), O_RDONLY | O_CLOEXEC));
        const int helperError = errno;
        const bool helperIsFile = helperFd.ok() && ::fstat(helperFd.get(), &st) == 0 && S_ISREG(st.st_mode);
        if (!helperIsFile) {
            const bool missing = !helperFd.ok() && (helperError == ENOENT || helperError == ENOTDIR);
            return finish(StartFailure{missing ? kNoSuchFile : kExecFormat,
                                       missing ? adviceHelperMissing(helper) : adviceHelperUnreadable(helper)});
        }
    }

    // The helper's environment: ours, with the prefix the program belongs in
    // and a character type in which Wine can read any folder.
    const Environment env(wineEnvironment(target.prefix));

    // Three pipes: the program and the argument in; the answer out, on
    // descriptor 3, which no message of Wine's reaches; and Wine's messages
    // on standard output and standard error, whose most telling line says
    // why Wine ended without an answer. The helper's ends are closed here
    // once it has them, on every way out.
    Fd inputRead, answerWrite, messagesWrite;
    if (!makePipe(&inputRead, &m_input) || !makePipe(&m_answer, &answerWrite)
        || !makePipe(&m_messagesFd, &messagesWrite))
        return finish(failureForErrno(errno));
    m_inputBytes = encodeHelperInput(
        {target.windowsPath, argument, m_options.networkGame ? KEELSTART_WIRE_FLAG_NETWORK_GAME : 0u});
    if (m_options.log)
        m_options.log->write("--- Ausgabe von Wine und dem Spiel ---\n");
    const std::vector<QByteArray> args{wine.path, helperFile};
    const int error = spawn(wine.path, args, env.get(),
                            StandardFds{inputRead.get(), messagesWrite.get(), messagesWrite.get(), answerWrite.get()},
                            &m_helper);
    inputRead.reset();
    answerWrite.reset();
    messagesWrite.reset();
    if (error == ENOENT)
        return finish(StartFailure{kNoWine, adviceNoWine()});
    if (error != 0)
        return finish(failureForErrno(error));
    for (const Fd *fd : {&m_input, &m_answer, &m_messagesFd})
        setNonBlocking(fd->get(), true);
    sendInput();
}

void GameStart::closeWatched(Fd &fd)
{
    dropNotifier(fd.get());
    fd.reset();
}

// Writes what the pipe takes of the helper's input; closes it when all is
// written (the helper reads to its end) or when the helper is gone.
void GameStart::sendInput()
{
    while (m_input.ok()) {
        if (m_inputSent >= m_inputBytes.size()) {
            closeWatched(m_input);
            break;
        }
        const ssize_t written = writeToPipe(m_input.get(), m_inputBytes.constData() + m_inputSent,
                                            size_t(m_inputBytes.size() - m_inputSent));
        if (written > 0) {
            m_inputSent += written;
            continue;
        }
        if (written < 0 && errno == EAGAIN)
            break;
        closeWatched(m_input); // the helper stopped reading
    }
}

// Passes Wine's messages on to the launcher's standard error as they come and
// keeps the most telling line (see WineMessages).
void GameStart::takeMessages()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = readRetrying(m_messagesFd.get(), buffer, sizeof buffer);
        if (got == 0)
            closeWatched(m_messagesFd); // nobody writes any more
        if (got <= 0)
            break;
        writeAll(STDERR_FILENO, buffer, size_t(got));
        const QByteArray bytes = QByteArray::fromRawData(buffer, got);
        if (m_options.log)
            m_options.log->write(bytes);
        m_messages.take(bytes);
    }
}

// Reads what the pipe holds; finishes on the answer line. Other lines (a
// notice that Wine prints where it should not) are passed over.
void GameStart::takeAnswer()
{
    char buffer[256];
    for (;;) {
        const ssize_t got = readRetrying(m_answer.get(), buffer, sizeof buffer);
        if (got > 0) {
            m_answerText.append(buffer, got);
            continue;
        }
        if (got == 0) {
            m_answerClosed = true;
            dropNotifier(m_answer.get()); // an ended pipe reads as ready for ever
        }
        break;
    }
    for (qsizetype end; (end = m_answerText.indexOf('\n')) >= 0;) {
        const HelperAnswer answer = parseHelperAnswer(m_answerText.left(end));
        m_answerText.remove(0, end + 1);
        switch (answer.kind) {
        case HelperAnswer::Started:
            return finish(std::nullopt);
        case HelperAnswer::Command:
            if (m_options.log)
                m_options.log->line(QStringLiteral("Befehlszeile"), answer.text);
            continue;
        case HelperAnswer::Error: {
            StartFailure failure{reasonForWindowsError(answer.code), QString()};
            // ERROR_FILENAME_EXCED_RANGE: the helper refuses a command line that
            // Windows would not take, where Wine would cut it without a word.
            if ((answer.code & 0xffff) == 206)
                failure.advice = adviceCommandLineTooLong();
            return finish(failure);
        }
        case HelperAnswer::Ended: // the game's end, after "started": the watch's to read
        case HelperAnswer::Other:
            continue;
        }
    }
}

bool GameStart::waitStep(int ms)
{
    if (m_finished)
        return true;

    // The game inherits handles and Wine's server may hold a copy of the
    // pipes, so their end is no sign: the answer is one line, and the
    // helper's end without one is what counts.
    pollfd fds[3];
    nfds_t count = 0;
    if (!m_answerClosed)
        fds[count++] = pollfd{m_answer.get(), POLLIN, 0};
    if (m_messagesFd.ok())
        fds[count++] = pollfd{m_messagesFd.get(), POLLIN, 0};
    if (m_input.ok())
        fds[count++] = pollfd{m_input.get(), POLLOUT, 0};
    if (::poll(fds, count, ms) > 0) {
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == m_input.get())
                sendInput();
            else if (fds[i].fd == m_messagesFd.get())
                takeMessages();
            else if (fds[i].fd == m_answer.get())
                takeAnswer();
            if (m_finished)
                return true;
        }
    }

    return checkHelperEnd();
}

bool GameStart::checkHelperEnd()
{
    if (m_finished)
        return true;
    const std::optional<int> status = reapIfEnded(m_helper);
    if (!status)
        return false;
    m_helper = -1;
    takeAnswer(); // written just before its end
    if (m_finished)
        return true;
    if (m_messagesFd.ok())
        takeMessages();
    const QString telling = m_messages.telling();
    // The 32-bit helper runs wherever Wine runs 32-bit programs; where it
    // did not, Wine's words or a missing 32-bit loader say why.
    const bool no32Bit =
        m_machine == WindowsMachine::I386 && (m_messages.saw32BitSign() || !has32BitWineLoader(m_wine));
    finish(StartFailure{kExecFormat, adviceWineEnded(*status, no32Bit, telling)});
    return true;
}

void GameStart::watchEvents(std::function<void()> done)
{
    if (m_finished) {
        if (done)
            done();
        return;
    }
    m_done = std::move(done);
    // After each event the helper may have ended: that is looked at too.
    const auto watchFd = [this](int fd, QSocketNotifier::Type type, void (GameStart::*handler)()) {
        if (fd < 0)
            return;
        auto *notifier = new QSocketNotifier(fd, type);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, handler] {
            if (m_finished)
                return;
            if (handler)
                (this->*handler)();
            if (!m_finished)
                checkHelperEnd();
        });
        m_notifiers.push_back(notifier);
    };
    watchFd(m_answer.get(), QSocketNotifier::Read, &GameStart::takeAnswer);
    watchFd(m_messagesFd.get(), QSocketNotifier::Read, &GameStart::takeMessages);
    watchFd(m_input.get(), QSocketNotifier::Write, &GameStart::sendInput);
    // The helper's end without an answer: a descriptor that becomes readable
    // when the process ends; else a look every 100 ms.
    m_helperEnd = processEndFd(m_helper);
    if (m_helperEnd.ok()) {
        watchFd(m_helperEnd.get(), QSocketNotifier::Read, nullptr);
    } else {
        auto *timer = new QTimer;
        timer->setInterval(100);
        QObject::connect(timer, &QTimer::timeout, timer, [this] { checkHelperEnd(); });
        timer->start();
        m_reapTimer = timer;
    }
}

void GameStart::dropNotifier(int fd)
{
    for (auto it = m_notifiers.begin(); it != m_notifiers.end(); ++it) {
        if ((*it)->socket() == fd) {
            (*it)->setEnabled(false);
            (*it)->deleteLater();
            m_notifiers.erase(it);
            return;
        }
    }
}

void GameStart::stopEvents()
{
    // The notifier that brought this about may be the caller: each goes once
    // control is back in the event loop.
    for (QSocketNotifier *notifier : m_notifiers) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_notifiers.clear();
    if (m_reapTimer) {
        m_reapTimer->stop();
        m_reapTimer->deleteLater();
        m_reapTimer = nullptr;
    }
    m_helperEnd.reset();
}

void GameStart::wait(const std::function<void()> &meanwhile, int stepMs)
{
    while (!waitStep(stepMs)) {
        if (meanwhile)
            meanwhile();
    }
}

std::optional<StartFailure> startProgram(const QString &programPath,
                                         const std::optional<QString> &argument,
                                         const StartOptions &options)
{
    GameStart start(programPath, argument, options);
    start.wait();
    return start.failure();
}

} // namespace keelstart
