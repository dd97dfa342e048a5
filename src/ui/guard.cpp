#include "guard.h"

#include "dialogs.h"
#include "base/error.h"

namespace keelstart {

void ShowErrorBox(const QString &text)
{
    MakeMessageBox(QMessageBox::Critical, ApplicationTitle(), text, QMessageBox::Ok)->exec();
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
