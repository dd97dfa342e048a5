#pragma once

#include <QAccessibleWidget>

class QComboBox;

namespace keelstart {

// What assistive tools see of a combo box that has an accessible name of its
// own: that name as its name and the current entry as its value. Qt's own
// interface names a combo box by its current entry on Linux, so a screen
// reader would announce "Gold" where the list holds installations.
// Otherwise it is Qt's combo box as assistive tools know it: the role, the
// list as its child (and the line edit of an editable box), and the action
// that opens and closes the list.
class ComboBoxAccessible : public QAccessibleWidget
{
public:
    explicit ComboBoxAccessible(QComboBox *comboBox);

    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QAccessibleInterface *childAt(int x, int y) const override;

    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

private:
    QComboBox *comboBox() const;
};

// Puts ComboBoxAccessible in front of Qt's interface for every combo box
// that has an accessible name when assistive tools first ask for it (set the
// name before the box is shown); the others keep Qt's. Later calls do
// nothing.
void InstallComboBoxAccessible();

} // namespace keelstart
