/*
 * Drives the session store's write-ahead log of user messages through appending, replaying,
 * loading and removing, first in one process and then across a killed one. The fixture saves a
 * session at 00:01:00 and moves a fake clock to 00:02:00, so a log line counts as older or newer
 * than the save by its time alone. Most tests put lines in the log, through the store or by hand,
 * replay them into a session and compare the user texts that result. Replay must add what the
 * saved session lacks without adding twice what it holds, and must get past damaged lines.
 */
#include <qorva_agent/session/store.hpp>

#include "session/test_support.hpp"

#include <qorva_base/log.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;
using qorva_types::Message;
using qorva_types::Role;

/// One log line as the writer makes it, for a time relative to the session's last save.
std::string line(std::string_view content, std::string_view ts) {
    // The content goes in unescaped, so callers pass only text that needs no JSON escaping. The
    // keys stand in alphabetical order, as in the lines the store itself writes.
    return "{\"content\":\"" + std::string(content) + "\",\"role\":\"user\",\"ts\":\"" +
           std::string(ts) + "\"}\n";
}
constexpr std::string_view kBefore = "2026-01-01T00:00:30+00:00"; // before the save at 00:01:00
constexpr std::string_view kAfter = "2026-01-01T00:01:30+00:00";  // after it

// A saved session with one user message, "yes", and one assistant message. The store is built from
// the directory and the clock, so both have to be declared before it: members are initialised in
// the order of their declaration.
struct WalFixture : ::testing::Test {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock; // 2026-01-01T00:00:00Z
    SessionStore store{dir.path(), 20, clock};
    Session session;

    void SetUp() override {
        auto s = store.create_session("p", "m", "/w", std::string("abc123"));
        ASSERT_TRUE(s);
        session = *s;
        session.messages.push_back(Message::text(Role::User, "yes"));
        session.messages.push_back(Message::text(Role::Assistant, "only the model said this"));
        clock.advance(60s);
        // This time is the border that replay measures lines against: kBefore lies 30 seconds
        // ahead of it and kAfter 30 seconds behind.
        session.updated_at = clock.now_system(); // saved at 00:01:00
        ASSERT_TRUE(store.save(session));
        clock.advance(60s); // the load happens at 00:02:00
    }
    std::filesystem::path log() const { return SessionStore::wal_path(dir.path(), session); }
};

TEST_F(WalFixture, AppendWritesOneCompactLine) {
    ASSERT_TRUE(store.append_user_message(session, "a \"quoted\"\nline é"));
    // Quotes and line feeds are escaped, which keeps a message on one physical line, while é stays
    // as raw UTF-8.
    EXPECT_EQ(read_file(log()),
              "{\"content\":\"a \\\"quoted\\\"\\nline é\",\"role\":\"user\","
              "\"ts\":\"2026-01-01T00:02:00+00:00\"}\n");
    EXPECT_EQ(mode_of(log()), 0600U);
    // The earlier line, on a whole second, has no fraction in its time; 00:02:01.500 gets three
    // digits.
    clock.advance(1500ms);
    ASSERT_TRUE(store.append_user_message(session, "second"));
    // The line feed inside the first message is stored as an escape, so the first real one ends
    // the first line and the rest is the second line alone.
    EXPECT_EQ(read_file(log()).substr(read_file(log()).find('\n') + 1),
              "{\"content\":\"second\",\"role\":\"user\",\"ts\":\"2026-01-01T00:02:01.500+00:00\"}\n");
}

