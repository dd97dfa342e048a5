#include "radiogroup.h"

#include "guard.h"

#include <QKeyEvent>
#include <QRadioButton>

namespace keelstart {

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent)
    : QGroupBox(caption, parent)
{
    for (int i = 0; i < items.size(); ++i) {
        // Auto-exclusive items are what assistive tools report as radio
        // buttons; the group's index still decides which one is checked.
        auto *button = new QRadioButton(items.at(i), this);
        button->setAutoExclusive(true);
        m_buttons.push_back(button);
        button->installEventFilter(this);
        connect(button, &QRadioButton::clicked, this, [this, i, button] {
            // A click on the selected item leaves it selected and runs nothing.
            button->setChecked(m_itemIndex == i);
            Guarded([this, i] { setItemIndex(i); });
        });
    }
    updateTabStop();
}

void TRadioGroup::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    // Items share the room below the caption evenly, each centred in its
    // share and as wide as the group allows.
    const int n = count();
    if (n == 0)
        return;
    const int top = fontMetrics().height() + 2, bottom = 4, left = 8;
    const int share = (height() - top - bottom) / n;
    for (int i = 0; i < n; ++i) {
        QRadioButton *button = m_buttons[i];
        const int h = button->sizeHint().height();
        button->setGeometry(left, top + i * share + (share - h) / 2, width() - 2 * left, h);
    }
}

void TRadioGroup::updateTabStop()
{
    // The group is one tab stop: its selected item, or its first one.
    const int stop = std::max(m_itemIndex, 0);
    for (int i = 0; i < count(); ++i)
        m_buttons[i]->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

void TRadioGroup::focusSelectedItem()
{
    if (count() > 0)
        m_buttons[std::max(m_itemIndex, 0)]->setFocus(Qt::OtherFocusReason);
}

bool TRadioGroup::eventFilter(QObject *watched, QEvent *event)
{
    // Arrow keys move to the neighbouring item and select it, from the last
    // item on to the first and back, as the platform's radio groups do.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        const int step = (key == Qt::Key_Down || key == Qt::Key_Right) ? 1
                         : (key == Qt::Key_Up || key == Qt::Key_Left) ? -1 : 0;
        const auto it = std::find(m_buttons.begin(), m_buttons.end(), watched);
        if (step != 0 && it != m_buttons.end()) {
            const int next = (int(it - m_buttons.begin()) + step + count()) % count();
            m_buttons[next]->setFocus(Qt::TabFocusReason);
            m_buttons[next]->click();
            return true;
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

void TRadioGroup::setItemIndex(int index)
{
    index = std::clamp(index, -1, count() - 1);
    if (index == m_itemIndex)
        return;
    if (m_itemIndex >= 0) {
        // Qt keeps one item of an auto-exclusive group checked; an index of
        // -1 clears it anyway.
        QRadioButton *old = m_buttons[m_itemIndex];
        old->setAutoExclusive(false);
        old->setChecked(false);
        old->setAutoExclusive(true);
    }
    m_itemIndex = index;
    updateTabStop();
    if (index < 0)
        return;
    m_buttons[index]->setChecked(true);
    if (m_onClick)
        m_onClick();
}

} // namespace keelstart
