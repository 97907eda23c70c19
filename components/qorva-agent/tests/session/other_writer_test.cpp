#include <qorva_agent/session/store.hpp>

#include "session/test_support.hpp"

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace other_writer_test {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;
using qorva_types::Message;
using qorva_types::Role;

/// One session that two programs write: the holder, which loaded it and saves through this
/// store, and another that replaces its file without looking (an older release, a sync tool).
struct OtherWriterFixture : ::testing::Test {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock; // 2026-01-01T00:00:00Z
    SessionStore store{dir.path(), 20, clock};
    std::string id;
    Session held; ///< the holder's own session, as its engine keeps it
    SessionOnDisk disk;

    void SetUp() override {
        auto made = store.create_session("p", "m", "/w", std::nullopt);
        ASSERT_TRUE(made);
        id = made->id;
        made->messages = turn("first question");
        ASSERT_TRUE(store.save(*made));
        auto loaded = store.load_session(id, disk);
        ASSERT_TRUE(loaded);
        held = *loaded;
    }
    /// A question and its answer, stamped as a run stamps them.
    std::vector<Message> turn(const std::string& question) {
        std::vector<Message> out{Message::text(Role::User, question), Message::text(Role::Assistant, "answer to " + question)};
        for (auto& m : out) {
            clock.advance(1s);
            m.timestamp = clock.now_system();
        }
        return out;
    }
    void add(Session& session, const std::string& question) {
        for (auto& m : turn(question)) session.messages.push_back(std::move(m));
        clock.advance(1s);
        session.updated_at = clock.now_system();
    }
    /// The holder's turn as its engine takes it: the user's words go to the log first.
    void held_turn(const std::string& question) {
        ASSERT_TRUE(store.append_user_message(held, question));
        add(held, question);
    }
    /// The other program: reads the session, adds its turn and replaces the file whole.
    void other_writes(const std::string& question) {
        auto theirs = store.load_session(id);
        ASSERT_TRUE(theirs);
        add(*theirs, question);
        ASSERT_TRUE(store.save_session(*theirs));
    }
    /// The other program replaces the file with a history of its own (it compacted).
    void other_replaces_history() {
        auto theirs = store.load_session(id);
        ASSERT_TRUE(theirs);
        theirs->messages = {Message::text(Role::User, "summary of everything")};
        clock.advance(1s);
        theirs->updated_at = clock.now_system();
        ASSERT_TRUE(store.save_session(*theirs));
    }
    bool save_round() {
        const auto [file, index] = store.save_round(held, disk, qorva_base::Flush::ContentOnly);
        return file && index;
    }
    std::vector<std::string> questions_of(std::string_view session_id) const {
        auto loaded = store.load_session(session_id);
        EXPECT_TRUE(loaded) << loaded.error().display();
        return loaded ? user_texts(*loaded) : std::vector<std::string>{};
    }
};

// A one-shot of another release answered o1 (status 0) while a line prompt held the session; the
// holder's next write replaced the file and o1 was gone.
TEST_F(OtherWriterFixture, TurnsAnotherWriterSavedMeanwhileAreKeptBeforeTheHoldersOwn) {
    other_writes("o1");
    held_turn("h1");
    ASSERT_TRUE(save_round()); // the first save after the load: whole, after reading the file again
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"first question", "o1", "h1"}));
    ASSERT_EQ(disk.notices.size(), 1u);
    // The holder's own words in the log are no turn of the other's.
    EXPECT_NE(disk.notices[0].find("session " + id + " was saved by another run meanwhile: its 2 new messages"),
              std::string::npos)
        << disk.notices[0];
    // Its next rounds go on after the joined turns, in the log and in the file alike.
    held_turn("h2");
    ASSERT_TRUE(save_round());
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"first question", "o1", "h1", "h2"}));
    // The other writes again, after a round line: the round would follow a file that is gone.
    other_writes("o2");
    held_turn("h3");
    ASSERT_TRUE(save_round());
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"first question", "o1", "h1", "h2", "o2", "h3"}));
    ASSERT_TRUE(store.save_written(disk).file);
    auto whole = Session::from_json(read_file(store.session_path(held)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(user_texts(*whole), (std::vector<std::string>{"first question", "o1", "h1", "h2", "o2", "h3"}));
    // The holder's own conversation is its own: the store left it as it was.
    EXPECT_EQ(user_texts(held), (std::vector<std::string>{"first question", "h1", "h2", "h3"}));
    EXPECT_EQ(disk.moved_from, std::nullopt);
}

// Nothing another writer saved is lost when it replaced the history the holder goes on from:
// the holder's turns go to a new session, said so, and the old one keeps the other's.
TEST_F(OtherWriterFixture, AHistoryTheyCannotShareSendsTheHoldersTurnsToANewSession) {
    other_replaces_history();
    held_turn("h1");
    const auto old_log = SessionStore::wal_path(dir.path(), held);
    const auto [file, index] = store.save_round(held, disk, qorva_base::Flush::Durable);
    ASSERT_TRUE(file && index);
    // Its words in the old session's log went with it: the old session gains no stray turn.
    EXPECT_FALSE(std::filesystem::exists(old_log));
    ASSERT_TRUE(disk.written);
    const std::string moved = disk.written->id;
    ASSERT_NE(moved, id);
    EXPECT_EQ(disk.moved_from, std::optional<std::string>(id));
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"summary of everything"}));
    EXPECT_EQ(questions_of(moved), (std::vector<std::string>{"first question", "h1"}));
    ASSERT_EQ(disk.notices.size(), 1u);
    EXPECT_NE(disk.notices[0].find("saved as the new session " + moved + " (--resume " + moved + ")"),
              std::string::npos)
        << disk.notices[0];
    // Saves of the holder's session (still under its old id) go to the new one.
    add(held, "h2");
    ASSERT_TRUE(save_round());
    EXPECT_EQ(questions_of(moved), (std::vector<std::string>{"first question", "h1", "h2"}));
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"summary of everything"}));
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);
}

// After a join, the holder replaced its own history (a compaction): written over the file, the
// other's joined turns would be gone.
TEST_F(OtherWriterFixture, AHolderThatReplacesItsHistoryAfterAJoinGoesToANewSession) {
    other_writes("o1");
    add(held, "h1");
    ASSERT_TRUE(save_round());
    held.messages = {Message::text(Role::User, "compacted")};
    add(held, "h2");
    const auto [file, index] = store.save_whole(held, disk);
    ASSERT_TRUE(file);
    ASSERT_TRUE(disk.written);
    EXPECT_NE(disk.written->id, id);
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"first question", "o1", "h1"}));
    EXPECT_EQ(questions_of(disk.written->id), (std::vector<std::string>{"compacted", "h2"}));
}

// The file as the holder wrote it is no change: its own saves never count as another writer's.
TEST_F(OtherWriterFixture, TheHoldersOwnWritesJoinNothing) {
    for (const char* question : {"h1", "h2", "h3"}) {
        add(held, question);
        ASSERT_TRUE(store.save_whole(held, disk).file);
    }
    EXPECT_TRUE(disk.notices.empty());
    EXPECT_TRUE(disk.joined.empty());
    EXPECT_EQ(questions_of(id), (std::vector<std::string>{"first question", "h1", "h2", "h3"}));
}

} // namespace other_writer_test
