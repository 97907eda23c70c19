#include <qorva_agent/session/store.hpp>

#include "session/test_support.hpp"

#include <qorva_runtime/pool.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;
using qorva_types::Message;
using qorva_types::Role;

Session session_with(const SessionStore& store, std::string id, std::vector<std::string> texts) {
    auto s = store.create_session("p", "m", "/w", std::move(id));
    EXPECT_TRUE(s) << s.error().display();
    for (auto& t : texts) s->messages.push_back(Message::text(Role::User, std::move(t)));
    return *s;
}

/// A session made by hand, without the store (whose index may be unreadable).
Session plain_session(std::string id, std::vector<std::string> texts) {
    Session s;
    s.schema_version = 1;
    s.id = std::move(id);
    s.created_at = at("2026-01-01T00:00:00Z");
    s.updated_at = s.created_at;
    s.model = "m";
    for (auto& t : texts) s.messages.push_back(Message::text(Role::User, std::move(t)));
    return s;
}

/// The index lists every id of `expected` once and nothing else, and each listed session's file
/// is there and whole: it reads back as that session with its one message.
void expect_whole_index(const std::filesystem::path& dir, const std::set<std::string>& expected) {
    SessionStore store(dir, 100000);
    auto entries = store.load_index();
    ASSERT_TRUE(entries) << entries.error().display();
    std::multiset<std::string> listed;
    for (const auto& entry : *entries) {
        listed.insert(entry.id);
        auto session = store.load_session(entry.id);
        ASSERT_TRUE(session) << entry.id << ": " << session.error().display();
        EXPECT_EQ(session->id, entry.id);
        EXPECT_EQ(session->messages.size(), 1U) << entry.id;
        EXPECT_FALSE(session->extra_fields.contains(std::string(kRecoveredFromWal))) << entry.id;
    }
    EXPECT_EQ(listed, std::multiset<std::string>(expected.begin(), expected.end()));
}

/// The ids the session helper gives: `prefix` and 4 hex digits for 0 .. count-1.
std::set<std::string> helper_ids(const std::string& prefix, int count) {
    std::set<std::string> ids;
    for (int i = 0; i < count; ++i) ids.insert(fmt::format("{}{:04x}", prefix, i));
    return ids;
}

/// Runs the session helper once per argument list, all at the same time; their standard outputs
/// once each has succeeded.
std::vector<std::string> run_helpers_at_once(const std::vector<std::vector<std::string>>& runs) {
    std::vector<qorva_runtime::Process> children;
    for (const auto& args : runs) {
        auto child = qorva_runtime::ProcessBuilder(QORVA_SESSION_HELPER).args(args).stdout_capture().stderr_capture().spawn();
        EXPECT_TRUE(child) << child.error().display();
        if (child) children.push_back(std::move(*child));
    }
    std::vector<std::string> outputs;
    for (auto& child : children) {
        auto out = child.wait(qorva_runtime::CancelToken::never());
        EXPECT_TRUE(out);
        if (!out) continue;
        EXPECT_TRUE(out->success()) << out->out.bytes << out->err.bytes;
        outputs.push_back(out->out.bytes);
    }
    EXPECT_EQ(outputs.size(), runs.size());
    return outputs;
}

/// Sessions "aaaaaa" and "bbbbbb" of one message each, saved in that order.
std::pair<Session, Session> two_saved(const SessionStore& store) {
    Session a = session_with(store, "aaaaaa", {"one"});
    Session b = session_with(store, "bbbbbb", {"two"});
    EXPECT_TRUE(store.save(a));
    EXPECT_TRUE(store.save(b));
    return {a, b};
}

