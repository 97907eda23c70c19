#include <qorva_agent/session/store.hpp>

#include "session/test_support.hpp"

#include <qorva_agent/engine/parts.hpp>
#include <qorva_json/json.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace round_log_test {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;
using qorva_types::Message;
using qorva_types::Role;

/// The lines of a file, without their line feeds.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

Message tool_call(std::string id) {
    Message m;
    m.role = Role::Assistant;
    m.content.emplace_back(qorva_types::ToolUseBlock{id, "Read", nlohmann::json::object(), std::nullopt});
    return m;
}

Message tool_result(std::string id, std::string text) {
    Message m;
    m.role = Role::User;
    m.content.emplace_back(qorva_types::ToolResultBlock{std::move(id), std::move(text), false});
    return m;
}

/// What a reader that knows only the user-message lines of a log makes of a session: its file
/// with the texts of the lines whose "content" is a string that no user message holds.
std::vector<std::string> older_reader_users(const std::filesystem::path& file, const std::filesystem::path& log) {
    auto session = Session::from_json(read_file(file));
    EXPECT_TRUE(session);
    auto users = user_texts(*session);
    for (const auto& line : lines_of(log)) {
        const auto value = nlohmann::json::parse(line);
        const auto content = value.find("content");
        if (content == value.end() || !content->is_string()) continue;
        if (std::find(users.begin(), users.end(), content->get<std::string>()) == users.end())
            users.push_back(content->get<std::string>());
    }
    return users;
}

struct RoundLogFixture : ::testing::Test {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock; // 2026-01-01T00:00:00Z
    SessionStore store{dir.path(), 20, clock};
    Session session;
    SessionOnDisk disk;
    std::vector<Message> initial;

    void SetUp() override {
        auto made = store.create_session("p", "m", "/w", std::string("abc123"));
        ASSERT_TRUE(made);
        session = *made;
        // Long enough that a few turns' log stays within the file's size.
        session.messages.push_back(Message::text(Role::User, "first question"));
        session.messages.push_back(Message::text(Role::Assistant, std::string(8000, 'a')));
        initial = session.messages;
        ASSERT_TRUE(save_whole_now());
    }
    bool save_whole_now() {
        tick();
        const auto [file, index] = store.save_whole(session, disk);
        return file && index;
    }
    bool save_round_now() {
        tick();
        const auto [file, index] = store.save_round(session, disk, qorva_base::Flush::ContentOnly);
        return file && index;
    }
    void tick() {
        clock.advance(1s);
        session.updated_at = clock.now_system();
    }
    std::filesystem::path log() const { return SessionStore::wal_path(dir.path(), session); }
    /// The records a run saves through, over this session as the disk holds it.
    qorva_agent::engine::SessionRecords records_of_a_run() const {
        qorva_agent::engine::SessionRecords records;
        records.session_store = store;
        records.session = session;
        records.on_disk = std::make_shared<SessionOnDisk>(disk);
        return records;
    }
    std::filesystem::path file() const { return store.session_path(session); }
    /// A whole turn: the user's line in the log, a tool round, the answer.
    void turn(const std::string& question, const std::string& id) {
        ASSERT_TRUE(store.append_user_message(session, question));
        session.messages.push_back(Message::text(Role::User, question));
        session.messages.push_back(tool_call(id));
        session.messages.push_back(tool_result(id, "output of " + id));
        ASSERT_TRUE(save_round_now());
        session.messages.push_back(Message::text(Role::Assistant, "answer to " + question));
        session.total_usage.output_tokens += 7;
        ASSERT_TRUE(save_round_now());
    }
};

TEST_F(RoundLogFixture, RoundsGoToTheLogAndEveryReaderReplaysThem) {
    const std::string file_before = read_file(file());
    turn("second question", "c1");
    turn("second question", "c2"); // the same words again are a message of their own

    EXPECT_EQ(read_file(file()), file_before);
    const auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 6U);
    for (const auto& line : lines) {
        const auto value = nlohmann::json::parse(line);
        const bool user_line = value.contains("content");
        EXPECT_EQ(user_line, value.contains("role")) << line;
        if (user_line) {
            EXPECT_TRUE(value["content"].is_string()) << line;
        }
    }

    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, session.messages);
    EXPECT_EQ(loaded->updated_at, session.updated_at);
    EXPECT_EQ(loaded->total_usage, session.total_usage);
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0].message_count, session.messages.size());
    EXPECT_EQ((*entries)[0].updated_at, session.updated_at);
    // Nothing to mend: the entry is as new as the log's last round.
    EXPECT_EQ(store.reenter_sessions(), std::size_t{0});
    // A reader that knows only user lines keeps the file's messages and the user's words.
    EXPECT_EQ(older_reader_users(file(), log()),
              (std::vector<std::string>{"first question", "second question"}));
}

