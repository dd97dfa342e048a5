#pragma once

// An X server of a test's own (Xvfb on a free display, with a cookie of its
// own), the environment that runs the real launcher on it, and the few things
// a player does there: find a window, click into it, press a key, and close a
// window as a window manager does. Also the wait for a child's end that the
// tests of the real launcher share. The server ends with the object, or with
// the test's process however that ends (see teardown.h).

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "teardown.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace keelstart::test {

// Spins the event loop until `process` has ended or `ms` have passed; false
// when it still runs. The loop goes on meanwhile, so that servers of the test
// in this process answer the child.
inline bool waitForEnd(QProcess &process, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

class XDisplay
{
public:
    XDisplay() = default;
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;
    ~XDisplay() { stop(); }

    // Starts the server, with one screen of `screen` (width x height x
    // depth); false with the reason in `why` when it cannot (and then a
    // later call tries again rather than reporting a server that is not
    // there).
    bool start(QString &why, const QString &screen = QStringLiteral("1024x768x24"))
    {
        if (!m_display.isEmpty())
            return true;
        for (const char *tool : {"Xvfb", "xauth", "xdotool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                why = QStringLiteral("%1 is missing (scripts/test installs it)").arg(QLatin1String(tool));
                return false;
            }
        }
        QByteArray cookie;
        for (int i = 0; i < 4; ++i)
            cookie += QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
        // The server loads every cookie of the file whatever display an entry
        // names; the clients need an entry for the display it picks.
        m_cookie = cookie;
        if (!xauth(QStringLiteral(":0"), cookie, why))
            return false;
        // -displayfd: the server takes a free display number and tells it on fd 1.
        m_xvfb = std::make_unique<QProcess>();
        endsWithTest(*m_xvfb);
        m_xvfb->start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-auth"), authority(),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
                       QStringLiteral("-screen"), QStringLiteral("0"), screen});
        QElapsedTimer clock;
        clock.start();
        while (!m_xvfb->canReadLine() && m_xvfb->state() != QProcess::NotRunning && clock.elapsed() < 20000)
            m_xvfb->waitForReadyRead(200);
        const QByteArray number = m_xvfb->readLine().trimmed();
        if (number.isEmpty()) {
            why = QStringLiteral("Xvfb told no display: ") + QString::fromLocal8Bit(m_xvfb->readAllStandardError());
            stop();
            return false;
        }
        const QString display = u':' + QString::fromLatin1(number);
        if (!xauth(display, cookie, why)) {
            stop();
            return false;
        }
        m_display = display;
        return true;
    }

    QString display() const { return m_display; }
    // The server's process id; 0 when it does not run.
    qint64 serverPid() const { return m_xvfb ? m_xvfb->processId() : 0; }
    QString authority() const { return m_dir.filePath(QStringLiteral("Xauthority")); }

    // The environment of a program on this display, with the home of `home`.
    QProcessEnvironment environment(const QString &home) const
    {
        const QString runtime = home + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("XAUTHORITY"), authority());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("WINEPREFIX"), home + QStringLiteral("/wine"));
        return env;
    }

    // Runs xdotool with `args`; its standard output, or a null array when it
    // failed or took over `ms`.
    QByteArray xdotool(const QStringList &args, int ms = 10000) const
    {
        QProcess p;
        startXdotool(p, args);
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished(2000);
            return {};
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return {};
        const QByteArray out = p.readAllStandardOutput();
        return out.isNull() ? QByteArray("") : out;
    }

    // Runs xdotool with `args` in `p` (its channel mode as the caller set it)
    // while the event loop goes on; false when it did not start or did not
    // end within `ms` (then it is killed). Its exit code and output stay in
    // `p`, for a caller to whom a failing search is an answer, not an error.
    bool runXdotool(QProcess &p, const QStringList &args, int ms = 10000) const
    {
        startXdotool(p, args);
        if (waitForEnd(p, ms))
            return p.error() != QProcess::FailedToStart;
        p.kill();
        p.waitForFinished(2000);
        return false;
    }

    // The first visible window of process `pid` whose name matches the
    // regular expression `name`, waiting up to `ms` for it; 0 when none came.
    quint32 waitForWindow(qint64 pid, const QString &name, int ms = 15000) const
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const QByteArray out = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                            QStringLiteral("--pid"), QString::number(pid),
                                            QStringLiteral("--name"), name});
            // xdotool's --name matches the class too (and every window of
            // the launcher has the class "Keelstart"): the name decides here.
            const QRegularExpression pattern(name);
            for (const QByteArray &line : out.split('\n')) {
                const quint32 id = line.trimmed().toUInt();
                if (id == 0)
                    continue;
                const QByteArray title = xdotool({QStringLiteral("getwindowname"), QString::number(id)});
                if (pattern.match(QString::fromUtf8(title).chopped(title.endsWith('\n') ? 1 : 0)).hasMatch())
                    return id;
            }
            if (clock.elapsed() >= ms)
                break;
            QTest::qWait(100);
        }
        return 0;
    }

    // A left click at x, y inside the window.
    bool click(quint32 window, int x, int y) const
    {
        return !xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                         QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")})
                    .isNull();
    }

    // A key pressed in the window, which gets the focus first.
    bool key(quint32 window, const QString &keyName) const
    {
        return !xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window),
                         QStringLiteral("key"), keyName})
                    .isNull();
    }

    // What a window manager sends when the user closes a window by its title
    // bar, its menu or Alt+F4: WM_DELETE_WINDOW under WM_PROTOCOLS.
    bool requestClose(quint32 window) const
    {
        int screen = 0;
        QByteArray name("MIT-MAGIC-COOKIE-1");
        QByteArray data = QByteArray::fromHex(m_cookie);
        xcb_auth_info_t auth{int(name.size()), name.data(), int(data.size()), data.data()};
        xcb_connection_t *c =
            xcb_connect_to_display_with_auth_info(m_display.toLocal8Bit().constData(), &auth, &screen);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return false;
        }
        const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
        const xcb_atom_t deleteWindow = atom(c, "WM_DELETE_WINDOW");
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = deleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        const bool ok = protocols != XCB_ATOM_NONE && deleteWindow != XCB_ATOM_NONE && xcb_flush(c) > 0;
        syncWith(c);
        xcb_disconnect(c);
        return ok;
    }

private:
    void stop()
    {
        if (!m_xvfb)
            return;
        m_xvfb->terminate();
        if (!m_xvfb->waitForFinished(5000)) {
            m_xvfb->kill();
            m_xvfb->waitForFinished(2000);
        }
        m_xvfb.reset();
    }

    void startXdotool(QProcess &p, const QStringList &args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("XAUTHORITY"), authority());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
    }

    static xcb_atom_t atom(xcb_connection_t *c, const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // Waits until the server has handled every request sent so far.
    static void syncWith(xcb_connection_t *c)
    {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    bool xauth(const QString &display, const QByteArray &cookie, QString &why) const
    {
        QProcess p;
        p.start(QStringLiteral("xauth"), {QStringLiteral("-q"), QStringLiteral("-f"), authority(),
                                          QStringLiteral("add"), display, QStringLiteral("."),
                                          QString::fromLatin1(cookie)});
        if (!p.waitForFinished(10000) || p.exitCode() != 0) {
            why = QStringLiteral("xauth failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir; // the authority file
    std::unique_ptr<QProcess> m_xvfb;
    QString m_display;
    QByteArray m_cookie; // hex
};

} // namespace keelstart::test
