// Time to wrap long chat lines the first time (the frame loop must not stall on them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/globals.h"
#include "graphics/text.h"

namespace {

// Opens a hidden 64 x 64 window and loads the font on the first call only; each later call returns
// the same static Font.
Font font() {
    static Font f = [] {
        SetTraceLogLevel(LOG_WARNING);
        SetConfigFlags(FLAG_WINDOW_HIDDEN);
        InitWindow(64, 64, "text bench");
        getCWD();
        return fetchFont("assets/neodgm.ttf");
    }();
    return f;
}

// Repeats the nine words until the string reaches bytes, then cuts it there: 100 bytes is two
// rounds of 45, then "hello " and "mibo" without its space.
std::string chatLine(size_t bytes) {
    std::string s;
    const char *words[] = {"hello ", "mibo ", "is ", "a ", "tiny ", "friend ", "on ", "your ", "desktop! "};
    for (size_t i = 0; s.size() < bytes; i++) s += words[i % 9];
    s.resize(bytes);
    return s;
}

void BM_WrapFirstTime(benchmark::State &state) {
    Font f = font();
    std::string text = chatLine((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(wrapText(f, text, 16, 240, 0));
    // Throughput is the input length times the iterations run.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_WrapFirstTime)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
