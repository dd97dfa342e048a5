#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QAbstractButton;
class QWidget;

namespace keelstart {

// A command of the window with an enabled state that its update handler
// recomputes whenever the application becomes idle.
class TAction : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(TAction *sender)>;

    TAction(const QString &caption, QObject *parent);

    QString caption() const { return m_caption; }
    bool enabled() const { return m_enabled; }
    // Bound buttons follow only a change of the state: a handler that set a
    // button directly decides it until the action's state next changes. A
    // button disabled while it has its window's focus keeps it: the window
    // holds the focus until the button is enabled again.
    void setEnabled(bool enabled);

    void setOnExecute(Handler handler) { m_onExecute = std::move(handler); }
    void setOnUpdate(Handler handler) { m_onUpdate = std::move(handler); }

    // Shows the caption on the button; a click executes the action through
    // the window's error guard.
    void bind(QAbstractButton *button);
    const std::vector<QAbstractButton *> &buttons() const { return m_buttons; }

    // Runs the update handler, if any.
    void update();
    // Runs the update handler, then the execute handler only if the action is
    // then enabled. Errors go to the caller.
    void execute();

private:
    QString m_caption;
    bool m_enabled = true;
    Handler m_onExecute;
    Handler m_onUpdate;
    std::vector<QAbstractButton *> m_buttons;
    QPointer<QAbstractButton> m_heldFocusFor; // the button whose focus its window holds
};

// The window's actions and their idle-time updates. Updates run when the
// event loop is about to wait, only for actions with a button that is visible
// (all its parents too) in a window that no modal box blocks.
class TActionList : public QObject
{
    Q_OBJECT
public:
    explicit TActionList(QWidget *window);

    TAction *add(const QString &caption);
    const std::vector<TAction *> &actions() const { return m_actions; }

    // One round of idle-time updates, as the event loop runs it.
    void updateActions();

private:
    QWidget *m_window;
    std::vector<TAction *> m_actions;
};

} // namespace keelstart
