// The memory store through the real program: a one-shot run and a line session against the
// scripted Anthropic server on 127.0.0.1, the memory base and the project in temporary
// directories, the files inspected with the sqlite3 program.

#include "cli_process.hpp"

#include <qorva_memory/db/tier_db.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using testing::text_answer;

/// The rows `sqlite3 -list` prints for `sql` on `db`.
std::vector<std::string> sqlite(const fs::path& db, const std::string& sql) {
    qorva_runtime::ProcessBuilder builder("sqlite3");
    builder.args({"-list", db.string(), sql}).stdout_capture().stderr_capture().timeout(
        std::chrono::seconds(30));
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!output || output->status.code() != 0) {
        ADD_FAILURE() << "sqlite3 " << db << " " << sql << ": "
                      << (output ? output->err.bytes : output.error().display());
        return {};
    }
    std::vector<std::string> rows;
    std::string line;
    for (char c : output->out.bytes) {
        if (c == '\n') {
            rows.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return rows;
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-memory-e2e"};
    qorva_testkit::LoopbackServer server;
    fs::path base = work.path() / "base";
    fs::path project = work.make_dir("project");

    std::vector<std::string> args(std::vector<std::string> rest) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test",
                                     "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    testing::CliOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        testing::CliOptions o;
        o.env = {{"QORVA_MEMORY_DIR", base.string()}};
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        o.cwd = project;
        return o;
    }
    fs::path memory(const std::string& relative) const { return base / "memory" / relative; }
    fs::path project_db() const { return project / ".quorvel-core" / "memory" / "memory.db"; }

    /// The session database that is not boot.db.
    std::optional<fs::path> own_session_db() const {
        for (const auto& entry : fs::directory_iterator(memory("sessions")))
            if (entry.path().extension() == ".db" && entry.path().filename() != "boot.db")
                return entry.path();
        return std::nullopt;
    }
};

TEST(MemoryEndToEnd, AOneShotRunOpensTheWholeStore) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "Alice is a pilot."}), f.options());
    ASSERT_EQ(run.code, 0) << run.err;
    for (const auto& file : {f.memory("memory.db"), f.memory("audit.db"), f.memory("sessions/boot.db"),
                             f.project_db(), f.memory("changelog/session.changelog.jsonl"),
                             f.memory("changelog/project.changelog.jsonl"),
                             f.memory("changelog/global.changelog.jsonl")})
        EXPECT_TRUE(fs::exists(file)) << file;
    const auto own = f.own_session_db();
    ASSERT_TRUE(own) << "no database of the run's own session";

    for (const auto& db : {f.memory("memory.db"), f.project_db(), *own}) {
        EXPECT_EQ(sqlite(db, "SELECT version FROM schema_version ORDER BY version"),
                  (std::vector<std::string>{"1", "2", "3", "4"}))
            << db;
        EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << db;
        EXPECT_EQ(sqlite(db, "SELECT dim, table_name FROM vec_episodes_registry"),
                  std::vector<std::string>{"384|vec_episodes"})
            << db;
    }
    EXPECT_EQ(sqlite(*own, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                           "'kg_%' ORDER BY name"),
              (std::vector<std::string>{"kg_edges", "kg_node_staleness", "kg_nodes"}));
    // The first turn's recall asked to read episodes, and the policy allowed it.
    EXPECT_THAT(sqlite(f.memory("audit.db"),
                       "SELECT token_kind, partition, op, decision, reason FROM audit_log"),
                ::testing::Contains("main_agent|episodic|read|allow|policy"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("M3.2: memory.enabled ON — decay scheduler spawned"));
}

TEST(MemoryEndToEnd, WithTheGraphOffTheSessionDatabaseHasNoGraphTables) {
    Fixture f;
    f.server.enqueue(text_answer("Noted."));
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), f.options({{"QUORVEL_KG", "off"}}));
    ASSERT_EQ(run.code, 0) << run.err;
    for (const auto& db : {f.memory("sessions/boot.db"), *f.own_session_db()})
        EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kg_%'"),
                  std::vector<std::string>{"0"})
            << db;
}

TEST(MemoryEndToEnd, AStoreThatCannotOpenFallsBackAndTheRunAnswers) {
    Fixture f;
    const auto file = f.work.write("not-a-directory", "x");
    f.server.enqueue(text_answer("Still here."));
    auto options = f.options();
    options.env = {{"QORVA_MEMORY_DIR", file.string()}};
    auto run = testing::run_cli(f.args({"--no-color", "hello"}), options);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Still here."));
    EXPECT_THAT(run.err, ::testing::HasSubstr("Memory::open failed under skills_lifecycle / "
                                              "memory.enabled; falling back to NullMemory (no "
                                              "decay scheduler)"));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("decay scheduler spawned")));
}

TEST(MemoryEndToEnd, TheDecayTaskArchivesOldEpisodesWhileASessionIsOpen) {
    Fixture f;
    std::ofstream(f.home.root() / "quorvel" / "config.toml") << "[memory]\ndecay_interval_secs = 1\n";
    ASSERT_TRUE(qorva_memory::db::open_tier_db(f.project_db()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string old_id = "0190f3a4-1b2c-7d3e-8f40-000000000031";
    const std::string recent_id = "0190f3a4-1b2c-7d3e-8f40-000000000007";
    for (const auto& [id, days] : {std::pair{old_id, 31}, std::pair{recent_id, 7}}) {
        (void)sqlite(f.project_db(),
                     fmt::format("INSERT INTO episodes (id, tier, ts, episode_type, summary, "
                                 "source, source_product) VALUES ('{}', 'project', {}, 'note', "
                                 "'seeded', 'main-agent', 'qorva-agent')",
                                 id, now - days * 86400));
    }

    auto builder = testing::cli_builder(f.args({"--no-tui", "--no-color"}), f.options());
    builder.stdin_pipe();
    auto child = builder.spawn();
    ASSERT_TRUE(child) << child.error().display();
    // The session stays open (its input is not closed) until the pass has archived the episode.
    const auto changelog = f.memory("changelog/project.changelog.jsonl");
    bool archived = false;
    for (int i = 0; i < 3000 && !archived; ++i) {
        for (const auto& line : lines_of(changelog))
            archived = archived || line.find("decay_archive") != std::string::npos;
        if (!archived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
    ASSERT_TRUE(archived) << output->err.bytes;

    EXPECT_EQ(sqlite(f.project_db(), "SELECT id, status FROM episodes ORDER BY id"),
              (std::vector<std::string>{recent_id + "|active", old_id + "|archived"}));
    EXPECT_EQ(sqlite(f.project_db(), fmt::format("SELECT printf('%.4f', decay_score) FROM "
                                                 "episodes WHERE id = '{}'",
                                                 recent_id)),
              std::vector<std::string>{"0.3679"});
    std::vector<nlohmann::json> archives;
    for (const auto& line : lines_of(changelog)) {
        auto record = nlohmann::json::parse(line);
        if (record.at("op") == "decay_archive") archives.push_back(record);
    }
    ASSERT_FALSE(archives.empty());
    EXPECT_EQ(archives.front().at("seq"), 1);
    EXPECT_EQ(archives.front().at("target_id"), old_id);
    EXPECT_EQ(nlohmann::json::parse(lines_of(changelog).back()).at("op"), "decay_archive");
}

} // namespace
} // namespace qorva_cli
