// Sessions of the real program under concurrent runs in one data home, under an index lock
// that stays taken, and under SIGKILL at any point of a multi-turn run with tool calls.

#include "cli_process.hpp"

#include <qorva_agent/session/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::user_texts;

std::string read_text(const fs::path& path) {
    auto text = qorva_base::read_file_capped(path, 64 << 20);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? *text : std::string();
}

void write_config(const qorva_testkit::TempHome& home, std::string_view text) {
    fs::create_directories(home.quorvel_home());
    ASSERT_TRUE(qorva_base::write_file_atomic(home.quorvel_home() / "config.toml", text, {}));
}

std::vector<std::string> base_args(const qorva_testkit::LoopbackServer& server) {
    return {"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
            "--no-color"};
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> rest) {
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

/// The session files of a directory (every .json but the index), by the first user text each
/// holds.
std::map<std::string, json> sessions_by_first_text(const fs::path& dir) {
    std::map<std::string, json> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto& path = entry.path();
        if (path.extension() != ".json" || path.filename() == "index.json") continue;
        const json session = json::parse(read_text(path), nullptr, false);
        EXPECT_FALSE(session.is_discarded()) << path;
        if (session.is_discarded()) continue;
        for (const auto& message : session.at("messages")) {
            if (message.at("role") != "user") continue;
            out[message.at("content").at(0).at("text").get<std::string>()] = session;
            break;
        }
    }
    return out;
}

/// The two prompt modes that save a session, each given "hello there" as its one message.
struct PromptMode {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
};

const std::vector<PromptMode>& prompt_modes() {
    static const std::vector<PromptMode> modes = {
        {"one-shot prompt", {"hello there"}, std::nullopt},
        {"line prompt loop", {"--no-tui"}, "hello there\n/quit\n"},
    };
    return modes;
}

// --- concurrent runs ---------------------------------------------------------------------------

TEST(ConcurrentRuns, FiftyOneShotRunsAtOnceKeepFiftySessionFiles) {
    qorva_testkit::TempHome home;
    // Room for every run: the count pruning of the store is not what is looked at here.
    write_config(home, "[session]\nmax_sessions = 100\n");
    qorva_testkit::LoopbackServer server(
        [](const qorva_testkit::Request&) { return text_answer("ok"); });

    constexpr int runs = 50;
    std::vector<qorva_runtime::Process> children;
    for (int i = 0; i < runs; ++i) {
        auto child =
            testing::cli_builder(with(base_args(server), {"prompt " + std::to_string(i)})).spawn();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        children.push_back(std::move(*child));
    }
    std::vector<std::string> errors(runs);
    for (int i = 0; i < runs; ++i) {
        auto output = children[static_cast<std::size_t>(i)].wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
        errors[static_cast<std::size_t>(i)] = output->err.bytes;
    }

    const fs::path dir = home.quorvel_home() / "sessions";
    const auto sessions = sessions_by_first_text(dir);
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(runs));
    const qorva_agent::session::SessionStore store(dir, 100);
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value()) << index.error().display();
    std::set<std::string> indexed;
    for (const auto& entry : *index) indexed.insert(entry.id);
    std::size_t reached = 0;
    for (int i = 0; i < runs; ++i) {
        const std::string prompt = "prompt " + std::to_string(i);
        const auto found = sessions.find(prompt);
        ASSERT_NE(found, sessions.end()) << prompt << " has no session file";
        EXPECT_EQ(found->second.at("messages").size(), 2u) << prompt;
        if (indexed.contains(found->second.at("id").get<std::string>())) {
            ++reached;
        } else {
            // A session the index does not list was said to be so.
            EXPECT_THAT(errors[static_cast<std::size_t>(i)],
                        ::testing::HasSubstr("session index")) << prompt;
        }
    }
    std::printf("[ info ] %zu of %d concurrent runs reached the index\n", reached, runs);
    // The crash sentinel is one file for the whole data home, so runs that overlap take each
    // other for crashed ones; counted here, not judged.
    const auto warned = std::count_if(errors.begin(), errors.end(), [](const std::string& err) {
        return err.find("previous run did not shut down cleanly") != std::string::npos;
    });
    std::printf("[ info ] %td of %d concurrent runs warned of an unclean shutdown\n", warned, runs);
}

// --- an index lock held by another process -------------------------------------------------------

