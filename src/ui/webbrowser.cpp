#include "webbrowser.h"

namespace keelstart {

TCppWebBrowser::TCppWebBrowser(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::TabFocus);
    // Assistive tools list it too: by what it does.
    setAccessibleName(QStringLiteral("Abfrage der Internet-Adresse"));
    connect(&m_fetcher, &PageFetcher::DocumentComplete, this, &TCppWebBrowser::DocumentComplete);
}

} // namespace keelstart
