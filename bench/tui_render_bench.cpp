// The terminal UI's renderers against reference programs on the same input in the same run:
// render_markdown of a 100 KB answer (a cache miss, and a hit) beside md4c's HTML renderer, and
// render_diff of a 4000-line edit beside the `source-highlight` program on the new file (both
// with a fresh cache each time). The diff's peak heap growth during one call (counted by the
// allocator below, which also sees the highlighter module's allocations) and the process's peak
// resident size are reported as counters.

#include <qorva_cli/tui/render/diff.hpp>
#include <qorva_cli/tui/render/markdown.hpp>

#include <benchmark/benchmark.h>
#include <md4c-html.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <new>
#include <sys/resource.h>
#include <string>
#include <unistd.h>

namespace {

// Heap bytes taken since counting began, and the most seen; counted only while switched on.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void count(std::int64_t bytes) {
    const std::int64_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

} // namespace

// The replacements pair malloc with free themselves, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed)) count(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr && g_counting.load(std::memory_order_relaxed))
        count(-static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qorva_cli::tui;

std::pair<std::string, std::string> edit_4000() {
    std::string before, after;
    for (int i = 0; i < 4000; ++i) {
        const std::string line = "    int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + "); // step\n";
        before += line;
        after += i % 10 == 3 ? "    int value_" + std::to_string(i) + " = changed(" + std::to_string(i) + ");\n" : line;
    }
    return {before, after};
}

void BM_RenderDiff4000(benchmark::State& state) {
    const auto [before, after] = edit_4000();
    const Theme theme = dark_theme();
    int round = 0;
    auto max_rss_kib = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_maxrss);
    };
    const double before_rss = max_rss_kib();
    for (auto _ : state) {
        // A new path each time: the highlight cache never answers.
        auto lines = render_diff(DiffRequest{"bench/" + std::to_string(round++) + "/main.cpp", before, after}, theme);
        benchmark::DoNotOptimize(lines);
    }
    // The process's peak resident size grew by at most what one diff needs at once.
    state.counters["peak_rss_growth_MiB"] = (max_rss_kib() - before_rss) / 1024.0;
    state.counters["peak_rss_MiB"] = max_rss_kib() / 1024.0;
    // The most heap one uncached call holds at once, its result included.
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    {
        auto lines = render_diff(DiffRequest{"bench/peak/main.cpp", before, after}, theme);
        benchmark::DoNotOptimize(lines);
    }
    g_counting = false;
    state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RenderDiff4000)->Unit(benchmark::kMillisecond);

void BM_DiffLinesOnly4000(benchmark::State& state) {
    const auto [before, after] = edit_4000();
    for (auto _ : state) benchmark::DoNotOptimize(diff_lines(before, after));
}
BENCHMARK(BM_DiffLinesOnly4000)->Unit(benchmark::kMillisecond);

void BM_SourceHighlightProgram(benchmark::State& state) {
    const auto [before, after] = edit_4000();
    char path[] = "/tmp/qorva-bench-XXXXXX.cpp";
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    (void)!write(fd, after.data(), after.size());
    close(fd);
    const std::string command = std::string("source-highlight --failsafe -f esc -i ") + path + " -o /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("source-highlight is not installed");
            break;
        }
    unlink(path);
}
BENCHMARK(BM_SourceHighlightProgram)->Unit(benchmark::kMillisecond);

std::string answer_100k() {
    std::string s;
    int n = 0;
    while (s.size() < 100 * 1024) {
        s += "## Section " + std::to_string(n) + "\n\nSome *emphasis*, **strong** text, `inline code` and a "
             "[link](https://example.org/" + std::to_string(n) + ").\nA second line of the paragraph.\n\n"
             "- item one\n- item two\n  - nested\n\n```cpp\nint main() { return " + std::to_string(n) + "; }\n```\n\n"
             "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted text\n\n";
        ++n;
    }
    return s;
}

/// The theme with two colours the Markdown does not use set from `n`: a palette the cache has
/// not seen (65536 of them, far more than it keeps) for an output that stays the same.
Theme unseen_palette(const Theme& theme) {
    static std::uint32_t n = 0;
    Theme t = theme;
    t.success = Colour::indexed(static_cast<std::uint8_t>(n & 0xFF));
    t.warning = Colour::indexed(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    ++n;
    return t;
}

// Each pair runs with the caller's own copy (`render_markdown`) and with the cache's result
// handed out (`render_markdown_shared`).
template <typename Render>
void markdown_miss(benchmark::State& state, Render render) {
    const std::string text = answer_100k();
    const Theme theme = dark_theme();
    for (auto _ : state) {
        // A palette never seen (at the same width of 80): never a cache hit.
        auto md = render(text, 80, unseen_palette(theme));
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <typename Render>
void markdown_hit(benchmark::State& state, Render render) {
    const std::string text = answer_100k();
    const Theme theme = dark_theme();
    (void)render(text, 80, theme);
    for (auto _ : state) {
        auto md = render(text, 80, theme);
        benchmark::DoNotOptimize(md);
    }
}

void BM_MarkdownMiss(benchmark::State& state) { markdown_miss(state, render_markdown); }
BENCHMARK(BM_MarkdownMiss)->Unit(benchmark::kMillisecond);

void BM_MarkdownHit(benchmark::State& state) { markdown_hit(state, render_markdown); }
BENCHMARK(BM_MarkdownHit)->Unit(benchmark::kMicrosecond);

void BM_MarkdownSharedMiss(benchmark::State& state) {
    markdown_miss(state, render_markdown_shared);
    // The heap one rendering at width 80 keeps in the cache, and the most it takes while rendering.
    static int fresh = 0; // benchmark may run this more than once
    const std::string variant = answer_100k() + "\nend " + std::to_string(fresh++) + "\n";
    const Theme theme = dark_theme();
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    const auto md = render_markdown_shared(variant, 80, theme);
    g_counting = false;
    state.counters["kept_heap_MiB"] = static_cast<double>(g_live.load()) / (1024.0 * 1024.0);
    state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load()) / (1024.0 * 1024.0);
    std::size_t spans = 0;
    for (const auto& line : md->lines) spans += line.spans.size();
    state.counters["lines"] = static_cast<double>(md->lines.size());
    state.counters["spans"] = static_cast<double>(spans);
}
BENCHMARK(BM_MarkdownSharedMiss)->Unit(benchmark::kMillisecond);

void BM_MarkdownSharedHit(benchmark::State& state) { markdown_hit(state, render_markdown_shared); }
BENCHMARK(BM_MarkdownSharedHit)->Unit(benchmark::kMicrosecond);

void BM_Md4cHtml(benchmark::State& state) {
    const std::string text = answer_100k();
    for (auto _ : state) {
        std::string out;
        md_html(text.data(), static_cast<MD_SIZE>(text.size()),
                [](const MD_CHAR* s, MD_SIZE n, void* u) { static_cast<std::string*>(u)->append(s, n); }, &out,
                MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH, 0);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Md4cHtml)->Unit(benchmark::kMillisecond);

} // namespace