TEST(SessionStoreFailures, ARunWaitsForAnIndexLockHeldByALiveProcessSaysSoAndThenSaves) {
    for (const auto& mode : prompt_modes()) {
        SCOPED_TRACE(mode.name);
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server(
            [](const qorva_testkit::Request&) { return text_answer("ok"); });
        const fs::path dir = home.quorvel_home() / "sessions";
        fs::create_directories(dir);
        // A live holder (process 1 always runs) of a fresh lock: neither broken nor released
        // until the test lets it go.
        std::ofstream(dir / "index.lock") << "1\n";

        std::mutex mutex;
        std::condition_variable changed;
        std::string err;
        auto builder = testing::cli_builder(with(base_args(server), mode.args));
        if (mode.input) builder.stdin_bytes(*mode.input);
        builder.stderr_lines([&](std::string_view line) {
            std::lock_guard lock(mutex);
            err += std::string(line) + "\n";
            changed.notify_all();
        });
        auto child = builder.spawn();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        const std::string notice = "quorvel-core: waiting for the session index lock " +
                                   (dir / "index.lock").string() + " (held by process 1)";
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(25),
                                         [&] { return err.find(notice) != std::string::npos; }))
                << err;
        }
        // The holder is done: the waiting run takes the lock and lists its session.
        fs::remove(dir / "index.lock");
        auto run = child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->status.code(), 0) << err;
        const qorva_agent::session::SessionStore store(dir, 100);
        auto index = store.load_index();
        ASSERT_TRUE(index.has_value()) << index.error().display();
        ASSERT_EQ(index->size(), 1u);
        EXPECT_EQ((*index)[0].message_count, 2u);
        EXPECT_EQ((*index)[0].summary, "hello there");
    }
}

// --- what the index missed, and a session file that cannot be read ------------------------------

/// The session files of `dir` by id.
std::map<std::string, fs::path> session_files_by_id(const fs::path& dir) {
    std::map<std::string, fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto& path = entry.path();
        if (path.extension() != ".json" || path.filename() == "index.json") continue;
        const json session = json::parse(read_text(path), nullptr, false);
        if (!session.is_discarded()) out[session.at("id").get<std::string>()] = path;
    }
    return out;
}

TEST(SessionIndexRepair, SessionsTheIndexMissedOrHasStaleAreListedAgain) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return text_answer("ok"); });
    for (const char* prompt : {"first question", "second question"}) {
        auto run = testing::run_cli(with(base_args(server), {prompt}), {.cwd = home.root()});
        ASSERT_EQ(run.code, 0) << run.err;
    }
    const fs::path dir = home.quorvel_home() / "sessions";
    const qorva_agent::session::SessionStore store(dir, 100);
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->size(), 2u);
    // What runs that could not reach the index leave: the first entry from before its answer,
    // and no entry of the second at all.
    auto first = (*index)[0];
    first.message_count = 1;
    first.updated_at -= std::chrono::seconds(1);
    ASSERT_TRUE(qorva_base::write_file_atomic(dir / "index.json",
                                              qorva_agent::session::SessionIndex{{first}}.to_json(), {}));

    auto listed = testing::run_cli(with(base_args(server), {"--list-sessions"}), {.cwd = home.root()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_THAT(listed.out, ::testing::HasSubstr("    2  first question\n"));
    EXPECT_THAT(listed.out, ::testing::HasSubstr("    2  second question\n"));
    auto again = store.load_index();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *index);
}

