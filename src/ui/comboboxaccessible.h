#pragma once

#include <QAccessibleWidget>

class QComboBox;

namespace keelstart {

// What assistive tools see of a combo box that has an accessible name of its
// own: that name as its name, and the current entry in the places where
// screen readers look for a combo box's value. Qt's own interface names a
// combo box by its current entry on Linux, so a screen reader would announce
// "Gold" where the list holds installations; with a name of its own the
// entry would be heard nowhere. So here:
//   - the entry is the box's text (AT-SPI Text) and its Value text;
//   - its list item is the list's current and only selected item (state
//     `selected`, the list's selected row), whether the list is open or not.
// Otherwise it is Qt's combo box as assistive tools know it: the role, the
// list as its child (and the line edit of an editable box), and the action
// that opens and closes the list.
class ComboBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit ComboBoxAccessible(QComboBox *comboBox);

    void *interface_cast(QAccessible::InterfaceType t) override;
    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

    // The current entry as read-only text: no selection, the caret at 0.
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    QComboBox *comboBox() const;
    QString entry() const;
};

// Puts ComboBoxAccessible in front of Qt's interface for every combo box
// that has an accessible name when assistive tools first ask for it (set the
// name before the box is shown); the others keep Qt's. Later calls do
// nothing.
void InstallComboBoxAccessible();

} // namespace keelstart
