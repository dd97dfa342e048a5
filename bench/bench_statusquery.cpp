// ParseStatusReply on the datagram sizes a test can hand it, 60 to 2048
// bytes: a reply as a server sends it (short version text, name ending in a
// zero unit) and one without any zero byte, where the version text runs to
// the end and every name unit is read. Names are <row>/<column>.
#include "net/statusquery.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> reply(int length, bool zeroBytes)
{
    std::vector<unsigned char> bytes(size_t(length), 'x');
    if (!zeroBytes)
        return bytes;
    const char version[] = "1.04.03";
    std::copy(version, version + sizeof version, bytes.begin() + 10); // with its zero
    for (int i = 58; i + 1 < length; i += 2)
        bytes[size_t(i) + 1] = 0; // 16-bit units 'x'
    if (length >= 62)
        bytes[size_t(length - 2 - length % 2)] = 0; // the name's end
    return bytes;
}

void parse(benchmark::State &state, int length, bool zeroBytes)
{
    const std::vector<unsigned char> bytes = reply(length, zeroBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(keelstart::ParseStatusReply(bytes.data(), length));
    state.SetBytesProcessed(state.iterations() * length);
}

void registerAll()
{
    for (const bool zeroBytes : {true, false}) {
        const std::string row = zeroBytes ? "ParseStatusReply server reply" : "ParseStatusReply no zero byte";
        for (const int length : {60, 128, 512, 2048}) {
            benchmark::RegisterBenchmark((row + "/" + std::to_string(length) + " B").c_str(), parse,
                                         length, zeroBytes);
        }
    }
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