std::vector<std::string> ids_of(const std::vector<SessionMeta>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

// --- the lock ------------------------------------------------------------------------------------

TEST(IndexLock, HoldsThePidAndIsReleasedByTheGuard) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("index.lock");
    {
        auto lock = acquire_index_lock(path);
        ASSERT_TRUE(lock) << lock.error().display();
        EXPECT_EQ(read_file(path), fmt::format("{}\n", ::getpid()));
    }
    // Neither the lock nor the file its id was first written to is left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(IndexLock, AgeOfAnExistingLock) {
    const auto now = at("2026-01-01T00:00:00Z");
    struct Case {
        const char* name;
        std::chrono::nanoseconds age;
        bool taken;
        const char* content = "1\n"; // process 1 always exists: only the age decides
    };
    const Case cases[] = {
        {"31 s old: abandoned, broken at once", 31s, true},
        {"30 s and 1 ns old: abandoned", 30s + 1ns, true},
        {"exactly 30 s old: still live", 30s, false},
        {"5 s old: live", 5s, false},
        {"in the future: counts as new", -3600s, false},
        // A holder that died before writing its id; a live one writes it at once.
        {"empty for 2 s: abandoned", 2s, true, ""},
        {"empty for a moment: a holder about to write its id", 100ms, false, ""},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir dir;
        const auto path = dir.write("index.lock", c.content);
        set_mtime(path, now - c.age);
        SteppingClock clock(now, 250ms);
        auto lock = acquire_index_lock(path, clock);
        EXPECT_EQ(lock.has_value(), c.taken) << c.name;
        if (c.taken) {
            EXPECT_EQ(read_file(path), fmt::format("{}\n", ::getpid())) << c.name;
            EXPECT_LT(clock.reads(), 4) << c.name << ": taken without waiting";
        } else {
            EXPECT_EQ(lock.error().display(), "Could not acquire index lock after 31s") << c.name;
            EXPECT_EQ(lock.error().kind(), SessionError::Kind::LockTimeout) << c.name;
            EXPECT_EQ(read_file(path), c.content) << c.name << ": a live lock is left alone";
        }
    }
}

TEST(IndexLock, AWriterThatWaitsSaysOnceWhatItWaitsFor) {
    const auto now = at("2026-01-01T00:00:00Z");
    qorva_testkit::TempDir dir;
    const auto path = dir.write("index.lock", "1\n");
    set_mtime(path, now - 5s);
    std::vector<std::string> said;
    set_index_lock_wait_notice([&said](std::string_view line) { said.emplace_back(line); });
    SteppingClock clock(now, 250ms);
    auto lock = acquire_index_lock(path, clock);
    set_index_lock_wait_notice(nullptr);
    ASSERT_FALSE(lock);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "quorvel-core: waiting for the session index lock " + path.string() +
                        " (held by process 1); a lock is taken over once it is 30 s old"}));

    // A lock let go before the notice's time: not a word.
    said.clear();
    set_index_lock_wait_notice([&said](std::string_view line) { said.emplace_back(line); });
    const auto free_path = dir.file("free.lock");
    SteppingClock quick(now, 250ms);
    EXPECT_TRUE(acquire_index_lock(free_path, quick));
    set_index_lock_wait_notice(nullptr);
    EXPECT_TRUE(said.empty());
}

TEST(IndexLock, ALockWhoseProcessIsGoneIsBrokenAtOnce) {
    // A process that has ended: its id names nothing any more.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const auto now = at("2026-01-01T00:00:00Z");
    qorva_testkit::TempDir dir;
    const auto path = dir.write("index.lock", fmt::format("{}\n", child));
    set_mtime(path, now - 1s);
    SteppingClock clock(now, 250ms);
    auto lock = acquire_index_lock(path, clock);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(path), fmt::format("{}\n", ::getpid()));
    EXPECT_LT(clock.reads(), 4) << "taken without waiting";
}

TEST(IndexLock, AbandonedLockThatCannotBeDeletedEndsAtTheDeadline) {
    qorva_testkit::TempDir dir;
    // A directory cannot be unlinked, not even by root: the abandoned lock stays.
    const auto path = dir.make_dir("index.lock");
    dir.write("index.lock/keep", "x");
    const auto now = at("2026-01-01T00:00:00Z");
    set_mtime(path, now - 3600s);
    SteppingClock clock(now, 250ms);
    auto lock = acquire_index_lock(path, clock);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().display(), "Could not acquire index lock after 31s");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(IndexLock, OtherCreationFailuresAreReturnedAtOnce) {
    qorva_testkit::TempDir dir;
    SteppingClock clock(at("2026-01-01T00:00:00Z"), 100ms);
    auto lock = acquire_index_lock(dir.file("missing/index.lock"), clock);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), SessionError::Kind::Io);
    EXPECT_EQ(lock.error().display(), "No such file or directory (os error 2)");
    EXPECT_LT(clock.reads(), 3);
}

TEST(IndexLock, WaiterTakesTheLockOnceItIsReleased) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("index.lock");
    auto held = acquire_index_lock(path);
    ASSERT_TRUE(held);
    std::optional<SessionResult<IndexLock>> second;
    std::thread waiter([&] { second.emplace(acquire_index_lock(path)); });
    held->release();
    waiter.join();
    ASSERT_TRUE(second && second->has_value());
}

// --- the index -----------------------------------------------------------------------------------

