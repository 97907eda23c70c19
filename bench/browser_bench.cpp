// Readable-text extraction: a page-like document and 256 KiB of unclosed "<div" against one
// lowered copy and one substring search of the same bytes, at 256 KiB and twice that (the
// extraction should grow linearly and stay within a small multiple of the plain pass).

#include <qorva_browser/readability/extract.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

// Times two passes over HTML built in memory: a copy, lowercase and search baseline, and the real
// extractor. Each benchmark function turns its argument into an input size and builds the string
// before entering a shared timing loop, so generation stays out of the measurement. Both loops
// report throughput, which makes the passes comparable at equal sizes.
std::string page_like(std::size_t size) {
    std::string out = "<html><head><title>Shop</title><style>body{margin:0}</style>"
                      "<script>window.dataLayer=[];</script></head><body>"
                      "<header><nav><a href=\"/\">Home</a> <a href=\"/shoes\">Shoes</a></nav></header><main>";
    std::size_t i = 0;
    // The size is a minimum: the last card may overshoot it and the footer comes on top; zero
    // gives a page without cards.
    while (out.size() < size) {
        out += "<div class=\"card\"><h2>Item " + std::to_string(i) + "</h2><p>A <b>fine</b> pair of <em>shoes</em>, "
               "&amp; more &nbsp; for everyday wear.</p><ul><li>Size 42</li><li>Colour red</li></ul>"
               "<form action=\"/cart\"><button>Add</button></form></div>\n";
        ++i;
    }
    out += "</main><footer>(c) shop</footer></body></html>";
    return out;
}

// Repeats five bytes without any ">", so no tag ever ends; 262144 rounds up to 52429 repeats,
// 262145 bytes.
std::string unclosed_divs(std::size_t size) {
    std::string out;
    while (out.size() < size) out += "<div ";
    return out;
}

void plain_pass(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        // Copied in every iteration because the lowering works in place; the copy is part of the
        // measured cost.
        std::string lowered = input;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        // Neither generated input contains this needle, so the search cannot stop early at a
        // match.
        benchmark::DoNotOptimize(lowered.find("</never-there>"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void extraction(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(qorva_browser::extract_main_content(input, qorva_browser::ReadMode::MainContent));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_PagePlainPass(benchmark::State& state) {
    plain_pass(state, page_like(static_cast<std::size_t>(state.range(0))));
}
void BM_PageExtract(benchmark::State& state) {
    extraction(state, page_like(static_cast<std::size_t>(state.range(0))));
}
void BM_UnclosedDivPlainPass(benchmark::State& state) {
    plain_pass(state, unclosed_divs(static_cast<std::size_t>(state.range(0))));
}
void BM_UnclosedDivExtract(benchmark::State& state) {
    extraction(state, unclosed_divs(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_PagePlainPass)->Arg(256 << 10)->Arg(512 << 10);
// Each size doubles the previous one, so linear extraction shows as roughly constant bytes per
// second.
BENCHMARK(BM_PageExtract)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Arg(2 << 20);
BENCHMARK(BM_UnclosedDivPlainPass)->Arg(256 << 10)->Arg(512 << 10);
BENCHMARK(BM_UnclosedDivExtract)->Arg(256 << 10)->Arg(512 << 10);

} // namespace
