// FirstMatch runs at every idle update of two enable rules, on the short text
// of the server address box. IPV4_PATTERN reuses its compiled form; the same
// pattern written differently is compiled afresh on each call, which shows
// what the reuse saves.
#include "net/firstmatch.h"

#include <benchmark/benchmark.h>

namespace {

const QString TypedAddress = QStringLiteral("192.168.178.20");
const QString NoAddress = QStringLiteral("anno-server.example");
const QString Uncached = QStringLiteral(R"(\d+\.\d+\.\d+\.(?:\d+))");

void compiledOnce(benchmark::State &state, const QString &text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(keelstart::FirstMatch(text, keelstart::IPV4_PATTERN));
}

void compiledEachCall(benchmark::State &state, const QString &text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(keelstart::FirstMatch(text, Uncached));
}

} // namespace

BENCHMARK_CAPTURE(compiledOnce, address, TypedAddress);
BENCHMARK_CAPTURE(compiledOnce, no_address, NoAddress);
BENCHMARK_CAPTURE(compiledEachCall, address, TypedAddress);
BENCHMARK_CAPTURE(compiledEachCall, no_address, NoAddress);
