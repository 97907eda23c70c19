// The diagnostics surface: the checks running on their own thread (the page says so, "r" starts
// a fresh run, a hanging check never holds a key), the doctor, cost and memory pages, page keys
// and the two-step delete over a temporary memory directory.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/diagnostics/diagnostics.hpp>

#include <qorva_memory/paths/paths.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace qorva_cli::tui {
namespace {
namespace diagnostics_test {

using qorva_providers::health::ProviderHealth;
using qorva_providers::health::ProviderHealthStatus;
using qorva_term::KeyCode;
using testing::chr;
using testing::code;

/// A check run that waits until the test opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int runs = 0;
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

DiagnosticsRows sample_rows() {
    DiagnosticsRows rows;
    rows.doctor = {CheckRow{"git", "git version 2.39.2", CheckRowStatus::Ok},
                   CheckRow{"ffmpeg", "not found — apt install ffmpeg", CheckRowStatus::Fail},
                   CheckRow{"sandbox", "skipped (no bwrap)", CheckRowStatus::Warn}};
    rows.providers = {ProviderHealth{"Anthropic", "reachable", ProviderHealthStatus::Reachable},
                      ProviderHealth{"OpenAI", "no key", ProviderHealthStatus::NoKey},
                      ProviderHealth{"Groq", "401: bad key", ProviderHealthStatus::Failed}};
    rows.integrations = integration_key_rows(qorva_base::MapEnvironment{{"GITHUB_TOKEN", "t"}});
    return rows;
}

struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env;
    std::filesystem::path project;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    App app{SurfaceKind::Diagnostics};
    std::optional<DiagnosticsSurface> surface;

    explicit Fixture(bool gated = false) : env({{"QORVA_MEMORY_DIR", dir.file("base").string()}}) {
        project = dir.make_dir("project");
        DiagnosticsSources sources;
        sources.runner = [gate = gate, gated] {
            std::unique_lock lock(gate->mutex);
            ++gate->runs;
            if (gated) gate->cv.wait(lock, [&] { return gate->open; });
            return sample_rows();
        };
        sources.project_root = [this] { return std::optional(project); };
        sources.env = &env;
        surface.emplace(std::move(sources));
    }
    ~Fixture() { gate->release(); }
    DiagnosticsSurface& s() { return *surface; }
    /// Ticks until the checks' rows are in.
    void settle() {
        for (int i = 0; i < 2000 && s().probes_running(); ++i) {
            (void)s().on_tick(app);
            if (s().probes_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(s().probes_running());
    }
    std::filesystem::path memory_dir() {
        auto memory = qorva_memory::project_auto_memory_dir(project, env);
        std::filesystem::create_directories(*memory);
        return *memory;
    }
};

TEST(DiagnosticsSurface, ChecksRunOnTheirOwnThreadAndTheKeysKeepWorking) {
    Fixture f(/*gated=*/true);
    f.s().on_enter(f.app); // returns while the check is held
    EXPECT_TRUE(f.s().probes_running());
    EXPECT_NE(testing::screen_only(f.s(), f.app, 70, 6).find("Running system checks…"), std::string::npos);
    // Keys are answered while the check hangs: page switches and a fresh run with "r".
    (void)f.s().handle_key(chr(U'2'), f.app);
    EXPECT_EQ(f.s().page, DiagnosticsPage::Cost);
    (void)f.s().handle_key(chr(U'1'), f.app);
    (void)f.s().handle_key(chr(U'r'), f.app);
    EXPECT_TRUE(f.s().probes_running());
    EXPECT_FALSE(f.s().loaded);
    f.gate->release();
    f.settle();
    EXPECT_TRUE(f.s().loaded);
    EXPECT_EQ(f.s().doctor_rows.size(), 3u);
    ASSERT_EQ(f.s().provider_rows.size(), 3u);
    EXPECT_EQ(f.s().provider_rows[1], (CheckRow{"OpenAI", "no key", CheckRowStatus::Warn}));
    EXPECT_EQ(f.s().provider_rows[2].status, CheckRowStatus::Fail);
    // "r" elsewhere than on the doctor page does nothing.
    (void)f.s().handle_key(chr(U'3'), f.app);
    (void)f.s().handle_key(chr(U'r'), f.app);
    EXPECT_FALSE(f.s().probes_running());
    // Re-entering runs the checks again. The run "r" dropped may start its thread late on a busy
    // machine: both earlier runs are counted first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(f.gate->mutex);
            if (f.gate->runs >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int runs = [&] {
        std::lock_guard lock(f.gate->mutex);
        return f.gate->runs;
    }();
    ASSERT_EQ(runs, 2);
    f.s().on_enter(f.app);
    f.settle();
    std::lock_guard lock(f.gate->mutex);
    EXPECT_EQ(f.gate->runs, runs + 1);
}

TEST(DiagnosticsSurface, RecentErrorsNewestTenOnePerEntry) {
    std::vector<TranscriptEntry> transcript;
    for (int i = 0; i < 11; ++i)
        transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{fmt::format("Error: number {}", i)}}});
    transcript.push_back(TranscriptEntry{TranscriptRole::System,
                                         {TextBlock{"note"}, TextBlock{"Rate limit hit"}, TextBlock{"Budget exceeded now"}}});
    transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {TextBlock{"Error: not a notice"}}});
    transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"Budget exceeded"}, TextBlock{"Error ["}}});
    transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"Error"}, TextBlock{"Turn ended unexpectedly: x"}}});
    const auto errors = recent_error_texts(transcript);
    ASSERT_EQ(errors.size(), 10u);
    EXPECT_EQ(errors[0], "Turn ended unexpectedly: x");
    EXPECT_EQ(errors[1], "Error [");
    EXPECT_EQ(errors[2], "Rate limit hit");
    EXPECT_EQ(errors[3], "Error: number 10");
    EXPECT_EQ(errors[9], "Error: number 4");
}