TEST(SessionIndexRepair, AnUnreadableSessionIsSetAsideAndContinueTakesTheNewestReadableOne) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return text_answer("ok"); });
    for (const char* prompt : {"older question", "newer question"}) {
        auto run = testing::run_cli(with(base_args(server), {prompt}), {.cwd = home.root()});
        ASSERT_EQ(run.code, 0) << run.err;
    }
    const fs::path dir = home.quorvel_home() / "sessions";
    const auto sessions = sessions_by_first_text(dir);
    const std::string older = sessions.at("older question").at("id").get<std::string>();
    const std::string newer = sessions.at("newer question").at("id").get<std::string>();
    const fs::path torn = session_files_by_id(dir).at(newer);
    const std::string text = read_text(torn);
    ASSERT_TRUE(qorva_base::write_file_atomic(torn, text.substr(0, text.size() / 2), {}));
    fs::path log = torn;
    log.replace_extension(".wal");
    std::ofstream(log) << R"({"content":"pending","role":"user","ts":"2026-01-01T00:00:00+00:00"})" << "\n";

    // A listing reads and moves nothing.
    auto listed = testing::run_cli(with(base_args(server), {"--list-sessions"}), {.cwd = home.root()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_TRUE(fs::exists(torn));

    auto resumed = testing::run_cli(with(base_args(server), {"--continue", "and now"}), {.cwd = home.root()});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_THAT(resumed.err, ::testing::HasSubstr("Resumed session " + older + " (2 messages"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".broken-") != std::string::npos) aside.push_back(entry.path());
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_TRUE(aside[0].filename().string().starts_with(torn.filename().string() + ".broken-")) << aside[0];
    EXPECT_TRUE(aside[1].filename().string().starts_with(log.filename().string() + ".broken-")) << aside[1];
    EXPECT_FALSE(fs::exists(torn));
    EXPECT_FALSE(fs::exists(log));
    // One warning, naming both places of the file.
    const std::string warning = "the session file " + torn.string() + " was set aside as " + aside[0].string();
    EXPECT_THAT(resumed.err, ::testing::HasSubstr(warning));
    EXPECT_EQ(resumed.err.find("warning:"), resumed.err.rfind("warning:")) << resumed.err;
    const qorva_agent::session::SessionStore store(dir, 100);
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ((*index)[0].id, older);
}

TEST(SessionIndexRepair, AnEntryWhoseFilesAreGoneIsDroppedAndALogAloneSaysItWasRebuilt) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request&) { return text_answer("ok"); });
    for (const char* prompt : {"oldest question", "middle question", "newest question"}) {
        auto run = testing::run_cli(with(base_args(server), {prompt}), {.cwd = home.root()});
        ASSERT_EQ(run.code, 0) << run.err;
    }
    const fs::path dir = home.quorvel_home() / "sessions";
    const auto sessions = sessions_by_first_text(dir);
    const std::string oldest = sessions.at("oldest question").at("id").get<std::string>();
    const std::string middle = sessions.at("middle question").at("id").get<std::string>();
    const std::string newest = sessions.at("newest question").at("id").get<std::string>();
    const auto files = session_files_by_id(dir);
    // What a run killed while setting sessions aside left: the newest one's file and log moved
    // with its entry kept; the middle one's file moved with its log and entry kept.
    const auto log_of = [](fs::path path) { return path.replace_extension(".wal"); };
    const fs::path newest_file = files.at(newest);
    fs::rename(newest_file, newest_file.string() + ".broken-20260101T000000Z");
    std::ofstream(log_of(newest_file).string() + ".broken-20260101T000000Z") << "{}\n";
    const fs::path middle_file = files.at(middle);
    const fs::path middle_aside = middle_file.string() + ".broken-20260101T000000Z";
    fs::rename(middle_file, middle_aside);
    std::ofstream(log_of(middle_file)) << R"({"content":"the last turn","role":"user","ts":"2026-01-01T00:00:00+00:00"})" << "\n";

    const std::string ghost = "session '" + newest + "' was in the index but neither its '.json' nor its '.wal'";
    auto listed = testing::run_cli(with(base_args(server), {"--list-sessions"}), {.cwd = home.root()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_THAT(listed.err, ::testing::HasSubstr(ghost));
    EXPECT_EQ(listed.err.find("warning:"), listed.err.rfind("warning:")) << listed.err;
    EXPECT_EQ(listed.out.find(newest), std::string::npos) << listed.out;
    // Dropped once: the next run has nothing to say about it.
    auto resumed = testing::run_cli(with(base_args(server), {"--continue", "and now"}), {.cwd = home.root()});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_EQ(resumed.err.find(ghost), std::string::npos) << resumed.err;
    EXPECT_THAT(resumed.err, ::testing::HasSubstr("Resumed session " + middle));
    EXPECT_THAT(resumed.err, ::testing::HasSubstr("session '" + middle + "' had no session file and was rebuilt from its log "
                                                  "alone; its earlier turns are in " + middle_aside.string()));
    EXPECT_EQ(resumed.err.find("warning:"), resumed.err.rfind("warning:")) << resumed.err;
    const qorva_agent::session::SessionStore store(dir, 100);
    auto index = store.load_index();
    ASSERT_TRUE(index.has_value());
    std::vector<std::string> ids;
    for (const auto& meta : *index) ids.push_back(meta.id);
    EXPECT_EQ(ids, (std::vector<std::string>{oldest, middle}));
}

// --- SIGKILL at any point, then --continue --------------------------------------------------------

/// The text of the last user message of a request, or "" when its last block is not text.
std::string last_user_text(const qorva_testkit::Request& request) {
    const json body = request.json_body();
    const auto& messages = body.at("messages");
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->at("role") != "user") continue;
        const auto& content = it->at("content");
        if (content.is_string()) return content.get<std::string>();
        // The user's words: the reminders the program puts after them are passed over.
        for (auto block = content.rbegin(); block != content.rend(); ++block) {
            if (block->value("type", "") != "text") return "";
            const auto text = block->at("text").get<std::string>();
            if (!qorva_types::is_system_reminder(text)) return text;
        }
        return "";
    }
    return "";
}