TEST(SessionIndex, NewDirectoryEmptyThenOneEntry) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.file("a/b/sessions"), 20, clock);
    auto empty = store.load_index();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    Session s = session_with(store, "abc123", {"hello"});
    ASSERT_TRUE(store.update_index(s));
    EXPECT_EQ(mode_of(dir.file("a/b/sessions")), 0700U);
    EXPECT_EQ(mode_of(store.index_path()), 0600U);
    EXPECT_EQ(read_file(store.index_path()), R"({
  "sessions": [
    {
      "id": "abc123",
      "created_at": "2026-01-01T00:00:00Z",
      "updated_at": "2026-01-01T00:00:00Z",
      "model": "m",
      "summary": "hello",
      "message_count": 1
    }
  ]
})");
    EXPECT_EQ(names_in(store.directory()), (std::vector<std::string>{"index.json"}));
}

TEST(SessionIndex, UpdateKeepsPlaceAndNewGoesLast) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    Session a = session_with(store, "aaaaaa", {"one"});
    Session b = session_with(store, "bbbbbb", {"two"});
    ASSERT_TRUE(store.update_index(a));
    ASSERT_TRUE(store.update_index(b));
    a.messages.push_back(Message::text(Role::Assistant, "answer"));
    a.model = "other";
    ASSERT_TRUE(store.update_index(a));
    Session c = session_with(store, "cccccc", {});
    ASSERT_TRUE(store.update_index(c));

    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}));
    EXPECT_EQ((*entries)[0].message_count, 2U);
    EXPECT_EQ((*entries)[0].model, "other");
    EXPECT_EQ((*entries)[2].summary, "");
}

TEST(SessionIndex, UnreadableIndexIsAnErrorAndStaysUnchanged) {
    const std::string lacks_summary =
        R"({"sessions": [{"id": "aaaaaa", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z", "model": "m", "message_count": 0}]})";
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"entry lacking summary", lacks_summary, "missing field `summary` at line 1 column 140"},
        {"not UTF-8", "{\"sessions\": []}\xff", "trailing characters at line 1 column 17"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"truncated", R"({"sessions": [{"id": "aaa)", "EOF while parsing a string at line 1 column 25"},
        {"wrong type", R"({"sessions": {}})",
         "invalid type: map, expected a sequence at line 1 column 14"},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir dir;
        SessionStore store(dir.path(), 20);
        write_file(store.index_path(), c.content);
        // Every error names the file, which is never rewritten.
        const std::string expected = "session index " + store.index_path().string() + ": " + c.error;
        auto read = store.load_index();
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().display(), expected) << c.name;
        Session s = plain_session("bbbbbb", {"x"});
        auto updated = store.update_index(s);
        ASSERT_FALSE(updated) << c.name;
        EXPECT_EQ(updated.error().display(), expected) << c.name;
        auto saved = store.save(s);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().display(), expected) << c.name;
        EXPECT_EQ(read_file(store.index_path()), c.content) << c.name << ": never rewritten";
        EXPECT_FALSE(std::filesystem::exists(store.lock_path())) << c.name << ": lock released";
    }
}

TEST(SessionIndex, IndexThatIsADirectoryIsAnIoError) {
    qorva_testkit::TempDir dir;
    SessionStore store(dir.path(), 20);
    dir.make_dir("index.json");
    auto read = store.load_index();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SessionError::Kind::Io);
    EXPECT_EQ(read.error().display(),
              "session index " + store.index_path().string() + ": Is a directory (os error 21)");
}

/// The inode number of `path` (0 when it does not exist): a replacement through a rename gives
/// the name a new one.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SessionIndex, AnIndexTheEntriesLeaveByteForByteAsItIsIsNotWrittenAgain) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    auto [a, b] = two_saved(store);
    const auto written = read_file(store.index_path());
    auto index = inode_of(store.index_path());
    const auto file = inode_of(store.session_path(a));

    // The same entries again, through each way in: the index file stays the one on the disk,
    // the session file is written again whatever it holds.
    ASSERT_TRUE(store.update_index(a));
    ASSERT_TRUE(store.update_index(b, qorva_base::Flush::ContentOnly));
    ASSERT_TRUE(store.save(a));
    const auto both = store.save_with_entry(b);
    ASSERT_TRUE(both.file) << both.file.error().display();
    ASSERT_TRUE(both.index) << both.index.error().display();
    EXPECT_EQ(inode_of(store.index_path()), index);
    EXPECT_EQ(read_file(store.index_path()), written);
    EXPECT_NE(inode_of(store.session_path(a)), file);

    // A changed entry, and the same entries in another layout, are written.
    a.messages.push_back(Message::text(Role::Assistant, "answer"));
    ASSERT_TRUE(store.save(a));
    EXPECT_NE(inode_of(store.index_path()), index);
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"aaaaaa", "bbbbbb"}));
    EXPECT_EQ((*entries)[0].message_count, 2U);
    const auto pretty = read_file(store.index_path());
    write_file(store.index_path(), SessionIndex{*entries}.to_json() + "\n");
    index = inode_of(store.index_path());
    ASSERT_TRUE(store.update_index(a));
    EXPECT_NE(inode_of(store.index_path()), index);
    EXPECT_EQ(read_file(store.index_path()), pretty);
}