TEST(DiagnosticsSurface, DoctorGolden) {
    Fixture f;
    f.s().on_enter(f.app);
    f.settle();
    f.app.transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{"Error: the provider said no"}}});
    f.app.status.model = "claude-sonnet";
    f.app.context_tokens = 120000;
    f.app.context_window = 100000;
    f.app.stream_output_tokens = 321;
    testing::expect_golden("diagnostics_doctor", testing::draw_screen(f.s(), f.app, 96, 40));
    // No usage at all: the budget section says so.
    f.app.context_tokens = f.app.context_window = f.app.stream_output_tokens = 0;
    f.app.transcript.clear();
    const std::string screen = testing::screen_only(f.s(), f.app, 96, 40);
    EXPECT_NE(screen.find("no usage recorded yet"), std::string::npos) << screen;
    EXPECT_NE(screen.find("none — clean session"), std::string::npos) << screen;
}

TEST(DiagnosticsSurface, CostPage) {
    Fixture f;
    (void)f.s().handle_key(code(KeyCode::Tab), f.app);
    EXPECT_EQ(f.s().page, DiagnosticsPage::Cost);
    EXPECT_NE(testing::screen_only(f.s(), f.app, 80, 5).find("No cost recorded yet — spend appears here once a session runs."),
              std::string::npos);
    f.app.session_cost = CostReport{"sess-42", {}, 0.05};
    const std::string none = testing::screen_only(f.s(), f.app, 80, 8);
    EXPECT_NE(none.find("$0.0500   (0 turns)"), std::string::npos) << none;
    EXPECT_NE(none.find("(no per-turn breakdown available for this session)"), std::string::npos) << none;
    f.app.session_cost = CostReport{"sess-42",
                                    {CostTurnRow{"claude-sonnet", "anthropic", 1, 0.0123},
                                     CostTurnRow{"gpt-4o", "openai", 12, 1.21777}},
                                    1.23007};
    testing::expect_golden("diagnostics_cost", testing::draw_screen(f.s(), f.app, 80, 9));
    (void)f.s().handle_key(code(KeyCode::BackTab), f.app);
    EXPECT_EQ(f.s().page, DiagnosticsPage::Doctor);
    (void)f.s().handle_key(code(KeyCode::BackTab), f.app);
    EXPECT_EQ(f.s().page, DiagnosticsPage::Memory);
}