enum class KillAt { AfterAnswer, MidStream, DuringToolCall };

struct KillPoint {
    std::string name;
    KillAt at;
    std::chrono::milliseconds after{0}; // past the moment the second message's request arrived
};

/// Every file under `root` must be readable as what it is; no temporary file may be left unless
/// `temporary_allowed` (a run killed mid-write leaves one until the next run clears it).
void expect_state_files_sound(const fs::path& root, bool temporary_allowed) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const auto& path = entry.path();
        const std::string name = path.filename().string();
        if (name.starts_with(".tmp")) {
            EXPECT_TRUE(temporary_allowed) << "temporary file left: " << path;
            continue;
        }
        if (path.extension() == ".json") {
            EXPECT_TRUE(qorva_json::parse(read_text(path)).has_value()) << path;
        } else if (path.extension() == ".wal") {
            // Every line but a torn last one is a JSON object.
            const std::string text = read_text(path);
            std::size_t start = 0;
            while (true) {
                const auto end = text.find('\n', start);
                if (end == std::string::npos) break;
                EXPECT_TRUE(qorva_json::parse(text.substr(start, end - start)).has_value()) << path;
                start = end + 1;
            }
        } else if (path.extension() == ".toml") {
            EXPECT_FALSE(read_text(path).empty()) << path;
        }
    }
}

