// Frame time of the terminal UI at 200x60: the whole frame (header, workspace, status row)
// over a 500-entry transcript that is cached and scrolled one line a frame, and while a
// 100 KB answer streams into a view that follows it; beside the toolkit's bare draw and
// flush of a full-screen paragraph of the same size, in the same run.

#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace qorva_cli::tui;

constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;

// The directory is made once per process. mkdtemp writes the final name over the X characters in
// place, which is why the template is a mutable string.
std::filesystem::path scratch() {
    static const std::filesystem::path dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "tui-frame-bench-XXXXXX").string();
        return std::filesystem::path(mkdtemp(t.data()));
    }();
    return dir;
}

// Bold text, inline code and a list give the Markdown renderer real work, and the number makes
// each entry's text different.
std::string answer_text(int i) {
    return "Here is **step " + std::to_string(i) +
           "** of the plan: read the `config` module, then adjust the loader so that it keeps the\n"
           "previous values when a key is missing.\n\n- first item\n- second item with `code`\n";
}

// Roles rotate by remainder: entry 3 is from the user, 4 from the assistant, 5 from the system.
// Over 500 entries that makes 167, 167 and 166.
void fill_transcript(App& app) {
    for (int i = 0; i < 500; ++i) {
        switch (i % 3) {
            case 0: app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{"Please look at part " + std::to_string(i)}}}); break;
            case 1: app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {TextBlock{answer_text(i)}}}); break;
            default: app.transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"Checkpoint " + std::to_string(i) + " saved."}}}); break;
        }
    }
}

// The member order matters: the terminal is built on the backend, and the surfaces on the app, so
// each has to come after what it uses.
struct Scene {
    App app{SurfaceKind::Workspace};
    // Optional so that the constructor can fill in the app's fields first and build the surfaces
    // from them afterwards.
    std::optional<Surfaces> surfaces;
    qorva_term::MemoryBackend backend{{kCols, kRows}};
    qorva_term::Terminal terminal{backend, {kCols, kRows}};
    Theme theme = dark_theme();
    Scene() {
        app.status.model = "anthropic/claude-bench";
        app.context_window = 200000;
        app.context_tokens = 51234;
        // The frecency file is placed in the scratch directory.
        surfaces.emplace(app, Surfaces::Options{false, scratch() / "frecency.json"});
    }
    // One whole frame as the benchmarks time it: the tick advances, the app is drawn over the full
    // area, and the backend's output is taken so that it doesn't carry over to the next frame.
    void frame() {
        ++app.frame_tick;
        auto drawn = terminal.draw([&](qorva_term::Frame& f) { draw_app(*surfaces, f, f.area(), app, theme); });
        benchmark::DoNotOptimize(drawn);
        (void)backend.take_written();
    }
};

void BM_BareParagraph(benchmark::State& state) {
    qorva_term::MemoryBackend backend{{kCols, kRows}};
    qorva_term::Terminal terminal{backend, {kCols, kRows}};
    std::vector<qorva_term::Line> lines;
    for (int i = 0; i < 2 * kRows; ++i) {
        std::string text;
        while (text.size() < kCols) text += "word" + std::to_string(i) + " ";
        // The words overshoot the width, so the line is cut to 200 characters; 34 times "word7 "
        // is 204.
        text.resize(kCols);
        lines.push_back(qorva_term::Line::plain(text));
    }
    std::uint32_t scroll = 0;
    for (auto _ : state) {
        // One line further each frame, as the scrolled transcript does.
        scroll = (scroll + 1) % kRows;
        auto drawn = terminal.draw([&](qorva_term::Frame& f) {
            qorva_term::draw_paragraph(f.buffer, f.area(), qorva_term::Paragraph{lines, false, scroll, {}});
        });
        benchmark::DoNotOptimize(drawn);
        (void)backend.take_written();
    }
}
BENCHMARK(BM_BareParagraph)->Unit(benchmark::kMicrosecond);

void BM_CachedTranscriptScrolling(benchmark::State& state) {
    Scene scene;
    fill_transcript(scene.app);
    // Draws once before the loop, so the first rendering of the 500 entries is not timed.
    scene.frame();
    // The cast to a reference throws if the active surface is not the workspace.
    auto& ws = dynamic_cast<WorkspaceSurface&>(scene.surfaces->active());
    ws.pinned = true;
    std::uint16_t offset = 0;
    for (auto _ : state) {
        // The counter wraps at 400 and one is added below, so the offset used runs from 1 to 400
        // and is never 0. The cast is needed because the sum is an int.
        offset = static_cast<std::uint16_t>((offset + 1) % 400);
        ws.scroll_offset = offset + 1;
        scene.frame();
    }
    // A plain total for the scene's cache, not divided by the iterations, and it includes the
    // frame drawn before the loop.
    state.counters["renders"] = static_cast<double>(ws.transcript_cache.renders);
}
BENCHMARK(BM_CachedTranscriptScrolling)->Unit(benchmark::kMicrosecond);

// No frame is drawn before the loop, so the first timed one also meets the transcript for the
// first time.
void BM_StreamingAnswerFollowed(benchmark::State& state) {
    Scene scene;
    fill_transcript(scene.app);
    scene.app.streaming = true;
    scene.app.turn_seed = 7;
    std::string full;
    // Whole answers are added until the text reaches 102400 bytes, so it ends slightly above that.
    for (int i = 0; full.size() < 100 * 1024; ++i) full += answer_text(i);
    std::size_t shown = 0;
    auto& ws = dynamic_cast<WorkspaceSurface&>(scene.surfaces->active());
    for (auto _ : state) {
        // About 60 bytes a frame, as a fast model streams; the whole 100 KB, then again.
        shown = shown + 60 > full.size() ? 60 : shown + 60;
        // Copies the prefix anew each frame, and that copy is part of the time. The text is plain
        // ASCII, so a cut at any byte leaves whole characters. One pass takes about 1,700 frames.
        scene.app.stream_text.assign(full, 0, shown);
        scene.frame();
    }
    state.counters["renders"] = static_cast<double>(ws.transcript_cache.renders);
}
BENCHMARK(BM_StreamingAnswerFollowed)->Unit(benchmark::kMicrosecond);

void BM_StreamingAnswerFollowedFull(benchmark::State& state) {
    // The worst case: the answer is already 100 KB long and grows further.
    Scene scene;
    fill_transcript(scene.app);
    scene.app.streaming = true;
    std::string full;
    for (int i = 0; full.size() < 100 * 1024; ++i) full += answer_text(i);
    // A copy, because full is needed again each time the text is reset.
    scene.app.stream_text = full;
    int i = 0;
    for (auto _ : state) {
        // Nineteen words and then a newline, so the growing end is made of 95-character lines and
        // the last line keeps changing.
        scene.app.stream_text += (++i % 20 == 0) ? "\n" : "word ";
        // Going back to the start at 110 KB, after about 2,100 frames, keeps the text's size
        // within a narrow range however many iterations run.
        if (scene.app.stream_text.size() > 110 * 1024) scene.app.stream_text = full;
        scene.frame();
    }
}
BENCHMARK(BM_StreamingAnswerFollowedFull)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
