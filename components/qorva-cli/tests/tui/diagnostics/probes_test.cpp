// The diagnostics rows: doctor outcomes, integration keys, the memory list and its delete.

#include <qorva_cli/tui/diagnostics/probes.hpp>

#include <qorva_memory/paths/paths.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace qorva_cli::tui {
namespace {

using doctor::CheckResult;
using doctor::CheckStatus;

TEST(DoctorCheckRows, Table) {
    const std::vector<CheckResult> results = {
        {"binary", CheckStatus::Pass, "0.10.0", {}},
        {"chromium", CheckStatus::Fail, "", {}},
        {"xdotool", CheckStatus::Fail, "", {"apt install xdotool"}},
        {"display", CheckStatus::Warn, "no DISPLAY", {"start Xvfb"}},
        {"macos", CheckStatus::Skip, "not macOS", {}},
        {"keys", CheckStatus::Manual, "set BROWSERBASE_API_KEY", {}},
    };
    EXPECT_EQ(doctor_check_rows(results), (std::vector<CheckRow>{
                                              {"binary", "0.10.0", CheckRowStatus::Ok},
                                              {"chromium", "not found", CheckRowStatus::Fail},
                                              {"xdotool", "not found — apt install xdotool", CheckRowStatus::Fail},
                                              {"display", "no DISPLAY", CheckRowStatus::Warn},
                                              {"macos", "skipped (not macOS)", CheckRowStatus::Warn},
                                              {"keys", "set BROWSERBASE_API_KEY", CheckRowStatus::Warn},
                                          }));
}

TEST(IntegrationKeyRows, PresentValidAndNotEmpty) {
    const auto rows = integration_key_rows(qorva_base::MapEnvironment{
        {"OPENAI_API_KEY", "sk-x"}, {"GITHUB_TOKEN", ""}, {"NOTION_TOKEN", std::string("\xff\xfe")}, {"BRAVE_API_KEY", "b"}});
    ASSERT_EQ(rows.size(), 12u);
    std::vector<std::string> set;
    for (const auto& row : rows)
        if (row.set) set.push_back(row.name);
    EXPECT_EQ(set, (std::vector<std::string>{"web_search", "transcribe_audio", "vision_analyze", "tts"}));
    EXPECT_EQ(rows.front().name, "github");
    EXPECT_FALSE(integration_key_rows(qorva_base::MapEnvironment{{"OPENAI_API_KEY", ""}}).back().set);
}

TEST(MemoryEntryRows, ListsTheProjectsMemoryFiles) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", dir.file("base").string()}};
    const auto project = dir.make_dir("project");
    EXPECT_TRUE(memory_entry_rows(project, env).empty()); // no memory directory yet
    const auto memory = qorva_memory::project_auto_memory_dir(project, env);
    ASSERT_TRUE(memory);
    std::filesystem::create_directories(*memory);
    const auto rel = std::filesystem::relative(*memory, dir.path());
    dir.write(rel / "prefs.md", "---\nname: prefs\ndescription: likes tabs\ntype: user\n---\nbody\n");
    dir.write(rel / "loose.md", "no front matter\n");
    auto rows = memory_entry_rows(project, env);
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(rows[0], (MemoryEntryRow{"loose.md", *memory / "loose.md", "unknown", "(no description)"}));
    EXPECT_EQ(rows[1], (MemoryEntryRow{"prefs.md", *memory / "prefs.md", "user", "likes tabs"}));
}

TEST(RemoveMemoryFile, OnlyRegularFilesDirectlyInside) {
    qorva_testkit::TempDir dir;
    const auto memory = dir.make_dir("memory");
    const auto inside = dir.write("memory/a.md", "x");
    const auto outside = dir.write("secret.txt", "keep");
    dir.make_dir("memory/sub");
    const auto nested = dir.write("memory/sub/b.md", "y");
    std::filesystem::create_symlink(outside, memory / "link.md");

    EXPECT_FALSE(remove_memory_file(memory, memory / "link.md"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_FALSE(remove_memory_file(memory, memory / ".." / "secret.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_FALSE(remove_memory_file(memory, nested));
    EXPECT_FALSE(remove_memory_file(memory, memory / "sub"));
    EXPECT_FALSE(remove_memory_file(memory, memory / "missing.md"));
    EXPECT_TRUE(remove_memory_file(memory, inside));
    EXPECT_FALSE(std::filesystem::exists(inside));
}

TEST(DiagnosticsProbes, RowsArriveWithoutWaitingAndOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    DiagnosticsProbes probes([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        return DiagnosticsRows{{CheckRow{"binary", "ok", CheckRowStatus::Ok}}, {}, {}};
    });
    EXPECT_FALSE(probes.ready());
    EXPECT_FALSE(probes.take());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 2000 && !probes.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto rows = probes.take();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->doctor.at(0).name, "binary");
    EXPECT_FALSE(probes.take());

    DiagnosticsProbes failing([]() -> DiagnosticsRows { throw std::runtime_error("boom"); });
    for (int i = 0; i < 2000 && !failing.ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto failed = failing.take();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->doctor.at(0), (CheckRow{"diagnostics", "the checks stopped: boom", CheckRowStatus::Fail}));
}

} // namespace
} // namespace qorva_cli::tui