TEST(CrashResume, AKilledRunResumesWithEveryUserMessageAndSoundFiles) {
    std::vector<KillPoint> points = {
        {"mid-stream", KillAt::MidStream},
        {"during a tool call", KillAt::DuringToolCall},
    };
    // Between requests and while the answer is being saved: a spread of moments after the
    // answer was sent.
    for (int ms : {0, 1, 2, 3, 5, 8, 12, 20, 35, 60, 100})
        points.push_back({"after the answer +" + std::to_string(ms) + "ms", KillAt::AfterAnswer,
                          std::chrono::milliseconds(ms)});

    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        qorva_testkit::TempHome home;
        const fs::path work = home.root() / "work";
        fs::create_directories(work);
        const fs::path started = work / "started";
        qorva_testkit::LoopbackServer server([&](const qorva_testkit::Request& request) {
            const std::string last = last_user_text(request);
            if (last == "first message")
                return tool_answer("toolu_1", "Write",
                                   json{{"file_path", (work / "a.txt").string()},
                                        {"content", "alpha\n"}});
            if (last == "second message") {
                switch (point.at) {
                case KillAt::MidStream:
                    // The beginning of the answer, then silence until the run is killed.
                    return text_answer("never finished").stall_after(1);
                case KillAt::DuringToolCall:
                    return tool_answer("toolu_2", "Bash",
                                       json{{"command", "touch " + started.string() +
                                                            " && sleep 30"}});
                case KillAt::AfterAnswer: return text_answer("second answer");
                }
            }
            if (last == "after the crash") return text_answer("welcome back");
            return text_answer("noted"); // a tool result
        });

        auto spawned =
            testing::spawn_fed(with(base_args(server), {"--no-tui", "--auto-approve"}), {.cwd = work});
        ASSERT_TRUE(spawned.has_value());
        auto& child = *spawned;
        auto* in = child.stdin_writer();
        ASSERT_NE(in, nullptr);
        const auto never = qorva_runtime::CancelToken::never();
        ASSERT_TRUE(in->write("first message\n", never).has_value());
        // The tool turn of the first message: its call, then the answer to the result.
        ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
        // Wait until the first message's whole turn is over before the second goes in.
        for (int i = 0; i < 200 && !fs::exists(work / "a.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(in->write("second message\n", never).has_value());
        ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
        if (point.at == KillAt::DuringToolCall) {
            for (int i = 0; i < 1000 && !fs::exists(started); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fs::exists(started)) << "the tool call never started";
        }
        std::this_thread::sleep_for(point.after);
        ::kill(child.pid(), SIGKILL);
        auto ended = child.wait(never);
        ASSERT_TRUE(ended.has_value());

        expect_state_files_sound(home.quorvel_home(), true);

        const std::size_t before = server.requests().size();
        auto resumed = testing::run_cli(with(base_args(server), {"--continue", "after the crash"}),
                                        {.cwd = work});
        EXPECT_EQ(resumed.code, 0) << resumed.err;
        EXPECT_THAT(resumed.err, ::testing::HasSubstr("Resumed session "));
        ASSERT_GT(server.requests().size(), before);
        const std::string texts = user_texts(server.requests()[before]);
        EXPECT_THAT(texts, ::testing::HasSubstr("first message|"));
        EXPECT_THAT(texts, ::testing::HasSubstr("second message|"));
        EXPECT_THAT(texts, ::testing::EndsWith("after the crash|"));
        expect_state_files_sound(home.quorvel_home(), false);
    }
}

// --- a one-shot killed while its request is out ---------------------------------------------

TEST(CrashResume, AOneShotKilledDuringItsRequestKeepsItsMessageForContinue) {
    qorva_testkit::TempHome home;
    const fs::path work = home.root() / "work";
    fs::create_directories(work);
    qorva_testkit::LoopbackServer server([&](const qorva_testkit::Request& request) {
        // The first request gets the start of an answer, then nothing until the run is killed.
        if (last_user_text(request) == "held message") return text_answer("never finished").stall_after(1);
        return text_answer("welcome back");
    });
    auto spawned = testing::spawn_fed(with(base_args(server), {"held message"}), {.cwd = work});
    ASSERT_TRUE(spawned.has_value());
    auto& child = *spawned;
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    // The session's first save may still be under way beside the request: the kill comes once
    // its file holds the message, which it does while the request is held. Its index entry
    // comes with the turn's end; `--continue` enters a file that no entry lists first.
    const fs::path dir = home.quorvel_home() / "sessions";
    auto saved = [&] { return fs::exists(dir) && sessions_by_first_text(dir).contains("held message"); };
    for (int i = 0; i < 2000 && !saved(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(saved()) << "the session never reached the store while the request was out";
    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.wait(qorva_runtime::CancelToken::never()).has_value());
    expect_state_files_sound(home.quorvel_home(), true);

    auto resumed = testing::run_cli(with(base_args(server), {"--continue", "after the kill"}), {.cwd = work});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_THAT(resumed.err, ::testing::HasSubstr("Resumed session "));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(user_texts(server.requests()[1]), "held message|after the kill|");
    expect_state_files_sound(home.quorvel_home(), false);
}

// --- what a run leaves once its process has ended ------------------------------------------------

/// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/// The files of `dir` whose name ends with `suffix`.
std::vector<fs::path> files_ending(const fs::path& dir, std::string_view suffix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
    return out;
}

TEST(OneWriter, ASecondOpenerOfAnOpenSessionIsRefusedAndOpensOnceTheFirstHasEnded) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        const auto texts = user_texts(request);
        return text_answer("answer " + std::to_string(std::count(texts.begin(), texts.end(), '|')));
    });
    ASSERT_EQ(testing::run_cli(with(base_args(server), {"first"})).code, 0);
    const fs::path dir = home.quorvel_home() / "sessions";

    // The first opener holds the session from its start on.
    auto first = testing::spawn_fed(with(base_args(server), {"--no-tui", "--continue"}));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(eventually([&] { return files_ending(dir, ".claim").size() == 1; }));
    const std::string holder = fmt::format("(process {})", first->pid());

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> input;
    };
    const std::vector<Case> openers{
        {"a second line prompt", {"--no-tui", "--continue"}, "b1\n"},
        {"a one-shot --continue", {"--continue", "b1"}, std::nullopt},
    };
    for (const auto& c : openers) {
        SCOPED_TRACE(c.name);
        auto run = testing::run_cli(with(base_args(server), c.args), {.stdin_bytes = c.input});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_THAT(run.err, ::testing::HasSubstr("is open in another quorvel-core run " + holder));
        EXPECT_THAT(run.err, ::testing::HasSubstr("start a new session (without --continue or --resume)"));
    }
    ASSERT_TRUE(first->stdin_writer()->write("a1\n", qorva_runtime::CancelToken::never()));
    first->stdin_writer()->close();
    auto ended = first->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status.code(), 0) << ended->err.bytes;
    EXPECT_TRUE(files_ending(dir, ".claim").empty());

    // Now it opens, and sees every turn.
    auto again = testing::run_cli(with(base_args(server), {"--continue", "b1"}));
    ASSERT_EQ(again.code, 0) << again.err;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(user_texts(requests.back()), "first|a1|b1|");
}

