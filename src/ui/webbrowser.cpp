#include "webbrowser.h"

namespace keelstart {

TCppWebBrowser::TCppWebBrowser(QWidget *parent) : QWidget(parent)
{
    // Never seen (zero size), so it takes no focus: a tab stop here would
    // lead nowhere. Assistive tools still list it, by what it does.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Abfrage der Internet-Adresse"));
    connect(&m_fetcher, &PageFetcher::DocumentComplete, this, &TCppWebBrowser::DocumentComplete);
}

} // namespace keelstart
