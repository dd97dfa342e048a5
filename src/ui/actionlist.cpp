#include "actionlist.h"

#include "guard.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QWidget>

namespace keelstart {

TAction::TAction(const QString &caption, QObject *parent) : QObject(parent), m_caption(caption) {}

void TAction::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    for (QAbstractButton *button : m_buttons) {
        QWidget *window = button->window();
        if (!enabled && window->focusWidget() == button) {
            // Qt would pass the focus on to the next control: for "Test
            // Server", whose test disables it, that is "Schließen", and the
            // next Enter would close the launcher mid-test. The focus stays
            // with the disabled button instead, as on Windows: the window
            // holds it meanwhile, where Enter reaches only the default button.
            window->setFocus(Qt::OtherFocusReason);
            m_heldFocusFor = button;
        }
        button->setEnabled(enabled);
        if (enabled && m_heldFocusFor == button) {
            // Back to the button, unless the player has moved on meanwhile.
            if (window->focusWidget() == window)
                button->setFocus(Qt::OtherFocusReason);
            m_heldFocusFor = nullptr;
        }
    }
}

void TAction::bind(QAbstractButton *button)
{
    m_buttons.push_back(button);
    button->setText(m_caption);
    button->setEnabled(m_enabled);
    connect(button, &QAbstractButton::clicked, this, [this] { Guarded([this] { execute(); }); });
}

void TAction::update()
{
    if (m_onUpdate)
        m_onUpdate(this);
}

void TAction::execute()
{
    update();
    if (m_enabled && m_onExecute)
        m_onExecute(this);
}

TActionList::TActionList(QWidget *window) : QObject(window), m_window(window)
{
    // aboutToBlock: the loop has handled what was queued and is about to
    // wait, which is when the application is idle. It also fires inside the
    // nested loops of modal boxes, where the rule below skips the updates.
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            [this] { Guarded([this] { updateActions(); }); });
}

TAction *TActionList::add(const QString &caption)
{
    auto *action = new TAction(caption, this);
    m_actions.push_back(action);
    return action;
}

void TActionList::updateActions()
{
    if (!m_window->isVisible() || !m_window->isEnabled())
        return;
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != m_window)
        return;
    for (TAction *action : m_actions) {
        const auto &buttons = action->buttons();
        const bool shown = std::any_of(buttons.begin(), buttons.end(),
                                       [](QAbstractButton *b) { return b->isVisible(); });
        if (shown)
            action->update();
    }
}

} // namespace keelstart