TEST(RunEnd, ALinePromptStoppedBetweenTurnsLeavesNoLog) {
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal_number);
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server(
            [](const qorva_testkit::Request&) { return text_answer("the answer"); });
        auto run = testing::spawn_fed(with(base_args(server), {"--no-tui"}));
        ASSERT_TRUE(run.has_value());
        const fs::path dir = home.quorvel_home() / "sessions";
        // Two turns: the second's round goes to the log.
        ASSERT_TRUE(run->stdin_writer()->write("one\ntwo\n", qorva_runtime::CancelToken::never()));
        ASSERT_TRUE(eventually([&] {
            const qorva_agent::session::SessionStore store(dir, 100);
            auto index = store.load_index();
            return index && index->size() == 1 && (*index)[0].message_count == 4;
        }));
        ASSERT_EQ(::kill(run->pid(), signal_number), 0);
        // Its input stays open until it has ended (the wait closes it): the end is the signal's.
        ASSERT_TRUE(eventually([&] {
            const auto stat = qorva_base::process_stat(run->pid());
            return !stat || stat->state == 'Z';
        }));
        auto ended = run->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->status.code(), signal_number == SIGINT ? 130 : 128 + signal_number)
            << ended->out.bytes << ended->err.bytes;
        EXPECT_TRUE(files_ending(dir, ".wal").empty()) << "a log is left only after a crash";
        const auto sessions = sessions_by_first_text(dir);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions.begin()->second.at("messages").size(), 4u);
    }
}

TEST(RunEnd, ARunsSessionIsWholeListedAndClosedOnceItsProcessHasEnded) {
    // Everything the run keeps is on the disk when the process is gone, whatever it left to
    // finish beside its end: the session file and its index entry, the session's memory
    // database with its log folded in, no temporary file, and no crash marker.
    for (const auto& mode : prompt_modes()) {
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server(
            [](const qorva_testkit::Request&) { return text_answer("the answer"); });
        auto run = testing::run_cli(with(base_args(server), mode.args), {.stdin_bytes = mode.input});
        ASSERT_EQ(run.code, 0) << mode.name << ": " << run.err;
        EXPECT_THAT(run.out, ::testing::HasSubstr("the answer")) << mode.name;
        // The one-shot's output ends with its answer's line; the loop's with its next prompt.
        if (!mode.input) {
            EXPECT_TRUE(run.out.ends_with("the answer\n")) << run.out;
        }

        const fs::path dir = home.quorvel_home() / "sessions";
        const auto sessions = sessions_by_first_text(dir);
        ASSERT_EQ(sessions.size(), 1u) << mode.name;
        const json& session = sessions.begin()->second;
        EXPECT_EQ(sessions.begin()->first, "hello there") << mode.name;
        EXPECT_EQ(session.at("messages").size(), 2u) << mode.name;
        const std::string id = session.at("id").get<std::string>();
        const qorva_agent::session::SessionStore store(dir, 100);
        auto index = store.load_index();
        ASSERT_TRUE(index.has_value()) << index.error().display();
        ASSERT_EQ(index->size(), 1u) << mode.name;
        EXPECT_EQ((*index)[0].id, id) << mode.name;
        EXPECT_EQ((*index)[0].message_count, 2u) << mode.name;

        const fs::path memory = home.quorvel_home() / "memory" / "sessions" / (id + ".db");
        EXPECT_TRUE(fs::exists(memory)) << mode.name << ": " << memory;
        for (const char* beside : {"-wal", "-shm"})
            EXPECT_FALSE(fs::exists(memory.string() + beside)) << mode.name << ": " << beside;
        EXPECT_FALSE(fs::exists(home.quorvel_home() / ".dirty-death")) << mode.name;
        expect_state_files_sound(home.quorvel_home(), false);
    }
}

} // namespace
} // namespace qorva_cli
