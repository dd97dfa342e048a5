#pragma once

#include <QGroupBox>
#include <QStringList>
#include <functional>
#include <vector>

class QRadioButton;

namespace keelstart {

// A group box of radio items with one selected index, -1 for none.
// Selecting another item, from code or by the user, runs the click handler;
// the same item again, or none, runs nothing.
class TRadioGroup : public QGroupBox
{
    Q_OBJECT
public:
    TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent);

    int itemIndex() const { return m_itemIndex; }
    // Clamps to -1..count-1. On a change to an item the click handler runs
    // right here, and its errors go to the caller, as for any call. Used for
    // the laid-out selection before a handler is set, too.
    void setItemIndex(int index);
    // Gives the keyboard focus to the selected item, or the first one when
    // none is. The focus lies on the item itself, never on the group: a
    // group with the focus (a focus proxy's owner reports it) is what a
    // screen reader then announces, without the chosen item.
    void focusSelectedItem();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public:
    void setOnClick(std::function<void()> handler) { m_onClick = std::move(handler); }

    QRadioButton *item(int index) const { return m_buttons.at(index); }
    int count() const { return int(m_buttons.size()); }

private:
    void updateTabStop();

    int m_itemIndex = -1;
    std::vector<QRadioButton *> m_buttons;
    std::function<void()> m_onClick;
};

} // namespace keelstart
