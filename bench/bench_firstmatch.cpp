// FirstMatch against the ways it could be done: its own search for
// IPV4_PATTERN, PCRE2 compiled afresh on every call (the general path),
// PCRE2 compiled once and reused, and std::regex compiled once. Names are
// <row>/<column>; scripts/bench puts each column beside the others of its row.
//
// The short texts are what the two enable rules search at every idle update.
// The hostile texts are three long digit runs joined by dots: no match, and
// PCRE2 walks the rest of a run again from each start inside it. The engines
// run on the 4 KiB one only: on a megabyte PCRE2 takes minutes, std::regex
// longer.
#include "net/firstmatch.h"
#include "platform/web/pagefetcher.h"

#include <benchmark/benchmark.h>
#include <pcre2posix.h>

#include <QByteArray>
#include <QString>

#include <regex>
#include <string>

namespace {

using keelstart::FirstMatch;
using keelstart::FirstMatchByEngine;
using keelstart::IPV4_PATTERN;

QString hostile(qsizetype bytes)
{
    const qsizetype run = (bytes - 2) / 3;
    return QString(run, u'1') + u'.' + QString(run, u'2') + u'.'
        + QString(bytes - 2 - 2 * run, u'3');
}

// Text of a megabyte as a page holds it: words, numbers, dates, no address.
QString ordinary(qsizetype bytes)
{
    const QString sentence = QStringLiteral("Version 1.04 vom 12.3. fuer 8 Spieler, Preis 19.99 EUR. ");
    return sentence.repeated(bytes / sentence.size() + 1).left(bytes);
}

const QString TypedAddress = QStringLiteral("192.168.178.20");
const QString TypedName = QStringLiteral("anno-server.example");
const QString EchoPage = QStringLiteral("Your IP address is 84.12.3.4");

void ownSearch(benchmark::State &state, const QString &text)
{
    const QString pattern = QString::fromLatin1(IPV4_PATTERN);
    for (auto _ : state)
        benchmark::DoNotOptimize(FirstMatch(text, pattern));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void compiledPerCall(benchmark::State &state, const QString &text)
{
    const QString pattern = QString::fromLatin1(IPV4_PATTERN);
    for (auto _ : state)
        benchmark::DoNotOptimize(FirstMatchByEngine(text, pattern));
    state.SetBytesProcessed(state.iterations() * text.size());
}

void compiledOnce(benchmark::State &state, const QString &text)
{
    regex_t compiled;
    if (regcomp(&compiled, IPV4_PATTERN, 0) != 0) {
        state.SkipWithError("regcomp failed");
        return;
    }
    for (auto _ : state) {
        const QByteArray subject = text.toUtf8();
        regmatch_t match[2];
        QString result;
        if (regexec(&compiled, subject.constData(), 2, match, 0) == 0)
            result = QString::fromUtf8(subject.constData() + match[0].rm_so,
                                       qsizetype(match[0].rm_eo - match[0].rm_so));
        benchmark::DoNotOptimize(result);
    }
    regfree(&compiled);
    state.SetBytesProcessed(state.iterations() * text.size());
}

void stdRegex(benchmark::State &state, const QString &text)
{
    const std::regex compiled(IPV4_PATTERN);
    for (auto _ : state) {
        const std::string subject = text.toStdString();
        std::smatch match;
        QString result;
        if (std::regex_search(subject, match, compiled))
            result = QString::fromStdString(match.str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

// The whole answer to an address page: its body text, then the search.
void pageAnswered(benchmark::State &state, const QByteArray &page, const QByteArray &charset)
{
    const QString pattern = QString::fromLatin1(IPV4_PATTERN);
    for (auto _ : state) {
        const keelstart::HtmlDocument document = keelstart::htmlDocumentFrom(page, charset);
        benchmark::DoNotOptimize(FirstMatch(document.innerText, pattern));
    }
    state.SetBytesProcessed(state.iterations() * page.size());
}

void registerAll()
{
    struct Case
    {
        const char *row;
        QString text;
    };
    static const Case cases[] = {
        {"FirstMatch typed address", TypedAddress},
        {"FirstMatch typed host name", TypedName},
        {"FirstMatch echo page text", EchoPage},
        {"FirstMatch hostile 4 KiB", hostile(4 * 1024)},
    };
    for (const Case &c : cases) {
        const std::string row = c.row;
        benchmark::RegisterBenchmark((row + "/own search").c_str(), ownSearch, c.text);
        benchmark::RegisterBenchmark((row + "/PCRE2 compiled per call").c_str(), compiledPerCall,
                                     c.text);
        benchmark::RegisterBenchmark((row + "/PCRE2 reused").c_str(), compiledOnce, c.text);
        benchmark::RegisterBenchmark((row + "/std::regex").c_str(), stdRegex, c.text);
    }

    // A megabyte: the hostile text against ordinary text of the same size.
    benchmark::RegisterBenchmark("FirstMatch 1 MiB/ordinary text", ownSearch, ordinary(1024 * 1024));
    benchmark::RegisterBenchmark("FirstMatch 1 MiB/hostile", ownSearch, hostile(1024 * 1024));

    // Pages just under the fetcher's cap of 1 MiB, answered as HTML: body text,
    // then the search. The text alone, as the hostile page came, and in a
    // paragraph.
    const qint64 size = keelstart::PageFetcher::MaxBodyBytes - 64;
    static const QByteArray ordinaryPage = ordinary(size).toUtf8();
    static const QByteArray hostilePage = hostile(size).toLatin1();
    static const QByteArray hostileParagraph =
        "<html><body><p>" + hostile(size).toLatin1() + "</p></body></html>";
    benchmark::RegisterBenchmark("Address page answered 1 MiB/ordinary", pageAnswered, ordinaryPage,
                                 QByteArray("utf-8"))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Address page answered 1 MiB/hostile", pageAnswered, hostilePage,
                                 QByteArray("utf-8"))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Address page answered 1 MiB/hostile in a paragraph", pageAnswered,
                                 hostileParagraph, QByteArray("utf-8"))
        ->Unit(benchmark::kMillisecond);

    // Markup of 1 MiB: an ordinary page of blocks, links and entities, one
    // nested 100,000 deep and closed, against pages that made libxml2's
    // parser search its whole stack of open elements for every tag (or
    // compare every attribute with all before it).
    const auto filled = [size](QByteArray start, const QByteArray &unit, const QByteArray &end) {
        start += unit.repeated((size - start.size() - end.size()) / unit.size());
        return start + end;
    };
    const QByteArray divs = QByteArray("<div>").repeated(100000);
    QByteArray attributes = "<html><body><p";
    for (int i = 0; attributes.size() < size - 32; ++i)
        attributes += " a" + QByteArray::number(i);
    struct Page
    {
        const char *column;
        QByteArray page;
    };
    static const Page markup[] = {
        {"ordinary markup",
         filled("<html><head><title>IP</title></head><body>",
                "<div class=\"row\"><p>Seen: <b>10.1.2.3</b> &amp; <a href=\"/x\">more</a></p>"
                "<ul><li>one</li><li>two</li></ul></div>\n",
                "</body></html>")},
        {"100000 nested, closed",
         "<html><body>" + QByteArray("<b>").repeated(100000) + "84.12.3.4"
             + QByteArray("</b>").repeated(100000) + "</body></html>"},
        {"unmatched end tags under 100000 open",
         filled("<html><body>" + divs, "</x>", "84.12.3.4")},
        {"end tags of a span under 100000 open",
         filled("<html><body><span>" + divs, "</span>", "84.12.3.4")},
        {"body tags under 100000 open", filled("<html><body>" + divs, "<body>", "84.12.3.4")},
        {"attributes of one element", attributes + ">84.12.3.4"},
    };
    for (const Page &p : markup)
        benchmark::RegisterBenchmark(
            (std::string("Address page answered 1 MiB, markup/") + p.column).c_str(), pageAnswered,
            p.page, QByteArray("utf-8"))
            ->Unit(benchmark::kMillisecond);

    // Shift_JIS, all valid, against every other byte one that is no
    // character: each bad byte is replaced on its own.
    static const QByteArray sjisValid = filled("<body>", "\x82\xa0 ", "84.12.3.4");
    static const QByteArray sjisBroken = filled("<body>", "\x81 ", "84.12.3.4");
    benchmark::RegisterBenchmark("Address page answered 1 MiB, Shift_JIS/valid", pageAnswered,
                                 sjisValid, QByteArray("Shift_JIS"))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Address page answered 1 MiB, Shift_JIS/every other byte invalid",
                                 pageAnswered, sjisBroken, QByteArray("Shift_JIS"))
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