/// Counts the opens of one file of a directory, through inotify.
class OpenCounter {
public:
    OpenCounter(const std::filesystem::path& dir, std::string name) : m_name(std::move(name)) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) m_watch = ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    [[nodiscard]] bool watching() const { return m_fd >= 0 && m_watch >= 0; }
    /// The opens of the file reported since the last call (events are queued as they happen).
    int take() {
        int opens = 0;
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) return opens;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == m_name) ++opens;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    std::string m_name;
    int m_fd = -1;
    int m_watch = -1;
};

// Every prompt of a server that keeps thousands of sessions read and parsed the whole index
// again for each step, though the file was the one the program had just written.
TEST(SessionIndex, AnIndexThisProcessWroteIsNotReadAgainWhileTheFileIsUnchanged) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    Session a = session_with(store, "aaaaaa", {"one"});
    ASSERT_TRUE(store.save(a));
    OpenCounter opens(dir.path(), "index.json");
    if (!opens.watching()) GTEST_SKIP() << "no inotify here";
    (void)opens.take();
    for (int i = 0; i < 3; ++i) {
        auto entries = store.load_index();
        ASSERT_TRUE(entries);
        EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"aaaaaa"}));
    }
    a.messages.push_back(Message::text(Role::Assistant, "answer"));
    ASSERT_TRUE(store.save(a));
    ASSERT_TRUE(store.load_session("aaaaaa"));
    EXPECT_EQ(opens.take(), 0);

    // Another writer's index (renamed into place, as every writer does) is read, once.
    Session b = session_with(store, "bbbbbb", {"two"});
    const auto replacement = dir.file("other-index.json");
    write_file(replacement, SessionIndex{{meta_of(b)}}.to_json());
    std::filesystem::rename(replacement, store.index_path());
    auto theirs = store.load_index();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ids_of(*theirs), (std::vector<std::string>{"bbbbbb"}));
    ASSERT_TRUE(store.load_index());
    EXPECT_EQ(opens.take(), 1);
    // One rewritten in place (an editor) is read again too.
    write_file(store.index_path(), SessionIndex{{meta_of(a)}}.to_json());
    auto edited = store.load_index();
    ASSERT_TRUE(edited);
    EXPECT_EQ(ids_of(*edited), (std::vector<std::string>{"aaaaaa"}));
}

// A save joins the texts of the entries it keeps instead of writing every entry again: what it
// joins must be the written form, byte for byte, whatever the entries hold.
TEST(SessionIndex, TheIndexAWriterJoinsIsTheWrittenFormWhateverItsEntriesHold) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    struct Case {
        std::string id;
        std::string model;
        std::string first_text;
    };
    const std::vector<Case> cases = {
        {"aaaaaa", "m", "plain"},
        {"bbbbbb", "quo\"te back\\slash", "tab\there \"quoted\" \\ and a line\nthe second line"},
        {"cccccc", "ctl\x01\x1f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 {\"json\": [1, 2]}"},
        {"dddddd", "", ""},
        {"eeeeee", "m", std::string(120, 'x')},
    };
    std::vector<SessionMeta> expected;
    for (const auto& c : cases) {
        Session s = session_with(store, c.id, {c.first_text});
        s.model = c.model;
        s.updated_at = s.created_at + std::chrono::nanoseconds(123456789);
        ASSERT_TRUE(store.save(s));
        expected.push_back(meta_of(s));
        // After each save, and once more after changing an earlier entry in its place.
        const auto text = read_file(store.index_path());
        EXPECT_EQ(text, SessionIndex{expected}.to_json()) << c.id;
    }
    Session again = session_with(store, "ffffff", {"x"});
    again.id = "bbbbbb";
    again.model = "changed";
    ASSERT_TRUE(store.update_index(again));
    expected[1] = meta_of(again);
    EXPECT_EQ(read_file(store.index_path()), SessionIndex{expected}.to_json());
    auto listed = store.load_index();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, expected);
}