TEST_F(WalFixture, AUserLineKeepsItsRemindersAndTheyAreNoWordsOfTheUser) {
    const std::vector<std::string> reminders{
        "<system-reminder>\nSkill hint: deploy\n</system-reminder>"};
    ASSERT_TRUE(store.append_user_message(session, "ship it", reminders));
    EXPECT_EQ(read_file(log()),
              "{\"content\":\"ship it\",\"reminders\":[\"<system-reminder>\\nSkill hint: deploy\\n"
              "</system-reminder>\"],\"role\":\"user\",\"ts\":\"2026-01-01T00:02:00+00:00\"}\n");
    // Replayed, the message is the one the conversation held: the words, then the reminder.
    Session replayed = session;
    ASSERT_TRUE(store.replay_wal(replayed));
    // Two saved messages plus the replayed one, which therefore sits at index 2.
    ASSERT_EQ(replayed.messages.size(), 3U);
    EXPECT_EQ(replayed.messages[2].content,
              (std::vector<qorva_types::ContentBlock>{qorva_types::TextBlock{"ship it"},
                                                      qorva_types::TextBlock{reminders[0]}}));
    // A message the file holds already answers for the line by the user's words alone; a
    // reminder that happens to read like them answers for nothing.
    Session saved = session;
    saved.messages.push_back(replayed.messages[2]);
    // The time matters as well as the text: a line from after the save is not answered for by an
    // older message with the same words. Stamped with the current time, 00:02:00, this message is
    // as new as the line.
    saved.messages.back().timestamp = clock.now_system();
    ASSERT_TRUE(store.replay_wal(saved));
    EXPECT_EQ(saved.messages.size(), 3U);
    clock.advance(1s);
    ASSERT_TRUE(store.append_user_message(
        session, "<system-reminder>\nSkill hint: deploy\n</system-reminder>"));
    Session only_reminder = session;
    only_reminder.messages.push_back(replayed.messages[2]);
    only_reminder.messages.back().timestamp = clock.now_system();
    ASSERT_TRUE(store.replay_wal(only_reminder));
    // The log now has two lines. "ship it" is answered for by the added message, but the second
    // line's text matches only that message's reminder block, so it is added: 2 + 1 + 1 = 4.
    EXPECT_EQ(only_reminder.messages.size(), 4U);
}

// The append has to notice that the file does not end in a line feed and put one first. Otherwise
// the new message would be glued to the torn text and lost with it; this way only the torn line is
// unusable.
TEST_F(WalFixture, AppendAfterATornLineStartsANewLine) {
    write_file(log(), "{\"content\":\"cut off");
    ASSERT_TRUE(store.append_user_message(session, "whole"));
    EXPECT_EQ(read_file(log()),
              "{\"content\":\"cut off\n{\"content\":\"whole\",\"role\":\"user\",\"ts\":\"2026-01-01T00:02:00+00:00\"}\n");
    ASSERT_TRUE(store.replay_wal(session));
    EXPECT_EQ(user_texts(session), (std::vector<std::string>{"yes", "whole"}));
}

// One log and the outcome of replaying it into the fixture's session. An empty log text means that
// no file is written at all.
struct ReplayCase {
    const char* name;
    std::string log;
    std::vector<std::string> users; // the user texts after the replay
};

