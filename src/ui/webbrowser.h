#pragma once

#include "platform/web/pagefetcher.h"

#include <QWidget>

namespace keelstart {

// The page component of the main window: a widget of zero size that fetches
// the address page and takes no keyboard focus. Its pages are never seen; the
// window reads the text of the last one.
class TCppWebBrowser : public QWidget
{
    Q_OBJECT
public:
    explicit TCppWebBrowser(QWidget *parent);

    void Navigate(const QString &url) { m_fetcher.Navigate(url); }
    // Stops waiting; an answer already under way may still complete (see
    // PageFetcher::Stop).
    void Stop() { m_fetcher.Stop(); }
    // Abandons the fetch at once, without completion: for the window's end.
    void Abandon() { m_fetcher.Abandon(); }
    const std::optional<HtmlDocument> &Document() const { return m_fetcher.Document(); }

signals:
    void DocumentComplete();

private:
    PageFetcher m_fetcher;
};

} // namespace keelstart