// A kept session saved again without news leaves the index as it is without taking the lock;
// one whose entry changed waits for the lock as before.
TEST(SessionIndex, AnUnchangedEntryIsSavedWithoutTheLockAChangedOneWaitsForIt) {
    qorva_testkit::TempDir dir;
    SteppingClock clock(at("2026-01-01T00:00:00Z"), 1s);
    SessionStore store(dir.path(), 20, clock);
    auto [a, b] = two_saved(store);
    const auto written = read_file(store.index_path());
    const auto index = inode_of(store.index_path());

    // The lock of another live process (the first one's), younger than its abandonment age.
    write_file(store.lock_path(), "1\n");
    set_mtime(store.lock_path(), clock.now_system());
    const auto same = store.save_with_entry(a);
    ASSERT_TRUE(same.file) << same.file.error().display();
    EXPECT_TRUE(same.index) << same.index.error().display();

    b.messages.push_back(Message::text(Role::Assistant, "answer"));
    const auto changed = store.save_with_entry(b);
    ASSERT_TRUE(changed.file) << changed.file.error().display();
    ASSERT_FALSE(changed.index);
    EXPECT_EQ(changed.index.error().display(), "Could not acquire index lock after 31s");
    // So does a save that prunes, whose pruning may drop another entry.
    EXPECT_FALSE(store.save(a));
    EXPECT_EQ(inode_of(store.index_path()), index);
    EXPECT_EQ(read_file(store.index_path()), written);

    std::filesystem::remove(store.lock_path());
    ASSERT_TRUE(store.save(b));
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"aaaaaa", "bbbbbb"}));
    EXPECT_EQ((*entries)[1].message_count, 2U);
}

// What this process knows of the index counts only while the file is the one it knows: an entry
// that another writer's index lacks or holds otherwise is written again, and that writer's
// entries are kept.
TEST(SessionIndex, AnEntryIsUnchangedOnlyAgainstTheIndexOnTheDisk) {
    struct Case {
        const char* name;
        bool lists_a; ///< the other writer's index holds "aaaaaa" (with an older message count)
    };
    for (const Case c : {Case{"entry missing", false}, Case{"entry stale", true}}) {
        qorva_testkit::TempDir dir;
        qorva_testkit::FakeClock clock;
        SessionStore store(dir.path(), 20, clock);
        Session a = session_with(store, "aaaaaa", {"one", "two"});
        Session b = session_with(store, "bbbbbb", {"three"});
        ASSERT_TRUE(store.save(a));
        ASSERT_TRUE(store.save(b));

        Session theirs = session_with(store, "cccccc", {"theirs"});
        std::vector<SessionMeta> other{meta_of(b), meta_of(theirs)};
        if (c.lists_a) {
            SessionMeta older = meta_of(a);
            older.message_count = 1;
            other.insert(other.begin(), older);
        }
        const auto replacement = dir.file("other-index.json");
        write_file(replacement, SessionIndex{other}.to_json());
        std::filesystem::rename(replacement, store.index_path());

        ASSERT_TRUE(store.update_index(a)) << c.name;
        auto entries = store.load_index();
        ASSERT_TRUE(entries) << c.name;
        const std::vector<std::string> order =
            c.lists_a ? std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}
                      : std::vector<std::string>{"bbbbbb", "cccccc", "aaaaaa"};
        EXPECT_EQ(ids_of(*entries), order) << c.name;
        auto parsed = SessionIndex::from_json(read_file(store.index_path()));
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->sessions, *entries) << c.name;
        for (const auto& entry : *entries)
            if (entry.id == "aaaaaa") {
                EXPECT_EQ(entry.message_count, 2U) << c.name;
            }
    }
}

