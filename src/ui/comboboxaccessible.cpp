/*
 * Answers assistive tools' queries about a named combo box by reading the live widget each time,
 * so no copied state can go stale. Qt asks comboBoxFactory for an interface, and a null answer
 * passes the request on to the factories installed before it. childCount, child and indexOfChild
 * share one numbering, the list at 0 and an editable box's line edit at 1, and must change
 * together.
 */
#include "comboboxaccessible.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>

namespace keelstart {

ComboBoxAccessible::ComboBoxAccessible(QComboBox *comboBox)
    : QAccessibleWidget(comboBox, QAccessible::ComboBox)
{
}

QComboBox *ComboBoxAccessible::comboBox() const
{
    return static_cast<QComboBox *>(widget());
}

QString ComboBoxAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        // The name can be cleared after the factory chose this interface; the current entry then
        // stands in.
        if (!widget()->accessibleName().isEmpty())
            return widget()->accessibleName();
        return comboBox()->currentText();
    case QAccessible::Value:
        return comboBox()->isEditable() ? comboBox()->lineEdit()->text() : comboBox()->currentText();
    default:
        return QAccessibleWidget::text(t);
    }
}

int ComboBoxAccessible::childCount() const
{
    return comboBox()->isEditable() ? 2 : 1;
}

QAccessibleInterface *ComboBoxAccessible::child(int index) const
{
    if (index == 0)
        return QAccessible::queryAccessibleInterface(comboBox()->view());
    // lineEdit() is null unless the box is editable, so that test comes before its use.
    if (index == 1 && comboBox()->isEditable())
        return QAccessible::queryAccessibleInterface(comboBox()->lineEdit());
    return nullptr;
}

int ComboBoxAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    if (!child)
        return -1;
    if (child->object() == comboBox()->view())
        return 0;
    if (comboBox()->isEditable() && child->object() == comboBox()->lineEdit())
        return 1;
    return -1;
}

QAccessibleInterface *ComboBoxAccessible::childAt(int x, int y) const
{
    if (comboBox()->isEditable()) {
        QLineEdit *edit = comboBox()->lineEdit();
        // x and y are screen coordinates, so the edit's corner is mapped to the screen first. A
        // point beside the edit, such as on the arrow, finds no child.
        if (QRect(edit->mapToGlobal(QPoint(0, 0)), edit->size()).contains(x, y))
            return child(1);
    }
    return nullptr;
}

QStringList ComboBoxAccessible::actionNames() const
{
    return {showMenuAction(), pressAction()};
}

void ComboBoxAccessible::doAction(const QString &actionName)
{
    if (actionName != showMenuAction() && actionName != pressAction())
        return;
    if (comboBox()->view()->isVisible())
        comboBox()->hidePopup();
    else
        comboBox()->showPopup();
}

QStringList ComboBoxAccessible::keyBindingsForAction(const QString &) const
{
    return {};
}

namespace {

QAccessibleInterface *comboBoxFactory(const QString &className, QObject *object)
{
    // Qt asks again with each base class name, so a subclass that no factory answered for arrives
    // here as QComboBox too.
    if (className != QLatin1String("QComboBox"))
        return nullptr;
    auto *comboBox = qobject_cast<QComboBox *>(object);
    if (!comboBox || comboBox->accessibleName().isEmpty())
        return nullptr;
    return new ComboBoxAccessible(comboBox);
}

} // namespace

void InstallComboBoxAccessible()
{
    // Factories installed last are asked first, so this one comes before the
    // one QApplication installs for its widgets.
    QAccessible::installFactory(comboBoxFactory);
}

} // namespace keelstart
