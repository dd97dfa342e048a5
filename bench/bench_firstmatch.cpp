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
#include "platform/pagefetcher.h"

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
void pageAnswered(benchmark::State &state, const QByteArray &page)
{
    const QString pattern = QString::fromLatin1(IPV4_PATTERN);
    for (auto _ : state) {
        const keelstart::HtmlDocument document = keelstart::htmlDocumentFrom(page, "utf-8");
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
        bool engines;
    };
    static const Case cases[] = {
        {"FirstMatch typed address", TypedAddress, true},
        {"FirstMatch typed host name", TypedName, true},
        {"FirstMatch echo page text", EchoPage, true},
        {"FirstMatch hostile 4 KiB", hostile(4 * 1024), true},
        {"FirstMatch hostile 1 MiB", hostile(1024 * 1024), false},
    };
    for (const Case &c : cases) {
        const std::string row = c.row;
        benchmark::RegisterBenchmark((row + "/own search").c_str(), ownSearch, c.text);
        if (!c.engines)
            continue;
        benchmark::RegisterBenchmark((row + "/PCRE2 compiled per call").c_str(), compiledPerCall,
                                     c.text);
        benchmark::RegisterBenchmark((row + "/PCRE2 reused").c_str(), compiledOnce, c.text);
        benchmark::RegisterBenchmark((row + "/std::regex").c_str(), stdRegex, c.text);
    }

    // A page just under the fetcher's cap of 1 MiB, made of the hostile text.
    static const QByteArray hostilePage =
        "<html><body>" + hostile(keelstart::PageFetcher::MaxBodyBytes - 64).toLatin1()
        + "</body></html>";
    static const QByteArray echoPage =
        "<html><head><title>IP</title></head><body><p>" + EchoPage.toLatin1() + "</p></body></html>";
    benchmark::RegisterBenchmark("Address page answered/echo page", pageAnswered, echoPage)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Address page answered/hostile 1 MiB", pageAnswered, hostilePage)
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