// A full disk fails the index's write: the index on the disk stays whole and as it was, for this
// process and any other, and the entry goes in once there is room again.
TEST(SessionIndex, AnIndexThatAFullDiskCannotTakeStaysAsItWas) {
    qorva_testkit::SmallDisk disk(2 * 1024 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    qorva_testkit::FakeClock clock;
    SessionStore store(disk.path() / "sessions", 1000, clock);
    std::set<std::string> before;
    for (int i = 0; i < 200; ++i) {
        Session s = session_with(store, fmt::format("a{:05x}", i), {std::string(70, 'x')});
        ASSERT_TRUE(store.save(s));
        before.insert(s.id);
    }
    const auto written = read_file(store.index_path());
    ASSERT_GT(written.size(), 8U * 4096) << "the index must need more room than a session file";

    // Full but for three pages: room for the new session's small file, none for a new index.
    const auto filler_path = disk.path() / "filler";
    const int filler = ::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    off_t size = 0;
    while (::write(filler, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
        size += 4096;
    ASSERT_EQ(::ftruncate(filler, size - 3 * 4096), 0);
    ::close(filler);

    Session next = session_with(store, "b00001", {"after"});
    const auto saved = store.save_with_entry(next);
    ASSERT_TRUE(saved.file) << saved.file.error().display();
    ASSERT_FALSE(saved.index);
    EXPECT_THAT(saved.index.error().display(), testing::HasSubstr("No space left on device"));
    EXPECT_EQ(read_file(store.index_path()), written);
    auto entries = store.load_index();
    ASSERT_TRUE(entries) << entries.error().display();
    std::set<std::string> listed;
    for (const auto& e : *entries) listed.insert(e.id);
    EXPECT_EQ(listed, before);
    // Another process reads the file itself.
    auto parsed = SessionIndex::from_json(read_file(store.index_path()));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->sessions, *entries);
    EXPECT_TRUE(qorva_testkit::temp_files_in(store.directory()).empty())
        << "the failed write leaves no temporary file";

    std::filesystem::remove(filler_path);
    ASSERT_TRUE(store.save(next));
    before.insert("b00001");
    expect_whole_index(store.directory(), before);
}

// A first turn wrote the index twice: its first message's entry (with a pruning), then the
// entry again at the turn's end.
TEST(SessionIndex, AFirstTurnWritesItsEntryAndPrunesInOnePassAtItsEnd) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    // An entry without messages, old enough to be pruned by the next pass.
    Session stale = session_with(store, "eeeeee", {});
    ASSERT_TRUE(store.save(stale));
    clock.advance(kEmptySessionMaxAge + 1s);
    const auto before = inode_of(store.index_path());

    Session fresh = session_with(store, "ffffff", {"first"});
    SessionOnDisk disk;
    ASSERT_TRUE(store.save_first_file(fresh, disk));
    // The file is there, the index as it was: a run killed now leaves a file listings enter.
    EXPECT_TRUE(std::filesystem::exists(store.session_path(fresh)));
    EXPECT_EQ(inode_of(store.index_path()), before);
    EXPECT_TRUE(disk.entry_pending);

    fresh.messages.push_back(Message::text(Role::Assistant, "answer"));
    clock.advance(1s);
    fresh.updated_at = clock.now_system();
    const auto [file, index] = store.save_round(fresh, disk, qorva_base::Flush::ContentOnly);
    ASSERT_TRUE(file && index);
    EXPECT_FALSE(disk.entry_pending);
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"ffffff"}));
    EXPECT_EQ((*entries)[0].message_count, 2u);
    EXPECT_FALSE(std::filesystem::exists(store.session_path(stale)));

    // A run that ends before its turn's end save enters the file as it closes.
    Session other = session_with(store, "aaaaaa", {"alone"});
    SessionOnDisk other_disk;
    ASSERT_TRUE(store.save_first_file(other, other_disk));
    ASSERT_TRUE(store.save_written(other_disk).index);
    entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(ids_of(*entries), (std::vector<std::string>{"ffffff", "aaaaaa"}));
}

TEST(SessionIndex, ASessionFileThatCouldNotBeWrittenKeepsItsEntryOutOfTheIndex) {
    // A directory stands where the new session file would go, so its rename fails after the
    // index was made ready beside it: the index the entry would have gone into is not put in
    // place, the one before stays, and nothing is left behind.
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 20, clock);
    Session kept = session_with(store, "aaaaaa", {"kept"});
    ASSERT_TRUE(store.save(kept));
    const auto before = read_file(store.index_path());
    Session blocked = session_with(store, "bbbbbb", {"blocked"});
    std::filesystem::create_directories(store.session_path(blocked) / "in-the-way");

    const auto both = store.save_with_entry(blocked);
    ASSERT_FALSE(both.file);
    EXPECT_THAT(both.file.error().display(),
                ::testing::HasSubstr("session file " + store.session_path(blocked).string()));
    ASSERT_FALSE(both.index);
    EXPECT_THAT(both.index.error().display(),
                ::testing::HasSubstr("left out, since its session file " + store.session_path(blocked).string() +
                                     " could not be written"));
    const auto saved = store.save(blocked);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().display(), ::testing::HasSubstr("session file " + store.session_path(blocked).string()));
    EXPECT_EQ(read_file(store.index_path()), before);
    expect_whole_index(dir.path(), {"aaaaaa"});

    // Once the way is clear, the same save lists it.
    std::filesystem::remove_all(store.session_path(blocked));
    ASSERT_TRUE(store.save(blocked));
    expect_whole_index(dir.path(), {"aaaaaa", "bbbbbb"});
    for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    EXPECT_FALSE(std::filesystem::exists(store.lock_path()));
}

