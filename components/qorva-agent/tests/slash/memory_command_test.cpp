// The memory command: its report and its answer to clearing a partition, against a scripted
// memory and a real store in a temporary directory.

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_base/env.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_agent::slash {
namespace {
namespace memory_command_test {

namespace qm = qorva_memory;
template <class T> using Result = qm::MemoryResult<T>;

/// Answers the three operations the command uses from what the test set up and records the
/// clear calls; every other operation fails loudly.
class ScriptedMemory final : public qm::Memory {
public:
    // Both sections start as successful and empty. A test assigns rows, or an error to make that
    // one section fail.
    Result<std::vector<qm::Procedure>> procedures = std::vector<qm::Procedure>{};
    Result<std::vector<qm::UserModelEntry>> core = std::vector<qm::UserModelEntry>{};
    /// Rows deleted per tier name; a tier listed in `failing_tiers` fails instead.
    std::map<std::string, std::uint64_t> deleted;
    std::map<std::string, qm::MemoryError> failing_tiers;

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    Result<std::vector<qm::Procedure>> list_procedures(qm::MemoryTier tier,
                                                       qm::CallerToken) const override {
        // The tier goes into the recorded text, so a test also sees which tier was asked for, as
        // in "list_procedures project".
        record(fmt::format("list_procedures {}", qm::tier_name(tier)));
        return procedures;
    }
    Result<std::vector<qm::UserModelEntry>> user_model(qm::CallerToken) const override {
        record("user_model");
        return core;
    }
    Result<std::uint64_t> clear_partition(qm::MemoryPartition partition, qm::MemoryTier tier,
                                          qm::CallerToken) const override {
        const std::string tier_text(qm::tier_name(tier));
        // Recorded before a result is chosen, so a call shows up in calls() whatever it returns.
        record(fmt::format("clear_partition {} {}", qm::partition_name(partition), tier_text));
        if (auto failing = failing_tiers.find(tier_text); failing != failing_tiers.end())
            return std::unexpected(failing->second);
        auto found = deleted.find(tier_text);
        // A tier the test didn't set up counts as zero rows, not as an error.
        return found == deleted.end() ? 0 : found->second;
    }

    Result<qorva_base::Uuid> record_episode(qm::Episode, qm::CallerToken) const override {
        return unused();
    }
    Result<qorva_base::Uuid> assert_fact(qm::Fact, qm::CallerToken) const override {
        return unused();
    }
    Result<qorva_base::Uuid> upsert_procedure(qm::Procedure, qm::CallerToken) const override {
        return unused();
    }
    Result<void> update_user_model(std::string, nlohmann::json, qm::CallerToken) const override {
        return unused();
    }
    Result<std::vector<qm::SearchHit>> search(qm::SearchQuery, qm::CallerToken) const override {
        return unused();
    }
    Result<qm::Episode> get_episode(const qorva_base::Uuid&, qm::CallerToken) const override {
        return unused();
    }
    Result<qm::DreamReport> dream_now() const override { return unused(); }
    Result<qm::CompactionReport> compact(std::uint64_t) const override { return unused(); }
    Result<void> record_procedure_outcome(std::string, qm::ProcedureOutcome) const override {
        return unused();
    }
    Result<std::vector<qm::Procedure>> select_procedures(qm::MemoryTier, std::size_t, std::uint64_t,
                                                         qm::CallerToken) const override {
        return unused();
    }
    Result<std::uint64_t> ingest_kg(std::string) const override { return unused(); }

private:
    // Const because the overridden operations are const; the mutex and the list are mutable for
    // the same reason.
    void record(std::string call) const {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    // ADD_FAILURE marks the test as failed but doesn't leave the function, so a value must still
    // be returned. An std::unexpected converts to a result of any value type, void included, which
    // lets this one helper serve operations with different return types.
    std::unexpected<qm::MemoryError> unused() const {
        ADD_FAILURE() << "the memory command called an operation it does not use";
        return std::unexpected(qm::MemoryError::io("unused"));
    }

    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

// The two counters differ by one on purpose: procedure(1, ...) has 1 success in 2 uses and is
// reported as "uses=1/2", so swapped counters would show.
qm::Procedure procedure(int n, qm::ProcedureStatus status) {
    qm::Procedure p;
    p.name = fmt::format("proc-{}", n);
    p.status = status;
    p.use_count = n + 1;
    p.success_count = n;
    return p;
}

// Flattens a result into one string, so a single comparison covers both the kind of outcome and
// its text. Errors get the prefix "bad: ", and an outcome other than a reply gives a fixed text
// that no expectation here uses.
std::string reply_of(const SlashResult& result) {
    if (!result) return "bad: " + result.error().display();
    const auto* reply = std::get_if<SlashReply>(&*result);
    return reply ? reply->text : "not a reply";
}

// Words after "show" don't narrow the report: "semantic" and the surplus "x" give the same text as
// no arguments. The call list holds both reads twice, so each run asks the memory again and
// nothing is kept from the first.
TEST(MemoryCommand, ShowAndNoArgsGiveTheSameReport) {
    auto memory = std::make_shared<ScriptedMemory>();
    memory->procedures = std::vector<qm::Procedure>{procedure(1, qm::ProcedureStatus::Active),
                                                    procedure(2, qm::ProcedureStatus::Pinned)};
    // One string and one object, to show that values are printed as JSON: the string keeps its
    // quotes and the object stays on one line.
    memory->core = std::vector<qm::UserModelEntry>{{"style", nlohmann::json("terse"), 0},
                                                   {"tz", nlohmann::json{{"name", "UTC"}}, 0}};
    MemoryCommand command(memory);
    const std::string expected = "Memory partitions (procedural / core / per-partition counts)\n"
                                 "  Procedural [project]: 2 entries\n"
                                 "    - proc-1 [active] uses=1/2\n"
                                 "    - proc-2 [pinned] uses=2/3\n"
                                 "  Core (user_model): 2 entries\n"
                                 "    - style = \"terse\"\n"
                                 "    - tz = {\"name\":\"UTC\"}\n";
    EXPECT_EQ(reply_of(command.run({"memory", {}})), expected);
    EXPECT_EQ(reply_of(command.run({"memory", {"show", "semantic", "x"}})), expected);
    EXPECT_EQ(memory->calls(), (std::vector<std::string>{"list_procedures project", "user_model",
                                                         "list_procedures project", "user_model"}));
}

// Ten is the last count shown in full, and twelve is past the limit. With 12 rows a section prints
// its first ten and then "... +2 more", while its heading still gives the full count of 12. The
// limit applies to each section separately.
TEST(MemoryCommand, TheReportListsTenRowsPerSection) {
    for (const int count : {10, 12}) {
        auto memory = std::make_shared<ScriptedMemory>();
        std::vector<qm::Procedure> procedures;
        std::vector<qm::UserModelEntry> core;
        std::string expected =
            fmt::format("Memory partitions (procedural / core / per-partition counts)\n"
                        "  Procedural [project]: {} entries\n",
                        count);
        // Each row goes into the memory, but only the first ten go into the expected text. The
        // procedures must keep their given order: sorted by name, proc-10 and proc-11 would come
        // before proc-2 and push later rows out of the ten.
        for (int i = 0; i < count; ++i) {
            procedures.push_back(procedure(i, qm::ProcedureStatus::Staged));
            // Two digits keep the text order of the keys equal to their numeric order, so k02
            // comes before k10 either way.
            core.push_back({fmt::format("k{:02}", i), nlohmann::json(i), 0});
            if (i < 10) expected += fmt::format("    - proc-{} [staged] uses={}/{}\n", i, i, i + 1);
        }
        // The 2 is fixed because 12 is the only count here above ten; another count in the loop
        // would need its own remainder.
        if (count > 10) expected += "    ... +2 more\n";
        expected += fmt::format("  Core (user_model): {} entries\n", count);
        for (int i = 0; i < count && i < 10; ++i)
            expected += fmt::format("    - k{:02} = {}\n", i, i);
        if (count > 10) expected += "    ... +2 more\n";
        memory->procedures = procedures;
        memory->core = core;
        EXPECT_EQ(slash_memory_report(*memory), expected) << count;
    }
}

// The error takes the place of the entry count on the section's own line, and no rows follow it.
// The core section is still read and printed, so one failing read doesn't hide the other half of
// the report.
TEST(MemoryCommand, AFailingSectionShowsItsErrorAndTheOtherGoesOn) {
    auto memory = std::make_shared<ScriptedMemory>();
    memory->procedures = std::unexpected(qm::MemoryError::io("disk gone"));
    memory->core = std::vector<qm::UserModelEntry>{{"a", nlohmann::json(1), 0}};
    EXPECT_EQ(slash_memory_report(*memory),
              fmt::format("Memory partitions (procedural / core / per-partition counts)\n"
                          "  Procedural [project]: error: {}\n"
                          "  Core (user_model): 1 entries\n"
                          "    - a = 1\n",
                          qm::MemoryError::io("disk gone").display()));
}

/// What `/memory clear` says before the files it names.
std::string not_supported(std::string_view partition) {
    // The part of the answer shared by both clear tests. The list of files after it differs:
    // general descriptions for a scripted memory, real paths for an open store.
    return fmt::format("/memory clear {}: clearing memory is not supported; nothing was deleted.\n"
                       "To remove what memory holds, end every session of the program and delete "
                       "these files:\n",
                       partition);
}

TEST(MemoryCommand, ClearDeletesNothingAndSaysSoInsteadOfACount) {
    // The five partition names the command accepts, spelt in lower case.
    for (const std::string partition : {"working", "episodic", "semantic", "procedural", "core"}) {
        auto memory = std::make_shared<ScriptedMemory>();
        // Rows are there to be deleted, so a command that did call clear_partition would have
        // counts to report. The expected text has no count, and the empty call list proves that
        // the memory wasn't asked.
        memory->deleted = {{"session", 3}, {"global", 7}};
        MemoryCommand command(memory);
        // A scripted memory has no files of its own, so the answer describes the usual places in
        // general terms, with <project> left as a placeholder.
        EXPECT_EQ(reply_of(command.run({"memory", {"clear", partition}})),
                  not_supported(partition) +
                      "  - the project's database: .quorvel-core/memory/memory.db in the project, with its "
                      "-wal and -shm files\n"
                      "  - the memory/ folder of the data home (or of QORVA_MEMORY_DIR): its databases and "
                      "change logs\n"
                      "  - projects/<project>/memory/ there: user-model.json and MEMORY.md\n")
            << partition;
        EXPECT_TRUE(memory->calls().empty()) << partition;
    }
}

TEST(MemoryCommand, ClearNamesEveryFileOfTheOpenStoreTheChangeLogsAndTheUserModelIncluded) {
    qorva_testkit::TempDir dir("memory-clear");
    // Points the memory's base folder into the temporary directory, so the test neither reads nor
    // writes the data home of whoever runs it.
    qorva_base::MapEnvironment env({{"QORVA_MEMORY_DIR", (dir.path() / "base").string()}});
    const auto project = dir.path() / "project";
    auto opened = qm::open_partitioned_memory(project, "boot", env);
    // The test stops here when the store can't be opened, because the next step dereferences the
    // result.
    ASSERT_TRUE(opened) << opened.error().display();
    // The opened store is moved into shared ownership. The command takes the same kind of handle
    // as in the scripted tests, but this one has real paths behind it, which the answer then
    // spells out.
    MemoryCommand command(std::make_shared<const qm::TracedMemory>(std::move(*opened)));
    // Resolved with the same project and environment as the store, so the folder compared below is
    // the one for this project under the temporary base.
    const auto files = qm::project_auto_memory_dir(project, env);
    ASSERT_TRUE(files);
    // The partition appears only in the first line of the answer; the files listed are those of
    // the whole store, not of "semantic" alone.
    EXPECT_EQ(reply_of(command.run({"memory", {"clear", "semantic"}})),
              not_supported("semantic") +
                  fmt::format("  - the project's database: {}, with memory.db-wal and memory.db-shm beside it\n"
                              "  - the memory folder: {}/ (memory.db and audit.db, sessions/*.db, "
                              "changelog/*.changelog.jsonl, each database with its -wal and -shm)\n"
                              "  - the project's file memory: {}/ (user-model.json, MEMORY.md and its topic "
                              "files)\n",
                              (project / ".quorvel-core/memory/memory.db").string(),
                              (dir.path() / "base/memory").string(), files->string()));
    // Every file the store wrote lies in one of the places named.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "base")) {
        // Directories are skipped, since the answer has to account for files.
        if (!entry.is_regular_file()) continue;
        const auto path = entry.path().string();
        // The slash at the end of each prefix matters: without it, a sibling folder such as
        // base/memory-old would pass as part of base/memory.
        EXPECT_TRUE(path.starts_with((dir.path() / "base/memory/").string()) ||
                    path.starts_with(files->string() + "/"))
            << path;
    }
}

// Arguments are checked in both states, but not equally. A missing partition and an unknown
// sub-action are refused with or without a memory. A partition name is checked only when there is
// one: "Bogus" is echoed back in the no-op text, while "CORE" is refused because names are
// case-sensitive.
TEST(MemoryCommand, RefusalsAndTheHandleLessTexts) {
    const std::string missing = "bad: /memory clear requires a partition (working / episodic / "
                                "semantic / procedural / core)";
    const std::string unknown_action = "bad: /memory: unknown sub-action 'wipe'. Try: /memory "
                                       "show [partition] | /memory clear <partition>";
    // Default construction gives a command with no memory behind it.
    MemoryCommand without;
    const std::string handle_less =
        "/memory show: not yet routed to qorva_memory in v0.7.0; use `quorvel-core --memory-show "
        "<session-id>` from the CLI.";
    // Pins the length as well, so a space lost where the literal is split would show here.
    EXPECT_EQ(handle_less.size(), 115u);
    EXPECT_EQ(reply_of(without.run({"memory", {}})), handle_less);
    EXPECT_EQ(reply_of(without.run({"memory", {"show"}})), handle_less);
    EXPECT_EQ(reply_of(without.run({"memory", {"clear"}})), missing);
    EXPECT_EQ(reply_of(without.run({"memory", {"clear", "Bogus"}})),
              "[noop] would clear partition 'Bogus' (confirmation prompt arrives in 3.C.4)");
    EXPECT_EQ(reply_of(without.run({"memory", {"wipe"}})), unknown_action);

    auto memory = std::make_shared<ScriptedMemory>();
    MemoryCommand with(memory);
    EXPECT_EQ(reply_of(with.run({"memory", {"clear"}})), missing);
    EXPECT_EQ(reply_of(with.run({"memory", {"clear", "CORE"}})),
              "bad: unknown partition 'CORE' (valid: working / episodic / semantic / procedural "
              "/ core)");
    EXPECT_EQ(reply_of(with.run({"memory", {"wipe"}})), unknown_action);
    // The refusals are decided from the arguments alone, before the memory is touched.
    EXPECT_TRUE(memory->calls().empty());
}

} // namespace memory_command_test
} // namespace
} // namespace qorva_agent::slash
