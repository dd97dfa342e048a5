#pragma once

// Shared fixture of the window tests: a sandbox with its own user.reg and
// Wine prefix, the real window and dialog, and helpers that answer modal
// boxes from a timer so that their real nested loops run.

#include "base/error.h"
#include "settings/registry.h"
#include "ui/actionlist.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/launchform.h"
#include "ui/progbar.h"

#include "support/settingshome.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

namespace keelstart::test {

// A home of its own: HOME, XDG_CONFIG_HOME and WINEPREFIX point into a
// temporary folder for as long as the sandbox lives.
class Sandbox
{
public:
    Sandbox()
    {
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + "/config").toUtf8());
        qputenv("WINEPREFIX", (m_dir.path() + "/wine").toUtf8());
        qputenv("XDG_STATE_HOME", (m_dir.path() + "/state").toUtf8());
    }
    QString path() const { return m_dir.path(); }
    QString userReg() const { return m_dir.path() + "/config/keelstart/user.reg"; }
    QString systemReg() const { return m_dir.path() + "/wine/system.reg"; }

    // Writes a hive file: the header, then `body` (sections and values).
    static void writeHive(const QString &file, const QString &body, const char *arch = "win32")
    {
        SettingsHome::writeHive(file, body, QString::fromLatin1(arch));
    }
    void writeUserReg(const QString &body) { writeHive(userReg(), body); }
    void writeSystemReg(const QString &body, const char *arch = "win32")
    {
        writeHive(systemReg(), body, arch);
    }
    QByteArray userRegText() const
    {
        QFile f(userReg());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
};

// A registry object opened on the launcher's settings key (or a subkey).
inline std::unique_ptr<TRegistry> settings(const QString &subkey = QString())
{
    auto reg = std::make_unique<TRegistry>();
    reg->openKey(QStringLiteral("Software\\Wendmoor\\Keelstart") + subkey, false);
    return reg;
}

// A stored integer of the settings key as text, or "-" when it is missing
// or no integer.
inline QString storedInteger(const QString &name)
{
    try {
        return QString::number(settings()->readInteger(name));
    } catch (const Error &) {
        return QStringLiteral("-");
    }
}

inline void cancelAnswerers();

// The window and the hidden dialog, made as the entry point makes them.
struct Forms
{
    std::unique_ptr<TMainForm> main;
    std::unique_ptr<TsrvTestForm> test;

    Forms()
    {
        InitApplication(*qApp);
        main.reset(MainForm = new TMainForm);
        test.reset(srvTestForm = new TsrvTestForm);
    }
    ~Forms()
    {
        cancelAnswerers();
        test.reset();
        srvTestForm = nullptr;
        main.reset();
        MainForm = nullptr;
    }
};

// The pending answerers of whenModal(); cancelled when the forms go, so that
// one left waiting by a test never answers a box of the next.
inline QObject &answerers()
{
    static QObject owner;
    return owner;
}
inline void cancelAnswerers()
{
    qDeleteAll(answerers().findChildren<QTimer *>(Qt::FindDirectChildrenOnly));
}

// Answers the next modal box that opens: `answer` gets the box (and must
// close it). Polls from a timer so that the box's own nested loop runs. The
// poll's state lives in the connection, so it goes with the timer however the
// timer ends: answered, timed out or cancelled.
inline void whenModal(std::function<void(QWidget *)> answer, int timeoutMs = 10000)
{
    auto *timer = new QTimer(&answerers());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, elapsed = 0, answer, timeoutMs]() mutable {
        QWidget *modal = QApplication::activeModalWidget();
        elapsed += 10;
        if (modal && modal->isVisible()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
        } else if (elapsed > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Closes the next message box with OK and hands back its text and title, and
// where it lay (its frame) on which part of the screen (the area that windows
// may use).
struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QRect frame;
    QRect screen;
};
inline void acceptNextBox(std::shared_ptr<SeenBox> seen)
{
    whenModal([seen](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->frame = box->frameGeometry();
            if (box->screen())
                seen->screen = box->screen()->availableGeometry();
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
        } else {
            w->close();
        }
    });
}

// Runs the event loop for `ms` milliseconds. Unlike QTest::qWait the loop
// really waits, so the application becomes idle and the actions update.
inline void runLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The end of every window test, from its cleanup(): every box was answered,
// so none is open, and nothing is left on screen, the window and its dialogs
// having gone with their test. The screen cursor is then set back to the
// arrow for the next test, also where a check failed.
inline void verifyTestEnded()
{
    [] {
        QWidget *modal = QApplication::activeModalWidget();
        QVERIFY2(!modal, modal ? qPrintable(modal->windowTitle()) : "");
        for (QWidget *w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(),
                     qPrintable(QStringLiteral("%1 \"%2\"").arg(w->metaObject()->className(), w->windowTitle())));
    }();
    SetScreenCursor(Qt::ArrowCursor);
}

// Runs one round of idle-time updates, as the event loop does when it waits.
inline void idle(TMainForm &form)
{
    QCoreApplication::processEvents();
    form.ActionList1->updateActions();
}

} // namespace keelstart::test