TEST(DiagnosticsSurface, MemoryPageSelectionAndTwoStepDelete) {
    Fixture f;
    f.s().on_enter(f.app);
    f.settle();
    (void)f.s().handle_key(chr(U'3'), f.app);
    EXPECT_NE(testing::screen_only(f.s(), f.app, 80, 5).find("Long-term memory is empty"), std::string::npos);
    const auto memory = f.memory_dir();
    const auto base = std::filesystem::file_time_type::clock::now();
    const char* files[][2] = {{"a.md", "---\nname: a\ndescription: prefers tabs\ntype: user\n---\n"},
                              {"b.md", "---\nname: b\ndescription: the build uses ninja\ntype: project\n---\n"},
                              {"c.md", "no front matter\n"}};
    for (int i = 0; i < 3; ++i) {
        const auto path = f.dir.write(std::filesystem::relative(memory / files[i][0], f.dir.path()), files[i][1]);
        std::filesystem::last_write_time(path, base - std::chrono::hours(3 - i));
    }
    f.s().selected = 5;
    f.s().load_memory_entries();
    ASSERT_EQ(f.s().memory_entries.size(), 3u);
    EXPECT_EQ(f.s().selected, 2u);
    (void)f.s().handle_key(chr(U'j'), f.app);
    EXPECT_EQ(f.s().selected, 2u);
    (void)f.s().handle_key(code(KeyCode::Up), f.app);
    (void)f.s().handle_key(chr(U'k'), f.app);
    (void)f.s().handle_key(chr(U'k'), f.app);
    EXPECT_EQ(f.s().selected, 0u);
    const std::string first = f.s().memory_entries[0].name;

    // "d", Down, "d": the second press arms the new entry instead of deleting.
    (void)f.s().handle_key(chr(U'd'), f.app);
    EXPECT_EQ(f.s().confirm_delete, std::optional<std::size_t>(0));
    (void)f.s().handle_key(code(KeyCode::Down), f.app);
    EXPECT_FALSE(f.s().confirm_delete.has_value());
    (void)f.s().handle_key(chr(U'd'), f.app);
    EXPECT_EQ(f.s().confirm_delete, std::optional<std::size_t>(1));
    testing::expect_golden("diagnostics_memory_confirm", testing::draw_screen(f.s(), f.app, 80, 9));
    // "d" on another page neither deletes nor disarms; any other key disarms.
    (void)f.s().handle_key(chr(U'1'), f.app);
    EXPECT_FALSE(f.s().confirm_delete.has_value());
    (void)f.s().handle_key(chr(U'3'), f.app);
    (void)f.s().handle_key(chr(U'd'), f.app);
    (void)f.s().handle_key(chr(U'1'), f.app);
    (void)f.s().handle_key(chr(U'3'), f.app);
    (void)f.s().handle_key(code(KeyCode::Delete), f.app);
    EXPECT_EQ(f.s().confirm_delete, std::optional<std::size_t>(1));
    const std::string name = f.s().memory_entries[1].name;
    (void)f.s().handle_key(code(KeyCode::Delete), f.app);
    EXPECT_FALSE(std::filesystem::exists(memory / name));
    EXPECT_EQ(f.s().memory_entries.size(), 2u);
    ASSERT_FALSE(f.app.transcript.empty());
    EXPECT_EQ(join_text_blocks(f.app.transcript.back()), fmt::format("Deleted memory entry `{}`", name));
    EXPECT_TRUE(std::filesystem::exists(memory / first));

    // A listed file replaced by a link out of the directory is not followed.
    const auto outside = f.dir.write("outside.md", "keep me");
    const auto target = f.s().memory_entries[0].path;
    const std::string linked = f.s().memory_entries[0].name;
    std::filesystem::remove(target);
    std::filesystem::create_symlink(outside, target);
    f.s().selected = 0;
    (void)f.s().handle_key(chr(U'd'), f.app);
    (void)f.s().handle_key(chr(U'd'), f.app);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(join_text_blocks(f.app.transcript.back()).starts_with(fmt::format("Failed to delete memory entry `{}`: ", linked)))
        << join_text_blocks(f.app.transcript.back());
}

TEST(DiagnosticsSurface, TabRowAndTinyAreas) {
    Fixture f;
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 40, 3});
    qorva_term::Frame frame{buf, std::nullopt};
    const Theme theme = testing::slot_theme();
    f.s().draw(frame, buf.area(), f.app, theme);
    EXPECT_TRUE(testing::screen_text(buf).starts_with(" /doctor    /cost    /memory\n┌")) << testing::screen_text(buf);
    EXPECT_EQ(buf.at(1, 0).fg, theme.accent);
    EXPECT_EQ(buf.at(12, 0).fg, theme.text_faint);
    qorva_term::Buffer empty(qorva_term::Rect{0, 0, 40, 1});
    qorva_term::Frame empty_frame{empty, std::nullopt};
    f.s().draw(empty_frame, qorva_term::Rect{0, 0, 0, 1}, f.app, theme);
    EXPECT_EQ(testing::screen_text(empty), "\n");
}

} // namespace diagnostics_test
} // namespace
} // namespace qorva_cli::tui