TEST_F(RoundLogFixture, TheFirstRoundAfterALoadGoesToTheLogAndTheNextLoadReadsItAll) {
    turn("second question", "c1");
    const std::string file_before = read_file(file());
    const auto lines_before = lines_of(log()).size();
    // A later run resumes the session: it goes on from what the load read.
    SessionOnDisk read;
    auto loaded = store.load_session("abc123", read);
    ASSERT_TRUE(loaded) << loaded.error().display();
    session = *loaded;
    disk = std::move(read);
    turn("third question", "c2");
    EXPECT_EQ(read_file(file()), file_before) << "the resumed run's rounds are appended";
    EXPECT_EQ(lines_of(log()).size(), lines_before + 3);
    auto again = store.load_session("abc123");
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->messages, session.messages);
    EXPECT_EQ(again->total_usage, session.total_usage);
    EXPECT_EQ(user_texts(*again),
              (std::vector<std::string>{"first question", "second question", "third question"}));
    // The run's end writes the file whole once; the log goes.
    tick();
    const auto [whole, index] = store.save_whole(session, disk);
    ASSERT_TRUE(whole && index);
    EXPECT_FALSE(std::filesystem::exists(log()));
    auto last = store.load_session("abc123");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->messages, session.messages);
}

TEST_F(RoundLogFixture, AClearedResultIsOneShortLine) {
    turn("look", "c1");
    const auto before = lines_of(log()).size();
    std::get<qorva_types::ToolResultBlock>(session.messages[4].content[0]).content = "[cleared]";
    ASSERT_TRUE(save_round_now());
    const auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), before + 1);
    const auto value = nlohmann::json::parse(lines.back());
    EXPECT_EQ(value["messages"], nlohmann::json::array());
    EXPECT_EQ(value["results"], nlohmann::json::parse(R"([{"message":4,"block":0,"text":"[cleared]"}])"));
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, session.messages);
}

// A save copy's revision says which earlier messages it replaced since the disk took the one
// before: those are compared, and only when that revision is what the disk last took.
TEST_F(RoundLogFixture, ACopysRevisionNarrowsTheCompareOnlyWhenItFollowsTheDisk) {
    turn("look", "c1");
    const auto save_with = [&](const CopyRevision& revision) {
        tick();
        const auto [file, index] = store.save_round(session, disk, qorva_base::Flush::ContentOnly, &revision);
        return file && index;
    };
    // Revision 1 follows nothing the disk knows: every message is compared, and the disk takes it.
    session.messages.push_back(Message::text(Role::Assistant, "more"));
    ASSERT_TRUE(save_with({.base = 0, .revision = 1, .base_size = 0, .replaced = {}}));
    EXPECT_EQ(disk.written_revision, 1U);
    // Revision 2 replaced message 4 (a cleared result): it reaches the disk.
    std::get<qorva_types::ToolResultBlock>(session.messages[4].content[0]).content = "[cleared]";
    ASSERT_TRUE(save_with({.base = 1, .revision = 2, .base_size = session.messages.size(), .replaced = {4}}));
    EXPECT_EQ(disk.written_revision, 2U);
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, session.messages);

    // A revision that does not follow the disk's (a save between them failed, or another
    // road wrote): its list is not trusted, and a change it leaves out is still found.
    std::get<qorva_types::ToolResultBlock>(session.messages[4].content[0]).content = "[cleared again]";
    ASSERT_TRUE(save_with({.base = 7, .revision = 8, .base_size = session.messages.size(), .replaced = {}}));
    loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, session.messages);
    EXPECT_EQ(disk.written_revision, 8U);

    // A whole write by another road leaves the disk at no revision: the next list is not trusted.
    ASSERT_TRUE(save_whole_now());
    EXPECT_EQ(disk.written_revision, 0U);
    std::get<qorva_types::ToolResultBlock>(session.messages[4].content[0]).content = "[cleared a third time]";
    ASSERT_TRUE(save_with({.base = 8, .revision = 9, .base_size = session.messages.size(), .replaced = {}}));
    loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->messages, session.messages);
}