// A line from after the save is new even if its text is already there: "yes" at 00:01:30 gives a
// second "yes". A line from before the save, or without a time, is added only if no user message
// has its text, so "yes" at 00:00:30 adds nothing and "old" twice adds one. An assistant message
// with the same text does not count.
TEST_F(WalFixture, ReplayCases) {
    const std::vector<ReplayCase> cases = {
        {"no log", "", {"yes"}},
        {"a new line", line("more", kAfter), {"yes", "more"}},
        {"a repeated short answer after the save is a new message", line("yes", kAfter),
         {"yes", "yes"}},
        {"a line from before the save that the session holds adds nothing", line("yes", kBefore),
         {"yes"}},
        {"a line from before the save that the session lacks is added", line("lost", kBefore),
         {"yes", "lost"}},
        {"a line without ts that the session holds adds nothing",
         "{\"content\":\"yes\",\"role\":\"user\"}\n", {"yes"}},
        {"two new lines in line order", line("one", kAfter) + line("two", kAfter),
         {"yes", "one", "two"}},
        {"the same new text twice: two turns, two messages", line("again", kAfter) + line("again", kAfter),
         {"yes", "again", "again"}},
        {"the same old text twice adds it once", line("old", kBefore) + line("old", kBefore),
         {"yes", "old"}},
        {"text of an assistant message only", line("only the model said this", kBefore),
         {"yes", "only the model said this"}},
        {"spaces around the object and CRLF; the text keeps its spaces",
         "  {\"content\":\"  padded  \",\"ts\":\"2026-01-01T00:01:30Z\"} \r\n", {"yes", "  padded  "}},
        {"unusable lines are passed over, later lines still used",
         "\n[1]\n42\n{broken\n{\"role\":\"user\"}\n{\"content\":42}\n{\"content\":\"x\"} trailing\n" +
             line("kept", kAfter),
         {"yes", "kept"}},
        {"content named twice: the later text", "{\"content\":\"first\",\"content\":\"later\"}\n",
         {"yes", "later"}},
        {"a complete last line without its line feed is used",
         "{\"content\":\"no newline\",\"ts\":\"2026-01-01T00:01:30Z\"}", {"yes", "no newline"}},
        {"a torn last line is passed over", line("before", kAfter) + "{\"content\":\"half",
         {"yes", "before"}},
        {"a last line that is not UTF-8 is passed over", line("before", kAfter) + "{\"content\":\"\xe2\x82",
         {"yes", "before"}},
    };
    for (const auto& c : cases) {
        // Each case starts without a log and with its own copy of the session, so no case depends
        // on the one before it.
        std::filesystem::remove(log());
        if (!c.log.empty()) write_file(log(), c.log);
        Session s = session;
        auto replayed = store.replay_wal(s);
        ASSERT_TRUE(replayed) << c.name << ": " << replayed.error().display();
        EXPECT_EQ(user_texts(s), c.users) << c.name;
        // Starts past the messages that were there before the replay, so only added ones are
        // checked. They carry the time of the load, 00:02:00, and not the time in their line.
        for (std::size_t i = session.messages.size(); i < s.messages.size(); ++i) {
            EXPECT_EQ(s.messages[i].timestamp, clock.now_system()) << c.name << ": load time";
            EXPECT_EQ(s.messages[i].cache_breakpoint, std::nullopt) << c.name;
            EXPECT_EQ(s.messages[i].content.size(), 1U) << c.name;
        }
        // Replay neither deletes a log nor creates one where there was none.
        EXPECT_EQ(std::filesystem::exists(log()), !c.log.empty()) << c.name << ": the log stays";
    }
}

// An unfinished last line is what an interrupted append leaves behind, so it has a message of its
// own, apart from the one for unusable lines elsewhere. The replay still succeeds.
TEST_F(WalFixture, TornLastLinesAreReportedAsWarnings) {
    qorva_base::LogCapture capture;
    write_file(log(), line("before", kAfter) + "{\"content\":\"half");
    ASSERT_TRUE(store.replay_wal(session));
    auto records = capture.records_for("qorva_agent::session");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "skipping the torn last line of a write-ahead log");
}

TEST_F(WalFixture, UnusableLinesAnywhereArePassedOverWithAWarningNamingFileAndLine) {
    struct Case {
        const char* name;
        std::string bad;
        std::string reason;
    };
    // Each bad line ends in a line feed, so it counts as a complete but unusable line and not as a
    // torn last one. The reason depends on what is left of it: broken bytes are reported as such,
    // and the cut line that begins with "base" is named a round line.
    const Case cases[] = {
        // A write cut inside "é" (0xc3 0xa9), then the line feed the next append put first.
        {"torn multi-byte character", "{\"content\":\"caf\xc3\n", "not UTF-8"},
        {"not JSON", "{\"content\":\"half\n", "not a JSON object"},
        {"torn round line", "{\"base\":\"2026-01-01T00:01:00Z\",\"updated_at\":\"2026-01-01T00:01:30Z\",\"from\n",
         "not a JSON round line"},
    };
    for (const auto& c : cases) {
        qorva_base::LogCapture capture;
        // The bad line is the second of four, and lines are counted from one, hence the 2 expected
        // below.
        write_file(log(), line("first", kAfter) + c.bad + line("second", kAfter) + line("third", kAfter));
        Session s = session;
        ASSERT_TRUE(store.replay_wal(s)) << c.name;
        EXPECT_EQ(user_texts(s), (std::vector<std::string>{"yes", "first", "second", "third"})) << c.name;
        auto records = capture.records_for("qorva_agent::session");
        ASSERT_EQ(records.size(), 1U) << c.name;
        EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn) << c.name;
        EXPECT_EQ(records[0].message, "skipping an unusable line of a write-ahead log") << c.name;
        EXPECT_EQ(records[0].fields,
                  (std::vector<std::pair<std::string, qorva_base::LogValue>>{
                      {"path", log().string()}, {"line", std::uint64_t{2}}, {"reason", c.reason}}))
            << c.name;
        // Loading replays the same log onto the saved file and must agree with the direct replay.
        // It comes after the warnings are counted because it reads the bad line again.
        auto loaded = store.load_session("abc123");
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(user_texts(*loaded), user_texts(s)) << c.name;
    }
}