TEST(SessionIndex, TheSessionFileIsInPlaceBeforeTheIndexThatNamesIt) {
    // The order of the two renames as the directory's watchers see it, for a new session and
    // for one saved again, each way a session is saved with its entry.
    qorva_testkit::TempDir dir;
    SessionStore store(dir.path(), 20);
    ASSERT_TRUE(store.update_index(session_with(store, "000000", {"first"})));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
    auto moved = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    };
    for (const bool with_entry : {false, true}) {
        Session s = session_with(store, with_entry ? "bbbbbb" : "aaaaaa", {"hello"});
        const std::string file = store.session_path(s).filename().string();
        for (int round = 0; round < 2; ++round) {
            s.messages.push_back(Message::text(Role::Assistant, "again"));
            if (with_entry) {
                const auto both = store.save_with_entry(s);
                ASSERT_TRUE(both.file && both.index);
            } else {
                ASSERT_TRUE(store.save(s));
            }
            EXPECT_EQ(moved(), (std::vector<std::string>{file, "index.json"})) << file << " round " << round;
        }
    }
    ::close(watch);
}

TEST(SessionIndex, SessionFilesWrittenOnARuntimesPoolKeepTheirPlaceBeforeTheIndex) {
    // The session file goes to the runtime's blocking pool: to an idle thread, or, when the
    // only thread is held by a long job or the pool has stopped, to the save that waits for it.
    // Each way the file is renamed before the index that names it, and both are whole.
    enum class Pool { Idle, Held, Stopped };
    for (const Pool pool : {Pool::Idle, Pool::Held, Pool::Stopped}) {
        SCOPED_TRACE(static_cast<int>(pool));
        qorva_testkit::TempDir dir;
        qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.max_blocking_threads = 1});
        std::promise<void> release;
        qorva_runtime::JoinHandle<void> hold;
        if (pool == Pool::Held)
            hold = runtime.spawn_blocking([gate = release.get_future().share()] { gate.wait(); });
        if (pool == Pool::Stopped) (void)runtime.shutdown(std::chrono::seconds(10));
        SessionStore store(dir.path(), 20);
        store.write_files_on(&runtime);
        ASSERT_TRUE(store.save(session_with(store, "000000", {"first"})));
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
        Session a = session_with(store, "aaaaaa", {"one"});
        Session b = session_with(store, "bbbbbb", {"two"});
        ASSERT_TRUE(store.save(a));
        const auto both = store.save_with_entry(b);
        ASSERT_TRUE(both.file) << both.file.error().display();
        ASSERT_TRUE(both.index) << both.index.error().display();
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::close(watch);
        EXPECT_EQ(names, (std::vector<std::string>{store.session_path(a).filename().string(), "index.json",
                                                   store.session_path(b).filename().string(), "index.json"}));
        expect_whole_index(dir.path(), {"000000", "aaaaaa", "bbbbbb"});
        if (pool == Pool::Held) {
            release.set_value();
            EXPECT_TRUE(hold.join().has_value());
        }
    }
}

TEST(SessionIndex, APrunedSessionsFileGoesOnlyOnceTheIndexWithoutItIsInPlace) {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    SessionStore store(dir.path(), 2, clock);
    Session a = session_with(store, "aaaaaa", {"one"});
    ASSERT_TRUE(store.save(a));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(store.save(session_with(store, "bbbbbb", {"two"})));
    clock.advance(std::chrono::seconds(1));
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_DELETE), 0);
    Session c = session_with(store, "cccccc", {"three"});
    ASSERT_TRUE(store.save(c));
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? event->name : "";
            if (!name.starts_with(".tmp") && name != "index.lock" && !name.ends_with(".claim"))
                events.push_back(((event->mask & IN_DELETE) != 0 ? "deleted " : "moved ") + name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(events, (std::vector<std::string>{"moved " + store.session_path(c).filename().string(),
                                                "moved index.json",
                                                "deleted " + store.session_path(a).filename().string()}));
    expect_whole_index(dir.path(), {"bbbbbb", "cccccc"});
}

