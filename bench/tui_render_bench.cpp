// The terminal UI's renderers against reference programs on the same input in the same run:
// render_markdown of a 100 KB answer (a cache miss, and a hit) beside md4c's HTML renderer, and
// render_diff of a 4000-line edit beside the `source-highlight` program on the new file (both
// with a fresh cache each time). The diff's peak heap growth is reported as a counter.

#include <qorva_cli/tui/render/diff.hpp>
#include <qorva_cli/tui/render/markdown.hpp>

#include <benchmark/benchmark.h>
#include <md4c-html.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <string>
#include <unistd.h>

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

void BM_MarkdownMiss(benchmark::State& state) {
    const std::string text = answer_100k();
    const Theme theme = dark_theme();
    std::uint16_t width = 80;
    for (auto _ : state) {
        // A new width each time: never a cache hit.
        auto md = render_markdown(text, width, theme);
        benchmark::DoNotOptimize(md);
        width = static_cast<std::uint16_t>(width == 60000 ? 80 : width + 1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownMiss)->Unit(benchmark::kMillisecond);

void BM_MarkdownHit(benchmark::State& state) {
    const std::string text = answer_100k();
    const Theme theme = dark_theme();
    (void)render_markdown(text, 80, theme);
    for (auto _ : state) {
        auto md = render_markdown(text, 80, theme);
        benchmark::DoNotOptimize(md);
    }
}
BENCHMARK(BM_MarkdownHit)->Unit(benchmark::kMicrosecond);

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
