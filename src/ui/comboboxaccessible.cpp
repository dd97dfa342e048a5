#include "comboboxaccessible.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QItemSelectionModel>
#include <QLineEdit>

#include <algorithm>
#include <utility>

namespace keelstart {

namespace {

// Makes the current entry the list's only selected item. Qt selects it
// only when the list opens, and leaves the selection on whatever the player
// last highlighted there, also when the list was closed without a choice.
// The closed list has no current item: an item that is current reports
// itself focused, and the focus is on the box. Opening the list makes the
// entry current again (QComboBox::showPopup).
void selectCurrentInList(QComboBox *comboBox)
{
    QAbstractItemView *view = comboBox->view();
    QItemSelectionModel *selection = view->selectionModel();
    if (!selection)
        return;
    const QModelIndex current =
        comboBox->model()->index(comboBox->currentIndex(), comboBox->modelColumn(), comboBox->rootModelIndex());
    if (!view->isVisible())
        selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    if (current.isValid())
        selection->select(current, QItemSelectionModel::ClearAndSelect);
    else
        selection->clearSelection();
}

// Keeps the list's selection on the current entry: on every change of the
// entry, and as the list closes. A change of the entry is also told as a
// change of the box's text, where a screen reader on the box hears the new
// entry.
class ListSelectionKeeper : public QObject
{
public:
    explicit ListSelectionKeeper(QComboBox *comboBox)
        : QObject(comboBox), m_comboBox(comboBox), m_entry(comboBox->currentText())
    {
        setObjectName(QStringLiteral("keelstart-list-selection"));
        connect(comboBox, &QComboBox::currentIndexChanged, this, [this] { entryChanged(); });
        comboBox->view()->installEventFilter(this);
        selectCurrentInList(comboBox);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // After the box has taken the choice: the list hides first, and the
        // box then reads the chosen item from the list's current index.
        if (watched == m_comboBox->view() && event->type() == QEvent::Hide)
            QMetaObject::invokeMethod(
                this, [this] { selectCurrentInList(m_comboBox); }, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

private:
    void entryChanged()
    {
        selectCurrentInList(m_comboBox);
        const QString entry = m_comboBox->currentText();
        if (entry == m_entry || m_comboBox->isEditable())
            return; // an editable box's line edit tells its own changes
        const QString old = std::exchange(m_entry, entry);
        if (!QAccessible::isActive())
            return;
        QAccessibleTextUpdateEvent text(m_comboBox, 0, old, entry);
        QAccessible::updateAccessibility(&text);
    }

    QComboBox *m_comboBox;
    QString m_entry; // the box's text as last told
};

} // namespace

ComboBoxAccessible::ComboBoxAccessible(QComboBox *comboBox)
    : QAccessibleWidget(comboBox, QAccessible::ComboBox)
{
    // Qt makes one interface per box and keeps it; the keeper is made once
    // all the same, and goes with the box.
    if (!comboBox->findChild<ListSelectionKeeper *>(QStringLiteral("keelstart-list-selection"),
                                                    Qt::FindDirectChildrenOnly))
        new ListSelectionKeeper(comboBox);
}

void *ComboBoxAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

QComboBox *ComboBoxAccessible::comboBox() const
{
    return static_cast<QComboBox *>(widget());
}

QString ComboBoxAccessible::entry() const
{
    return comboBox()->isEditable() ? comboBox()->lineEdit()->text() : comboBox()->currentText();
}

QString ComboBoxAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        if (!widget()->accessibleName().isEmpty())
            return widget()->accessibleName();
        return comboBox()->currentText();
    case QAccessible::Value:
        return entry();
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

void ComboBoxAccessible::selection(int, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
}

int ComboBoxAccessible::selectionCount() const
{
    return 0;
}

void ComboBoxAccessible::addSelection(int, int) {}

void ComboBoxAccessible::removeSelection(int) {}

void ComboBoxAccessible::setSelection(int, int, int) {}

int ComboBoxAccessible::cursorPosition() const
{
    return 0;
}

void ComboBoxAccessible::setCursorPosition(int) {}

QString ComboBoxAccessible::text(int startOffset, int endOffset) const
{
    const QString all = entry();
    if (endOffset < 0 || endOffset > all.size())
        endOffset = int(all.size());
    startOffset = std::clamp(startOffset, 0, endOffset);
    return all.mid(startOffset, endOffset - startOffset);
}

int ComboBoxAccessible::characterCount() const
{
    return int(entry().size());
}

QRect ComboBoxAccessible::characterRect(int) const
{
    return {};
}

int ComboBoxAccessible::offsetAtPoint(const QPoint &) const
{
    return -1;
}

void ComboBoxAccessible::scrollToSubstring(int, int) {}

QString ComboBoxAccessible::attributes(int, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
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