TEST_F(RoundLogFixture, AReplacedHistoryOrAGrownLogWritesTheFileWhole) {
    struct Case {
        const char* name;
        std::function<void(Session&)> change;
    };
    const std::vector<Case> cases = {
        {"rewound", [](Session& s) { s.messages.resize(3); }},
        {"compacted", [](Session& s) { s.messages = {Message::text(Role::User, "summary of it all")}; }},
        {"earlier text changed", [](Session& s) { s.messages[0] = Message::text(Role::User, "other words"); }},
        {"log outgrows the file", [](Session& s) { s.messages.push_back(Message::text(Role::Assistant, std::string(40000, 'x'))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.messages = initial;
        ASSERT_TRUE(save_whole_now());
        turn("again", "c9");
        ASSERT_TRUE(std::filesystem::exists(log()));
        c.change(session);
        ASSERT_TRUE(save_round_now());
        EXPECT_FALSE(std::filesystem::exists(log()));
        auto on_disk = Session::from_json(read_file(file()));
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->messages, session.messages);
        EXPECT_EQ(disk.written, session);
    }
}

TEST_F(RoundLogFixture, RoundsOfAnOlderFileArePassedOver) {
    turn("kept", "c1");
    const std::string stale_log = read_file(log());
    // A whole write whose log removal was lost: the old rounds follow a file no longer there.
    session.messages = initial;
    ASSERT_TRUE(save_whole_now());
    write_file(log(), stale_log);
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(user_texts(*loaded), (std::vector<std::string>{"first question", "kept"}));
    EXPECT_EQ(loaded->messages.size(), initial.size() + 1);
}

TEST_F(RoundLogFixture, ReenteringMendsAnEntryARoundGotAheadOf) {
    turn("one", "c1");
    const std::string index_before = read_file(store.index_path());
    turn("two", "c2");
    // Killed between the log's line and the index's write.
    write_file(store.index_path(), index_before);
    EXPECT_EQ(store.reenter_sessions(), std::size_t{1});
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ((*entries)[0], meta_of(session));
}

TEST_F(RoundLogFixture, TheRecordsOfARunWriteTheFileWholeAtItsEnd) {
    std::vector<Message> conversation = session.messages;
    {
        auto records = records_of_a_run();
        qorva_testkit::RecordingSink sink;
        conversation.push_back(Message::text(Role::Assistant, "an answer"));
        qorva_agent::engine::save_session(records, conversation, {}, clock, sink);
        ASSERT_TRUE(std::filesystem::exists(log()));
        EXPECT_FALSE(records.session_store_failed);
    }
    EXPECT_FALSE(std::filesystem::exists(log()));
    auto on_disk = Session::from_json(read_file(file()));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->messages, conversation);
}

// The engine's saves, beside the run and at once, in turns, while earlier tool results are
// cleared in place (what micro-compaction does) and a history is cut: after each save the file
// and its log read back as the conversation, whichever road and revision each save took.
TEST_F(RoundLogFixture, TheRunsSavesKeepEveryChangeOfAnEarlierMessage) {
    std::vector<Message> conversation = session.messages;
    auto records = records_of_a_run();
    qorva_testkit::RecordingSink sink;
    const auto save = [&](qorva_agent::engine::SaveTiming timing) {
        clock.advance(1s);
        qorva_agent::engine::save_session(records, conversation, {}, clock, sink, qorva_base::Flush::ContentOnly,
                                          timing);
        records.settle_pending_save(sink);
        ASSERT_FALSE(records.session_store_failed);
        auto loaded = store.load_session("abc123");
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->messages, conversation);
    };
    using qorva_agent::engine::SaveTiming;
    for (int turn = 0; turn < 6; ++turn) {
        SCOPED_TRACE(turn);
        const std::string id = "c" + std::to_string(turn);
        conversation.push_back(Message::text(Role::User, "question " + id));
        conversation.push_back(tool_call(id));
        conversation.push_back(tool_result(id, "output of " + id));
        save(SaveTiming::BesideRun);
        conversation.push_back(Message::text(Role::Assistant, "answer " + id));
        save(SaveTiming::Now);
        // An earlier result cleared, then saved both ways.
        if (turn >= 1) {
            auto& earlier = std::get<qorva_types::ToolResultBlock>(conversation[4].content[0]);
            earlier.content = "[cleared " + id + "]";
            save(turn % 2 == 0 ? SaveTiming::BesideRun : SaveTiming::Now);
            std::get<qorva_types::ToolResultBlock>(conversation[conversation.size() - 2].content[0]).content =
                "[cleared too " + id + "]";
            save(turn % 2 == 0 ? SaveTiming::Now : SaveTiming::BesideRun);
        }
    }
    // A history cut short and grown again.
    conversation.resize(5);
    save(SaveTiming::BesideRun);
    conversation.push_back(Message::text(Role::Assistant, "after the cut"));
    save(SaveTiming::Now);
    save(SaveTiming::BesideRun);
}

} // namespace round_log_test