TEST_F(WalFixture, ReplayingAgainAfterAnInterimSaveAddsNothingTwice) {
    // Both lines are newer than the save, so each adds a "yes" to the saved one, making three. The
    // added messages are stamped 00:02:00, later than the lines' 00:01:30, and on the next load
    // they answer for the two lines, one each.
    write_file(log(), line("yes", kAfter) + line("yes", kAfter));
    ASSERT_TRUE(store.replay_wal(session));
    EXPECT_EQ(user_texts(session), (std::vector<std::string>{"yes", "yes", "yes"}));
    // Saved without removing the log (as after a version raise): a later load must not add the
    // two replayed answers again.
    ASSERT_TRUE(store.save_session(session));
    clock.advance(60s);
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(user_texts(*loaded), (std::vector<std::string>{"yes", "yes", "yes"}));
}

TEST_F(WalFixture, LogStaysUntilTheNextSuccessfulSave) {
    ASSERT_TRUE(store.append_user_message(session, "pending"));
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(user_texts(*loaded), (std::vector<std::string>{"yes", "pending"}));
    EXPECT_TRUE(std::filesystem::exists(log()));
    loaded->updated_at = clock.now_system();
    ASSERT_TRUE(store.save(*loaded));
    // The log goes only after the save has succeeded; removed earlier, a failed save would leave
    // the pending message in neither place.
    store.remove_wal(*loaded);
    EXPECT_FALSE(std::filesystem::exists(log()));
    store.remove_wal(*loaded); // a missing log is no error
    // With the log gone, "pending" can come only from the session file.
    auto again = store.load_session("abc123");
    ASSERT_TRUE(again);
    EXPECT_EQ(user_texts(*again), (std::vector<std::string>{"yes", "pending"}));
}

TEST_F(WalFixture, LegacyLogOfALoadedSessionIsReplayedToo) {
    // This log is named after the session id alone, and loading picks it up as well.
    write_file(dir.file("abc123.wal"), line("from an older store", kAfter));
    auto loaded = store.load_session("abc123");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(user_texts(*loaded), (std::vector<std::string>{"yes", "from an older store"}));
}

// --- a crash in the middle of a turn -------------------------------------------------------------

TEST(SessionCrash, UserMessageOfAKilledTurnIsBackOnLoad) {
    qorva_testkit::TempDir dir;
    std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    auto child = qorva_runtime::ProcessBuilder(QORVA_SESSION_HELPER)
                     .args({"hold", dir.path().string(), "c0ffee"})
                     .stdin_pipe()
                     .stdout_lines([&](std::string_view text) {
                         std::lock_guard lock(mutex);
                         if (text == "ready") ready = true;
                         ready_cv.notify_all();
                     })
                     .spawn();
    ASSERT_TRUE(child) << child.error().display();
    {
        std::unique_lock lock(mutex);
        // The wait can end for either reason, so the check after it tells a started turn from a
        // helper that ended early.
        ready_cv.wait(lock, [&] { return ready || child->has_finished(); });
    }
    ASSERT_TRUE(ready) << "the helper ended before its turn began";
    child->kill();
    // Waiting for the end of the child before opening the store makes sure it writes nothing more.
    // The reason shows that the kill ended it and that it did not finish by itself.
    auto out = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->reason, qorva_runtime::StopReason::Killed);

    SessionStore store(dir.path(), 20);
    auto session = store.load_session("latest");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->id, "c0ffee");
    // Two messages from before the turn and the killed turn's "yes" from the log, kept although
    // the first message has the same text.
    ASSERT_EQ(session->messages.size(), 3U);
    EXPECT_EQ(session->messages[0], Message::text(Role::User, "yes"));
    EXPECT_EQ(session->messages[1], Message::text(Role::Assistant, "ok"));
    EXPECT_EQ(user_texts(*session), (std::vector<std::string>{"yes", "yes"}));
    EXPECT_FALSE(std::filesystem::exists(store.lock_path()));
}

} // namespace
