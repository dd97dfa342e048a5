#include "application.h"

#include "comboboxaccessible.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdlib>

namespace keelstart {

namespace {
ProcessEnd g_processEnd = nullptr;
} // namespace

void EndProcess(int code)
{
    if (g_processEnd)
        g_processEnd(code);
    else
        std::exit(code);
}

ProcessEnd SetProcessEnd(ProcessEnd end)
{
    const ProcessEnd before = g_processEnd;
    g_processEnd = end;
    return before;
}

void InitApplication(QApplication &app)
{
    // The name, not the display name: Qt appends a display name to every
    // window caption on some desktops.
    // On X11 it is also the class half of WM_CLASS, which the desktop entry's
    // StartupWMClass names, so a taskbar shows the entry's name and icon for
    // the window; on Wayland the desktop file name is the window's app id.
    QApplication::setApplicationName(QStringLiteral("Keelstart"));
    QGuiApplication::setDesktopFileName(QStringLiteral("de.wendmoor.Keelstart"));
    app.setWindowIcon(ApplicationIcon());
    InstallComboBoxAccessible();
    InstallQtTranslation(app);
}

void InstallQtTranslation(QApplication &app)
{
    // The window speaks German whatever the locale, so Qt's own texts (the
    // folder picker, the edit boxes' menus) do as well. The boxes whose
    // buttons have texts of their own set them where they are made.
    const QString name = QStringLiteral("keelstart-qtbase-de");
    if (app.findChild<QTranslator *>(name))
        return;
    auto *translator = new QTranslator(&app);
    translator->setObjectName(name);
    if (translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
    else
        delete translator; // Debian's qt6-translations-l10n is missing: Qt's English then
}

QFont WindowFont()
{
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QIcon ApplicationIcon()
{
    // The picture is drawn in data/icons/de.wendmoor.Keelstart.svg; the
    // theme's icons and this one are rendered from that drawing.
    return QIcon(QStringLiteral(":/icons/keelstart-50x45.png"));
}

} // namespace keelstart
