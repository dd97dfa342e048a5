#include "guard.h"

#include "dialogs.h"
#include "base/error.h"

#include <QApplication>
#include <QMessageBox>

namespace keelstart {

void ShowErrorBox(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), BreakableText(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

void Guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Error &e) {
        ShowErrorBox(e.text());
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QStringLiteral("Unknown error"));
    }
}

} // namespace keelstart