TEST(SessionIndex, ConcurrentThreadsLoseNoEntry) {
    qorva_testkit::TempDir dir;
    SessionStore store(dir.path(), 1000);
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Session s = session_with(store, fmt::format("a{:x}{:04x}", t, i), {"x"});
                for (int attempt = 0;; ++attempt) {
                    auto written = store.update_index(s);
                    if (written) break;
                    if (written.error().kind() != SessionError::Kind::LockTimeout || attempt > 100) {
                        ++failures;
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SessionIndex, FiftySessionsOfOneProcessUpdateAtOnceWithoutTimingOut) {
    // The sessions of one server: each writer waits its turn in the process and takes the file
    // as soon as the one before lets it go, so none runs into the deadline.
    qorva_testkit::TempDir dir;
    constexpr int kSessions = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kSessions; ++t) {
        threads.emplace_back([&, t] {
            SessionStore store(dir.path(), 1000); // a store per session, as each engine has
            Session s = session_with(store, fmt::format("c0{:04x}", t), {"x"});
            if (!store.save(s)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto entries = SessionStore(dir.path(), 1000).load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kSessions));
    EXPECT_FALSE(std::filesystem::exists(dir.file("index.lock")));
}

TEST(SessionIndex, ConcurrentProcessesLoseNoEntry) {
    qorva_testkit::TempDir dir;
    constexpr int kProcesses = 6;
    constexpr int kEach = 15;
    std::vector<std::vector<std::string>> runs;
    for (int p = 0; p < kProcesses; ++p)
        runs.push_back({"update-index", dir.path().string(), fmt::format("b{:x}", p), std::to_string(kEach)});
    run_helpers_at_once(runs);
    SessionStore store(dir.path(), 1000);
    auto entries = store.load_index();
    ASSERT_TRUE(entries) << entries.error().display();
    std::set<std::string> ids;
    for (const auto& e : *entries) ids.insert(e.id);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_FALSE(std::filesystem::exists(store.lock_path()));
}

TEST(SessionIndex, SavesOfManyThreadsInTwoProcessesAtOnceListEveryWholeFile) {
    // Each process's savers that wait for one another go into the index together; the two
    // processes still take turns at the lock file. No entry is lost, none is listed twice, and
    // every listed file is there and whole.
    for (const int threads : {1, 8, 40}) {
        qorva_testkit::TempDir dir;
        std::vector<std::vector<std::string>> runs;
        for (const char* prefix : {"d0", "d1"})
            runs.push_back({"save-burst", dir.path().string(), prefix, std::to_string(threads)});
        for (const auto& out : run_helpers_at_once(runs)) EXPECT_EQ(out, fmt::format("saved={}\n", threads));
        auto expected = helper_ids("d0", threads);
        expected.merge(helper_ids("d1", threads));
        expect_whole_index(dir.path(), expected);
        EXPECT_FALSE(std::filesystem::exists(dir.file("index.lock")));
    }
}

TEST(SessionIndex, AWriterKilledWhileSavingLeavesAnIndexOfPresentFilesOnly) {
    // Killed at whatever point of a save (its session file written or renamed, the index being
    // written), the writer leaves an index that reads, lists only files that are there and
    // whole, and lets the next writer in: its lock is broken, its temporary files swept.
    for (const int rounds : {1, 3, 8}) {
        qorva_testkit::TempDir dir;
        std::mutex mutex;
        std::condition_variable saved_cv;
        int saved_rounds = 0;
        auto child = qorva_runtime::ProcessBuilder(QORVA_SESSION_HELPER)
                         .args({"save-until-killed", dir.path().string(), "e0"})
                         .stdout_lines([&](std::string_view text) {
                             std::lock_guard lock(mutex);
                             if (text == "saved 4") ++saved_rounds;
                             saved_cv.notify_all();
                         })
                         .stderr_capture()
                         .spawn();
        ASSERT_TRUE(child) << child.error().display();
        {
            std::unique_lock lock(mutex);
            saved_cv.wait(lock, [&] { return saved_rounds >= rounds || child->has_finished(); });
        }
        ASSERT_GE(saved_rounds, rounds) << "the helper ended before it was killed";
        child->kill();
        auto out = child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->reason, qorva_runtime::StopReason::Killed);

        SessionStore store(dir.path(), 100000);
        auto entries = store.load_index();
        ASSERT_TRUE(entries) << entries.error().display();
        std::set<std::string> listed;
        for (const auto& entry : *entries) listed.insert(entry.id);
        // Every round the helper reported is in the index; a round cut off may be in part.
        ASSERT_GE(listed.size(), static_cast<std::size_t>(4 * rounds));
        const auto reported = helper_ids("e0", 4 * rounds);
        EXPECT_TRUE(std::includes(listed.begin(), listed.end(), reported.begin(), reported.end()));
        expect_whole_index(dir.path(), listed);

        store.remove_abandoned_temp_files();
        Session next = session_with(store, "f00001", {"after"});
        ASSERT_TRUE(store.save(next));
        listed.insert("f00001");
        expect_whole_index(dir.path(), listed);
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(file.path().filename().string().starts_with(".tmp")) << file.path();
        EXPECT_FALSE(std::filesystem::exists(store.lock_path()));
    }
}

} // namespace
