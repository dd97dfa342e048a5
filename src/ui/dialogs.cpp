#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

namespace keelstart {

QString ApplicationTitle()
{
    return QCoreApplication::applicationName();
}

QString BreakableText(const QString &text)
{
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    QString out;
    qsizetype from = 0;
    for (qsizetype at = lines.toNextBoundary(); at > 0; at = lines.toNextBoundary()) {
        // [from, at) cannot be broken inside: cut it into runs, never between
        // the two halves of a surrogate pair.
        qsizetype run = from;
        while (at - run > MaxUnbrokenRun) {
            qsizetype cut = run + MaxUnbrokenRun;
            if (text.at(cut).isLowSurrogate())
                ++cut;
            out += QStringView(text).mid(run, cut - run);
            out += QChar(0x200B);
            run = cut;
        }
        out += QStringView(text).mid(run, at - run);
        from = at;
    }
    return out;
}

namespace {

// Fits a message box that is up to the screen it is on: where the wrapped
// text makes it taller than the screen, its text gets the screen's width.
// After the box is shown, when its size is known.
void FitToScreen(QWidget *box)
{
    QScreen *screen = box->screen();
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (!screen || !label)
        return;
    const QRect available = screen->availableGeometry();
    const QSize frame = box->frameGeometry().size() - box->size();
    if (box->height() + frame.height() <= available.height())
        return;
    // Qt keeps the text well below the screen's width: a tall box gets all of it.
    const int besides = box->width() - label->width();
    const int width = std::max(label->width(), available.width() - frame.width() - besides);
    const int height = box->height() - label->height() + label->heightForWidth(width);
    label->setFixedWidth(width);
    box->setFixedSize(width + besides, std::min(height, available.height() - frame.height()));
    box->move(available.left(), std::max(available.top(), available.top() + (available.height() - box->height() - frame.height()) / 2));
}

// A message box that keeps to its screen.
class FittingBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        FitToScreen(this);
    }
};

} // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                                            QMessageBox::StandardButtons buttons)
{
    return std::make_unique<FittingBox>(icon, title, BreakableText(text), buttons, QApplication::activeWindow());
}

void ShowMessage(const QString &text)
{
    MakeMessageBox(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok)->exec();
}

bool MessageDlgConfirm(const QString &text)
{
    const std::unique_ptr<QMessageBox> box =
        MakeMessageBox(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::Ok | QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Cancel);
    // The box's own captions, not those of Qt's translation.
    box->button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box->button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
    return box->exec() == QMessageBox::Ok;
}

bool InputQuery(const QString &title, const QString &prompt, QString &value)
{
    QInputDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(value);
    dialog.setOkButtonText(QStringLiteral("OK"));
    dialog.setCancelButtonText(QStringLiteral("Cancel"));
    // The dialog makes its line edit when the mode is set; limit it like the
    // edit box of the name query.
    if (auto *edit = dialog.findChild<QLineEdit *>())
        edit->setMaxLength(MaxNameLength);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    value = dialog.textValue();
    return true;
}

namespace {

// Puts `instruction` above everything else in Qt's folder dialog: its parts
// lie in a grid, which moves down by one row for it.
void showInstruction(QFileDialog &dialog, const QString &instruction)
{
    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    if (!grid)
        return; // a dialog of another make: the title alone says it
    struct Cell
    {
        QLayoutItem *item;
        int row, column, rowSpan, columnSpan;
    };
    std::vector<Cell> cells;
    std::vector<int> stretches;
    for (int row = 0; row < grid->rowCount(); ++row)
        stretches.push_back(grid->rowStretch(row));
    while (grid->count() > 0) {
        Cell cell{};
        grid->getItemPosition(0, &cell.row, &cell.column, &cell.rowSpan, &cell.columnSpan);
        cell.item = grid->takeAt(0);
        cells.push_back(cell);
    }
    for (const Cell &cell : cells)
        grid->addItem(cell.item, cell.row + 1, cell.column, cell.rowSpan, cell.columnSpan, cell.item->alignment());
    for (size_t row = 0; row < stretches.size(); ++row)
        grid->setRowStretch(int(row) + 1, stretches[row]);
    grid->setRowStretch(0, 0);
    auto *label = new QLabel(instruction, &dialog);
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0, 1, grid->columnCount());
}

} // namespace

QString SelectDirectory(const QString &instruction, const QString &startFolder)
{
    // Qt's own dialog, so that it behaves alike on every desktop and can be
    // driven in tests; only folders that exist on disk can be chosen.
    QFileDialog dialog(QApplication::activeWindow(), instruction);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Hidden folders too: Wine keeps its prefixes in ~/.wine and the like.
    dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.setDirectory(startFolder);
    showInstruction(dialog, instruction);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
}

} // namespace keelstart

namespace keelstart {

void SetScreenCursor(Qt::CursorShape shape)
{
    // Qt keeps a stack of override cursors; here the cursor is one value that
    // the last setter decides, so the stack never holds more than one entry.
    if (shape == Qt::ArrowCursor) {
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    } else if (QApplication::overrideCursor()) {
        QApplication::changeOverrideCursor(QCursor(shape));
    } else {
        QApplication::setOverrideCursor(QCursor(shape));
    }
}

Qt::CursorShape ScreenCursor()
{
    const QCursor *cursor = QApplication::overrideCursor();
    return cursor ? cursor->shape() : Qt::ArrowCursor;
}

} // namespace keelstart
