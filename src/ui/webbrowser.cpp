#include "webbrowser.h"

namespace keelstart {

TCppWebBrowser::TCppWebBrowser(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::TabFocus);
    connect(&m_fetcher, &PageFetcher::DocumentComplete, this, &TCppWebBrowser::DocumentComplete);
}

} // namespace keelstart
