/*
 * Exercises the session store on a real temporary directory: saving and loading, claims on ids,
 * pruning, rebuilding from logs, and mending a damaged index or session file. A save writes the
 * session's dated JSON file and its index entry, and may then prune other sessions; loads find
 * their session through the index and fall back to a log when the file is gone. Tests prepare
 * broken or foreign states by writing files directly, then check both the returned value and what
 * is left on disk. Time comes from a fake clock, so ages, dated names and set-aside stamps are
 * exact and depend on how often a test advances it.
 */
#include <qorva_agent/session/store.hpp>

#include "session/test_support.hpp"

#include <qorva_config/paths.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <qorva_base/pid.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;
using qorva_types::Message;
using qorva_types::Role;

/// A store over a temporary data home's sessions directory, with a clock the test moves.
struct StoreFixture : ::testing::Test {
    // Members are built in declaration order, and that order matters: the temporary home has to be
    // in place before sessions_dir() is asked for the path, and the store is built from both the
    // path and the clock. The 20 is the number of sessions the store keeps, high enough that
    // pruning by count stays out of the way; tests of that pruning build a second store with a
    // limit of 2.
    qorva_testkit::TempHome home;
    qorva_testkit::FakeClock clock{at("2025-03-14T09:26:53.589793200Z")};
    std::filesystem::path dir = qorva_config::sessions_dir();
    SessionStore store{dir, 20, clock};

    // Nothing is entered in the index here, but asking for a particular id leaves a claim on disk
    // until the first save. On failure the test is marked failed and goes on with a blank session.
    Session create(std::optional<std::string> id = std::nullopt) {
        auto s = store.create_session("anthropic", "claude-x", "/work", std::move(id));
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : Session{};
    }
    /// A turn: the user's text and an answer, saved with the index entry.
    void turn(Session& s, std::string text) {
        // Moves time before saving, so a test that calls this n times is n seconds further on.
        // Exact ages and ".broken-" stamps in later tests depend on this step.
        clock.advance(1s);
        s.messages.push_back(Message::text(Role::User, std::move(text)));
        s.messages.push_back(Message::text(Role::Assistant, "answer"));
        s.updated_at = clock.now_system();
        auto saved = store.save(s);
        ASSERT_TRUE(saved) << saved.error().display();
    }
    /// The sessions "aaaaaa", "bbbbbb" and "cccccc", created a second apart in that order.
    std::array<Session, 3> created_in_turn() {
        // Takes two seconds of fake time and saves nothing, so a test can choose its own save
        // order. From the fixture's start the three are created at 09:26:53, :54 and :55.
        Session a = create("aaaaaa");
        clock.advance(1s);
        Session b = create("bbbbbb");
        clock.advance(1s);
        return {std::move(a), std::move(b), create("cccccc")};
    }
    // Gives the ids in index order, because many tests check position as well as presence. An
    // index that cannot be read fails the test and yields an empty list.
    std::vector<std::string> index_ids() {
        auto entries = store.load_index();
        EXPECT_TRUE(entries);
        std::vector<std::string> ids;
        for (const auto& e : entries.value_or(std::vector<SessionMeta>{})) ids.push_back(e.id);
        return ids;
    }
};

// The directory does not exist yet, and this is no I/O error: "latest" reports that there are no
// sessions, a well-formed id is not found, and a malformed id is turned down for its form.
TEST_F(StoreFixture, EmptyDirectory) {
    auto latest = store.load_session("latest");
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().display(), "No sessions found");
    EXPECT_EQ(latest.error().kind(), SessionError::Kind::NoSessions);
    auto by_id = store.load_session("abcdef");
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().display(), "Session 'abcdef' not found");
    auto bad = store.load_session("abc12");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "Invalid session ID 'abc12': must be 6-40 hex characters (optionally with hyphens)");
}

TEST_F(StoreFixture, CreateWritesNothingAndGeneratesTwelveHexDigits) {
    Session s = create();
    EXPECT_EQ(s.schema_version, 1U);
    ASSERT_EQ(s.id.size(), 12U);
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.created_at, clock.now_system());
    EXPECT_EQ(s.updated_at, clock.now_system());
    EXPECT_EQ(s.provider, "anthropic");
    EXPECT_EQ(s.cwd, "/work");
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.extra_fields.empty());
    // Without a requested id there is nothing to claim, so even the directory is not made. A run
    // that ends before its first save leaves no trace.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_NE(create().id, s.id);
}

TEST_F(StoreFixture, SaveThenLoadLatestAndById) {
    Session s = create("0a1b2c3d");
    turn(s, "hello");
    const std::string file = "2025-03-14_0a1b2c3d.json";
    // The claim that create() made for the requested id is gone after the first save, leaving just
    // the session file and the index.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{file, "index.json"}));
    // Directory and files are readable by their owner alone, since they hold conversations. The
    // file's bytes are exactly those of to_json(), with no trailing newline.
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(mode_of(dir / file), 0600U);
    EXPECT_EQ(mode_of(dir / "index.json"), 0600U);
    EXPECT_EQ(read_file(dir / file), s.to_json());

    auto latest = store.load_session("latest");
    ASSERT_TRUE(latest) << latest.error().display();
    EXPECT_EQ(*latest, s);
    auto by_id = store.load_session("0a1b2c3d");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(*by_id, s);
}

// "latest" goes by position in the index, not by updated_at. The third save makes the older
// session the most recently changed, but its entry keeps the first place, so the second session is
// still the last one.
TEST_F(StoreFixture, LatestIsTheLastFirstIndexedNotTheLastSaved) {
    Session older = create("aaaaaa");
    turn(older, "one");
    Session newer = create("bbbbbb");
    turn(newer, "two");
    turn(older, "three");
    auto latest = store.load_session("latest");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, "bbbbbb");
}

TEST_F(StoreFixture, FileNameCarriesTheUtcDateOfCreation) {
    // 23:30 at UTC-01:00 is already the next day in UTC.
    clock.set_system(at("2025-03-14T23:30:00-01:00"));
    // 23:30 at one hour behind UTC is 00:30 on the 15th, which is the date the name gets. Saving
    // again 72 hours later must reuse that name; a date taken from the save would leave a second
    // file. The log shares the same stem.
    Session s = create("dddddd");
    turn(s, "late");
    clock.advance(std::chrono::hours(72));
    turn(s, "days later");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"2025-03-15_dddddd.json", "index.json"}));
    EXPECT_EQ(SessionStore::wal_path(dir, s), dir / "2025-03-15_dddddd.wal");
}

TEST_F(StoreFixture, RequestedIdentifiers) {
    Session s = create("ABCDEF");
    EXPECT_EQ(s.id, "ABCDEF");
    // Without an index the same id is accepted again.
    EXPECT_EQ(create("ABCDEF").id, "ABCDEF");
    // Once a save has listed the id in the index, a further request for it is refused, even from
    // the same process.
    turn(s, "x");
    auto again = store.create_session("p", "m", "/", std::string("ABCDEF"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Session ID 'ABCDEF' already exists");
    // Identifiers compare byte for byte.
    EXPECT_TRUE(store.create_session("p", "m", "/", std::string("abcdef")));
    auto invalid = store.create_session("p", "m", "/", std::string("g12345"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), SessionError::Kind::InvalidId);
}

/// The id of a process that has ended: it names nothing any more. 0 when none could be made.
pid_t ended_process() {
    // The child leaves through _exit so that it runs none of the test program's exit handlers. It
    // must also be reaped: an ended child that nobody waited for still exists as a zombie, and its
    // id would still look alive.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status = 0;
    if (gone < 0 || ::waitpid(gone, &status, 0) != gone) return 0;
    return gone;
}

// A claim file holds the process id on its first line and, in the newer form, that process's start
// time on the second. The pair tells a live holder from an unrelated process that was later given
// the same id.
TEST_F(StoreFixture, ARequestedIdIsClaimedUntilItsFirstSave) {
    const pid_t gone = ended_process();
    ASSERT_GT(gone, 0);
    struct Case {
        std::string name;
        std::string holder; ///< the claim's content before the create
        bool refused;
    };
    // Process 1 stands in for a foreign process that is sure to be running. Its real start time
    // makes a live claim, and the same value plus one makes a claim whose holder is gone.
    const auto init = qorva_base::process_stat(1);
    ASSERT_TRUE(init.has_value()) << "no /proc record of process 1";
    const std::string own = fmt::format("{}\n{}\n", ::getpid(), qorva_base::own_start_time());
    const std::vector<Case> cases{
        // The older one-line form: only whether the process exists tells.
        {"a live other process (init)", "1\n", true},
        {"a process that ended", fmt::format("{}\n", gone), false},
        {"this process", fmt::format("{}\n", ::getpid()), false},
        // With the holder's start time: a reused id is no holder.
        {"a live other process with its start time", fmt::format("1\n{}\n", init->start), true},
        {"an id now held by a process started at another time", fmt::format("1\n{}\n", init->start + 1), false},
        {"an ended process with its start time", fmt::format("{}\n7\n", gone), false},
        {"this process with its start time", own, false},
        {"this process's id with another start time", fmt::format("{}\n1\n", ::getpid()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir);
        const auto claim = store.claim_path("c1a1b2");
        { std::ofstream(claim) << c.holder; }
        auto created = store.create_session("p", "m", "/", std::string("c1a1b2"));
        if (c.refused) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().display(), "Session ID 'c1a1b2' already exists");
            EXPECT_EQ(read_file(claim), c.holder) << "a live claim is left alone";
            std::filesystem::remove(claim);
            continue;
        }
        ASSERT_TRUE(created) << created.error().display();
        // A claim this process holds already is its own as it stands; any other is made anew.
        const bool ours = c.holder == fmt::format("{}\n", ::getpid()) || c.holder == own;
        EXPECT_EQ(read_file(claim), ours ? c.holder : own);
        turn(*created, "x");
        EXPECT_FALSE(std::filesystem::exists(claim)) << "the first save lets the claim go";
        // Listed now: refused by the index whoever holds no claim.
        auto again = store.create_session("p", "m", "/", std::string("c1a1b2"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), "Session ID 'c1a1b2' already exists");
        EXPECT_FALSE(std::filesystem::exists(claim));
        // The case ended with the id listed in the index, which would refuse the next case's
        // create whatever its claim says. Refused cases save nothing, so for them removing the
        // claim is enough.
        std::filesystem::remove_all(dir);
    }
}

// Holding a session open uses the same claim file as requesting an id, with a third line naming
// the holder. That line makes the claim outlast saves, and it is quoted when another process is
// refused; without it the message says "another run".
TEST_F(StoreFixture, AnOpenSessionHasOneWriterUntilItIsLetGo) {
    const pid_t gone = ended_process();
    ASSERT_GT(gone, 0);
    const auto init = qorva_base::process_stat(1);
    ASSERT_TRUE(init.has_value()) << "no /proc record of process 1";
    const std::string own = fmt::format("{}\n{}\n", ::getpid(), qorva_base::own_start_time());
    struct Case {
        std::string name;
        std::string before; ///< the claim's content before the hold; empty: no claim
        std::string refusal; ///< empty: the hold is taken
    };
    const std::vector<Case> cases{
        {"no claim", "", ""},
        {"held open by a live other process",
         fmt::format("1\n{}\nacp serve session c1a1b2\n", init->start),
         "session c1a1b2 is open in acp serve session c1a1b2 (process 1); close it there first, or start a "
         "new session (without --continue or --resume)"},
        {"a live other process's plain claim", fmt::format("1\n{}\n", init->start),
         "session c1a1b2 is open in another run (process 1); close it there first, or start a new session "
         "(without --continue or --resume)"},
        {"held by a process that ended", fmt::format("{}\n7\nquorvel-core\n", gone), ""},
        {"held by a process started at another time", fmt::format("1\n{}\nquorvel-core\n", init->start + 1), ""},
        {"this process's claim of the id it asked for", own, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(dir);
        const auto claim = store.claim_path("c1a1b2");
        if (!c.before.empty()) {
            // The temporary stream is closed at the end of this statement, so the content is on
            // disk before the store looks at it.
            std::ofstream(claim) << c.before;
        }
        auto held = store.hold_session("c1a1b2", "the line prompt");
        if (!c.refusal.empty()) {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().kind(), SessionError::Kind::Held);
            EXPECT_EQ(held.error().display(), c.refusal);
            EXPECT_EQ(read_file(claim), c.before) << "a live holder's claim is left alone";
            std::filesystem::remove_all(dir);
            continue;
        }
        ASSERT_TRUE(held) << held.error().display();
        // A plain claim this process already had is rewritten with the label, which turns it from
        // a claim that the first save drops into one that stays.
        EXPECT_EQ(read_file(claim), own + "the line prompt\n");
        // Its saves keep the claim: the session stays open for writing.
        auto session = store.create_session("p", "m", "/", std::nullopt);
        // The session is created under a generated id and renamed afterwards. Requesting c1a1b2
        // directly would run the claim logic of create_session and blur what the save does to the
        // held claim.
        ASSERT_TRUE(session);
        session->id = "c1a1b2";
        turn(*session, "x");
        EXPECT_EQ(read_file(claim), own + "the line prompt\n") << "a save lets no held claim go";
        store.let_go_of_session("c1a1b2");
        EXPECT_FALSE(std::filesystem::exists(claim));
        std::filesystem::remove_all(dir);
    }
}

TEST_F(StoreFixture, LegacyAndDatedNames) {
    std::filesystem::create_directories(dir);
    auto file_of = [](std::string id, std::string model) {
        return R"({"schema_version": 1, "id": ")" + id +
               R"(", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": ")" +
               model + R"("})";
    };
    // An undated name is still found. Where two dated files carry the same id, the earlier date
    // wins; the later one is written first here so that the order of writing cannot decide it.
    write_file(dir / "abcdef.json", file_of("abcdef", "legacy"));
    write_file(dir / "2024-01-02_123456.json", file_of("123456", "second day"));
    write_file(dir / "2024-01-01_123456.json", file_of("123456", "first day"));
    write_file(dir / "index.json", R"({"sessions": [
      {"id": "abcdef", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "m", "summary": "", "message_count": 1},
      {"id": "123456", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "m", "summary": "", "message_count": 1}]})");
    auto legacy = store.load_session("abcdef");
    ASSERT_TRUE(legacy) << legacy.error().display();
    EXPECT_EQ(legacy->model, "legacy");
    auto dated = store.load_session("123456");
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->model, "first day");
}

TEST_F(StoreFixture, VersionZeroIsRaisedAndRewrittenVersionOneIsNot) {
    std::filesystem::create_directories(dir);
    // Has no schema_version, so it reads as version 0, and no provider or model either. The record
    // below it is at version 1 with the same gaps, which shows that the version and not the empty
    // fields triggers the upgrade.
    const std::string v0 =
        R"({"id": "aaaaaa", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "cwd": "/x",
            "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]})";
    const std::string v1 =
        R"({"schema_version": 1, "id": "bbbbbb", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"})";
    write_file(dir / "aaaaaa.json", v0);
    write_file(dir / "2024-01-01_bbbbbb.json", v1);
    write_file(dir / "index.json", R"({"sessions": [
      {"id": "aaaaaa", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "", "summary": "", "message_count": 1},
      {"id": "bbbbbb", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "", "summary": "", "message_count": 0}]})");

    auto upgraded = store.load_session("aaaaaa");
    ASSERT_TRUE(upgraded) << upgraded.error().display();
    // The upgrade fills only what is missing: the empty provider and model become "unknown", while
    // cwd keeps its value.
    EXPECT_EQ(upgraded->schema_version, 1U);
    EXPECT_EQ(upgraded->provider, "unknown");
    EXPECT_EQ(upgraded->model, "unknown");
    EXPECT_EQ(upgraded->cwd, "/x");
    // Saved under the dated name with version 1 first; the older file is left as it was.
    const std::string rewritten = read_file(dir / "2024-01-01_aaaaaa.json");
    EXPECT_EQ(rewritten.substr(0, 24), "{\n  \"schema_version\": 1,");
    EXPECT_EQ(rewritten, upgraded->to_json());
    EXPECT_EQ(read_file(dir / "aaaaaa.json"), v0);

    auto kept = store.load_session("bbbbbb");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->model, "");
    // An exact match with the original text shows that loading a version 1 file writes nothing:
    // any rewrite would have changed the formatting and added default members.
    EXPECT_EQ(read_file(dir / "2024-01-01_bbbbbb.json"), v1);
}

TEST_F(StoreFixture, UnknownKeysSurviveLoadAndSave) {
    std::filesystem::create_directories(dir);
    write_file(dir / "2024-01-01_aaaaaa.json",
               R"({"zz": 1, "schema_version": 1, "id": "aaaaaa", "created_at": "2024-01-01T00:00:00Z",
                   "updated_at": "2024-01-01T00:00:00Z", "message_count": 9, "aa": {"k": [true]}})");
    write_file(dir / "index.json", R"({"sessions": [
      {"id": "aaaaaa", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "", "summary": "", "message_count": 0}]})");
    auto s = store.load_session("aaaaaa");
    ASSERT_TRUE(s);
    // The date in created_at matches the file's name, so this save replaces the same file and the
    // text read next is the store's own output.
    turn(*s, "more");
    const std::string text = read_file(dir / "2024-01-01_aaaaaa.json");
    // Kept keys follow the messages in sorted order: aa, message_count, zz. In a session file
    // message_count is such an unknown key, so it stays at 9 whatever the number of messages.
    const auto messages = text.find("\"messages\"");
    EXPECT_LT(messages, text.find("\"aa\": {"));
    EXPECT_LT(text.find("\"aa\": {"), text.find("\"message_count\": 9"));
    EXPECT_LT(text.find("\"message_count\": 9"), text.find("\"zz\": 1"));
}

TEST_F(StoreFixture, BrokenIndexFailsLoadsAndSaves) {
    Session s = create("aaaaaa");
    turn(s, "x");
    const std::string broken =
        R"({"sessions": [{"id": "aaaaaa", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z", "model": "m", "message_count": 0}]})";
    write_file(dir / "index.json", broken);
    // The error names the index file before the JSON message. Column 140 is the closing brace of
    // the entry, where the missing summary is noticed.
    const std::string error = "session index " + (dir / "index.json").string() +
                              ": missing field `summary` at line 1 column 140";
    auto loaded = store.load_session("latest");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), error);
    auto saved = store.save(s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), error);
    auto created = store.create_session("p", "m", "/", std::string("bbbbbb"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), error);
    // Saving over an unreadable index would lose its other entries, so the store refuses and
    // leaves the bytes alone. Replacing it is left to mend_index.
    EXPECT_EQ(read_file(dir / "index.json"), broken);
}

TEST_F(StoreFixture, TruncatedOrNonUtf8FilesAreRefusedAndNothingIsLost) {
    struct Case {
        std::string name;
        bool index; // the index is damaged, else the first session's file
        std::function<std::string(const std::string&)> damage;
    };
    // The byte 0xFF occurs nowhere in valid UTF-8, so putting it in the middle is sure to break
    // the text without changing its length. Each function receives the intact content and returns
    // the damaged form.
    const std::vector<Case> cases = {
        {"truncated session file", false, [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        {"session file not UTF-8", false, [](std::string t) { t[t.size() / 2] = '\xff'; return t; }},
        {"empty session file", false, [](const std::string&) { return std::string(); }},
        {"truncated index", true, [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        {"index not UTF-8", true, [](std::string t) { t[t.size() / 2] = '\xff'; return t; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        Session first = create("aaaaaa");
        turn(first, "one");
        Session second = create("bbbbbb");
        turn(second, "two");
        const auto damaged_path = c.index ? store.index_path() : store.session_path(first);
        const std::string damaged = c.damage(read_file(damaged_path));
        write_file(damaged_path, damaged);

        // Damage to the index fails this load too, because a load by id goes through the index
        // first. Damage to a session file stays with that session, as the second load shows.
        auto loaded = store.load_session("aaaaaa");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), SessionError::Kind::Json);
        EXPECT_FALSE(loaded.error().display().empty());
        if (c.index) {
            // The index is not rewritten over: a save refuses rather than drop every entry.
            EXPECT_FALSE(store.save(second));
        } else {
            auto other = store.load_session("bbbbbb");
            ASSERT_TRUE(other) << other.error().display();
            EXPECT_EQ(other->messages, second.messages);
        }
        EXPECT_EQ(read_file(damaged_path), damaged);
    }
}

TEST_F(StoreFixture, SessionFileThatCannotBeDecodedIsAnError) {
    Session s = create("aaaaaa");
    turn(s, "x");
    // Valid JSON that is no complete session. Its closing brace is character 16, where the missing
    // created_at is reported, and the message starts with the path of the file at fault.
    write_file(store.session_path(s), R"({"id": "aaaaaa"})");
    auto loaded = store.load_session("aaaaaa");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "session file " + store.session_path(s).string() +
                                            ": missing field `created_at` at line 1 column 16");
}

// --- pruning -------------------------------------------------------------------------------------

TEST_F(StoreFixture, PruneByCountKeepsTheNewestInCreationOrder) {
    // A limit of two, on the same directory and clock as the fixture's store. Saving b brings the
    // count to three, so a, the oldest, loses both entry and file. What remains is listed b, c
    // even though c was indexed first.
    SessionStore small(dir, 2, clock);
    auto [a, b, c] = created_in_turn();
    // Indexed in the order c, a, b; created a, b, c.
    for (Session* s : {&c, &a}) {
        s->messages.push_back(Message::text(Role::User, "x"));
        ASSERT_TRUE(small.save(*s));
    }
    b.messages.push_back(Message::text(Role::User, "x"));
    ASSERT_TRUE(small.save(b));
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"bbbbbb", "cccccc"}));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"2025-03-14_bbbbbb.json",
                                                       "2025-03-14_cccccc.json", "index.json"}));
}

TEST_F(StoreFixture, PruneNeverDropsTheSessionBeingSaved) {
    SessionStore small(dir, 2, clock);
    auto [a, b, c] = created_in_turn();
    // a is saved last, so the count goes over the limit during a's own save. Dropping a there
    // would throw away what was just written; b goes instead.
    for (Session* s : {&b, &c, &a}) {
        s->messages.push_back(Message::text(Role::User, "x"));
        ASSERT_TRUE(small.save(*s));
    }
    // a is the oldest, but it was just saved: the next oldest goes instead.
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa", "cccccc"}));
    EXPECT_TRUE(std::filesystem::exists(small.session_path(a)));
    EXPECT_FALSE(std::filesystem::exists(small.session_path(b)));
}

TEST_F(StoreFixture, PruningPassesOverSessionsHeldOpen) {
    const pid_t gone = ended_process();
    ASSERT_GT(gone, 0);
    const auto init = qorva_base::process_stat(1);
    ASSERT_TRUE(init.has_value()) << "no /proc record of process 1";
    struct Case {
        std::string name;
        std::string claim_of_oldest; ///< empty: this process holds it open
        std::vector<std::string> kept;
    };
    // In doubt the session is kept: a claim that cannot be read counts as held. A claim whose
    // process has ended, or whose start time does not match, protects nothing, so the oldest
    // session goes as usual.
    const std::vector<Case> cases{
        {"held open here", "", {"aaaaaa", "cccccc"}},
        {"held open by a live other process", fmt::format("1\n{}\nacp serve session aaaaaa\n", init->start),
         {"aaaaaa", "cccccc"}},
        {"a claim that cannot be read", "garbage", {"aaaaaa", "cccccc"}},
        {"held by a process that ended", fmt::format("{}\n7\nquorvel-core\n", gone), {"bbbbbb", "cccccc"}},
        {"held by a process started at another time",
         fmt::format("1\n{}\nquorvel-core\n", init->start + 1), {"bbbbbb", "cccccc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStore small(dir, 2, clock);
        auto [a, b, d] = created_in_turn();
        a.messages.push_back(Message::text(Role::User, "x"));
        ASSERT_TRUE(small.save(a));
        // The claim is put in place after the first save, because that save removes the plain
        // claim create() left.
        if (c.claim_of_oldest.empty()) {
            ASSERT_TRUE(small.hold_session("aaaaaa", "the line prompt"));
        } else {
            std::ofstream(small.claim_path("aaaaaa")) << c.claim_of_oldest;
        }
        for (Session* s : {&b, &d}) {
            s->messages.push_back(Message::text(Role::User, "x"));
            ASSERT_TRUE(small.save(*s));
        }
        // The oldest goes unless it is held open; then the next oldest goes in its place.
        EXPECT_EQ(index_ids(), c.kept);
        // Files and index have to agree: a session left out of the index has lost its file, and a
        // kept one still has it.
        for (const Session* s : {&a, &b, &d})
            EXPECT_EQ(std::filesystem::exists(small.session_path(*s)),
                      std::ranges::find(c.kept, s->id) != c.kept.end())
                << s->id;
        // Ends this process's own hold before the directory is cleared, so the next case starts
        // without one.
        small.let_go_of_session("aaaaaa");
        std::filesystem::remove_all(dir);
    }
}

TEST_F(StoreFixture, AnEmptySessionHeldOpenOutlivesItsAge) {
    Session empty = create("eeeeee");
    ASSERT_TRUE(store.save(empty));
    ASSERT_TRUE(store.hold_session("eeeeee", "the line prompt"));
    // With the second that turn() adds, the empty session is 301 seconds old at the next save,
    // past the age at which empty sessions are dropped. Only the hold keeps it; after the release,
    // the following save removes it.
    clock.advance(300s);
    Session busy = create("ffffff");
    turn(busy, "x");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"eeeeee", "ffffff"}));
    store.let_go_of_session("eeeeee");
    turn(busy, "y");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"ffffff"}));
}

TEST_F(StoreFixture, PruningTakesTheSessionsMemoryDatabasesAlong) {
    const auto memory = home.root() / "memory-sessions";
    // Both ages are measured on the fake clock. By the last save two more seconds have passed, so
    // the old files are 402 seconds old and the young ones 12.
    const auto old = clock.now_system() - 400s;
    const auto young = clock.now_system() - 10s;
    auto place = [&](const std::string& name, qorva_base::SystemTime written) {
        const auto path = memory / name;
        std::filesystem::create_directories(memory);
        std::ofstream(path) << "x";
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
        // A new file carries the machine's own time, which has nothing to do with the fake clock,
        // so access and modification times are both set by hand, in whole seconds.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    for (const std::string id : {"aaaaaa", "bbbbbb", "cccccc", "dddddd"}) {
        // c's session starts during the test: its database was made just before.
        for (const char* suffix : {".db", ".db-wal", ".db-shm"})
            place(id + suffix, id == "cccccc" ? young : old);
    }
    place("eeeeee.db", young); // a session starting elsewhere, not indexed yet
    // The database itself is old but its write-ahead file is young, and both survive: one recent
    // file protects the files that belong with it. "boot" is no session id and notes.txt is no
    // database, so their age does not count.
    place("ffffff.db", old);
    place("ffffff.db-wal", young); // still written to
    place("boot.db", old);
    place("notes.txt", old);

    SessionStore small(dir, 2, clock);
    auto [a, b, c] = created_in_turn();
    // A store that was not asked to leaves the memory databases alone.
    a.messages.push_back(Message::text(Role::User, "x"));
    ASSERT_TRUE(small.save(a));
    // Twelve files come from four ids with three suffixes, and five were placed singly.
    EXPECT_EQ(names_in(memory).size(), 17U);

    small.prune_memory_databases_in(memory);
    // When b is saved, c has a database but no index entry yet; only its youth keeps the database.
    // Saving c then exceeds the limit of two and drops a. Six of the 17 files go, three each for a
    // and d, which leaves eleven.
    for (Session* s : {&b, &c}) {
        s->messages.push_back(Message::text(Role::User, "x"));
        ASSERT_TRUE(small.save(*s));
    }
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"bbbbbb", "cccccc"}));
    // a went with its session, d had no session left; the young, the unnamed and the
    // non-session files stay.
    EXPECT_EQ(names_in(memory),
              (std::vector<std::string>{"bbbbbb.db", "bbbbbb.db-shm", "bbbbbb.db-wal", "boot.db",
                                        "cccccc.db", "cccccc.db-shm", "cccccc.db-wal", "eeeeee.db",
                                        "ffffff.db", "ffffff.db-wal", "notes.txt"}));
}

TEST_F(StoreFixture, SavingAgainUpdatesTheIndexEntryInPlace) {
    Session a = create("aaaaaa");
    Session b = create("bbbbbb");
    turn(a, "first question");
    turn(b, "other");
    turn(a, "second question");
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].id, "aaaaaa"); // kept its place
    // Two turns of two messages each. The count and time follow the newest save, while the summary
    // stays with the first question.
    EXPECT_EQ((*entries)[0].message_count, 4U);
    EXPECT_EQ((*entries)[0].updated_at, a.updated_at);
    EXPECT_EQ((*entries)[0].summary, "first question");
    EXPECT_EQ((*entries)[1].id, "bbbbbb");

    Session c = create("cccccc");
    turn(c, "new");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}));
}

TEST_F(StoreFixture, PruneEmptySessionsByAgeDeletesBothFiles) {
    Session empty = create("eeeeee");
    ASSERT_TRUE(store.save(empty)); // the session being saved stays, however old
    // The typed text goes to the log, not into the session's messages, so the session still counts
    // as empty for pruning. Its log must then go together with its file, or a later load by id
    // could rebuild the session from it.
    ASSERT_TRUE(store.append_user_message(empty, "typed, never answered"));
    clock.advance(300s);
    ASSERT_TRUE(store.save(empty));
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"eeeeee"}));

    Session busy = create("ffffff");
    turn(busy, "x");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"ffffff"}));
    EXPECT_FALSE(std::filesystem::exists(store.session_path(empty)));
    EXPECT_FALSE(std::filesystem::exists(SessionStore::wal_path(dir, empty)));
}

// The age limit includes its end point: at 299 seconds the empty session stays, at 300 it goes.
// The clock moves by 298 because turn() adds a second of its own.
TEST_F(StoreFixture, EmptySessionYoungerThan300SecondsSurvives) {
    Session empty = create("eeeeee");
    ASSERT_TRUE(store.save(empty));
    Session busy = create("ffffff");
    clock.advance(298s);
    turn(busy, "x"); // 299 s after the empty one's creation
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"eeeeee", "ffffff"}));
    clock.advance(1s); // 300 s
    busy.updated_at = clock.now_system();
    ASSERT_TRUE(store.save(busy));
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"ffffff"}));
}

TEST_F(StoreFixture, PruneLeavesUndatedFilesAlone) {
    std::filesystem::create_directories(dir);
    // The entry is old and has no messages, so it leaves the index, but a file under an undated
    // name is not deleted. The content "{}" is no valid session, so pruning cannot depend on
    // decoding it.
    write_file(dir / "aaaaaa.json", "{}");
    write_file(dir / "index.json", R"({"sessions": [
      {"id": "aaaaaa", "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z", "model": "", "summary": "", "message_count": 0}]})");
    Session s = create("bbbbbb");
    turn(s, "x");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"bbbbbb"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "aaaaaa.json"));
}

// --- rebuilding from a log -----------------------------------------------------------------------

TEST_F(StoreFixture, RebuildFromADatedLogNotInTheIndex) {
    std::filesystem::create_directories(dir);
    // Only a log exists, as when a run ended before its first save. Its lines give the user's
    // texts.
    write_file(dir / "2024-03-05_abc123.wal",
               "{\"content\":\"first\",\"role\":\"user\",\"ts\":\"2024-03-05T10:00:00+00:00\"}\n"
               "{\"content\":\"second\",\"role\":\"user\",\"ts\":\"2024-03-05T10:01:00+00:00\"}\n");
    auto s = store.load_session("abc123");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->extra_fields.at("recovered_from_wal"), nlohmann::json(true));
    EXPECT_EQ(s->provider, "unknown");
    EXPECT_EQ(s->model, "unknown");
    EXPECT_EQ(s->cwd, "");
    // The day comes from the log's name, at midnight UTC; the 10:00 in the first line is not used.
    // The update time is that of the rebuild.
    EXPECT_EQ(s->created_at, at("2024-03-05T00:00:00Z"));
    EXPECT_EQ(s->updated_at, clock.now_system());
    EXPECT_EQ(user_texts(*s), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(read_file(dir / "2024-03-05_abc123.json"), s->to_json());
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"abc123"}));
    // Loading it again reads the rebuilt file and adds nothing twice.
    auto again = store.load_session("abc123");
    ASSERT_TRUE(again);
    EXPECT_EQ(user_texts(*again), (std::vector<std::string>{"first", "second"}));
}

TEST_F(StoreFixture, RebuildReadsTheUndatedLogItFound) {
    std::filesystem::create_directories(dir);
    // The rebuilt session is created "now", so its own log path would be 2025-03-14_abc123.wal,
    // which does not exist. The texts must be read from the undated file that was found, or the
    // rebuild would come out empty.
    write_file(dir / "abc123.wal", "{\"content\":\"from an older store\",\"role\":\"user\"}\n");
    auto s = store.load_session("abc123");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->created_at, clock.now_system());
    EXPECT_EQ(user_texts(*s), (std::vector<std::string>{"from an older store"}));
}

TEST_F(StoreFixture, IndexedSessionWithoutFileIsRebuiltFromItsEntry) {
    Session s = create("aaaaaa");
    turn(s, "saved");
    ASSERT_TRUE(store.append_user_message(s, "after the save"));
    // The log holds only what was appended after the save, so "saved" is lost with the file and
    // the rebuilt session has one message. Where there is an entry, its model and update time take
    // the place of "unknown" and the current time.
    std::filesystem::remove(store.session_path(s));
    auto rebuilt = store.load_session("aaaaaa");
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    // The log's name gives the day; the entry gives the rest.
    EXPECT_EQ(rebuilt->created_at, at("2025-03-14T00:00:00Z"));
    EXPECT_EQ(rebuilt->updated_at, s.updated_at);
    EXPECT_EQ(rebuilt->model, "claude-x");
    EXPECT_EQ(user_texts(*rebuilt), (std::vector<std::string>{"after the save"}));

    // The rebuild wrote its file under the same dated name, since midnight and the original time
    // fall on the same day. Removing it and the log leaves the entry with nothing behind it, which
    // is reported apart from an unknown id.
    std::filesystem::remove(store.session_path(s));
    std::filesystem::remove(SessionStore::wal_path(dir, s));
    auto gone = store.load_session("aaaaaa");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(),
              "Session 'aaaaaa' is in the index but neither '.json' nor '.wal' exist on disk");
    EXPECT_EQ(gone.error().kind(), SessionError::Kind::MissingFiles);
}

} // namespace

namespace {
namespace store_mend_test {

using namespace std::chrono_literals;
using namespace qorva_agent::session;
using namespace qorva_agent_test;

TEST_F(StoreFixture, ABrokenIndexIsSetAsideAndRebuiltFromTheSessionFiles) {
    // Saved b, a, c; created a, b, c: the rebuilt index lists them oldest created first.
    Session a = create("aaaaaa");
    clock.advance(1s);
    Session b = create("bbbbbb");
    clock.advance(1s);
    Session c = create("cccccc");
    turn(b, "second created");
    turn(a, "first created");
    turn(c, "third created");
    // A file the store cannot read stays as it is and is left out.
    write_file(dir / "2025-03-14_dddddd.json", R"({"id": "dddddd", "created_at": )");
    // Not a session file: a name that holds no session id.
    write_file(dir / "notes.json", "{}");
    // The text breaks off inside the created_at string after 61 characters, the column the cause
    // reports below.
    const std::string torn = R"({"sessions": [{"id": "aaaaaa", "created_at": "2025-03-14T09:2)";
    write_file(store.index_path(), torn);

    auto mended = store.mend_index();
    // Two levels of result: the outer one tells whether the check itself worked, the inner one is
    // set only when an index was actually replaced.
    ASSERT_TRUE(mended) << mended.error().display();
    ASSERT_TRUE(mended->has_value());
    const IndexMend& mend = **mended;
    EXPECT_EQ(mend.cause, "session index " + store.index_path().string() +
                              ": EOF while parsing a string at line 1 column 61");
    // Two seconds between the creations and three turns take the clock from 09:26:53 to 09:26:58,
    // the stamp in the name.
    EXPECT_EQ(mend.set_aside, dir / "index.json.broken-20250314T092658Z");
    EXPECT_EQ(read_file(mend.set_aside), torn);
    EXPECT_EQ(mend.sessions, 3U);
    // The torn session file is reported so that its absence from the rebuilt index does not go
    // unnoticed. notes.json is not listed, because its name marks it as no session file at all.
    EXPECT_EQ(mend.unreadable, std::vector<std::filesystem::path>{dir / "2025-03-14_dddddd.json"});
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}));
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0], meta_of(a));
    // Rebuilding in creation order makes c the last entry, so "latest" has a definite meaning
    // again.
    auto loaded = store.load_session("latest");
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->id, "cccccc");

    // Once: the index reads now, and nothing more is set aside.
    auto again = store.mend_index();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    // A second break in the same second gets a name of its own.
    write_file(store.index_path(), "{");
    auto second = store.mend_index();
    ASSERT_TRUE(second && second->has_value());
    // The clock has not moved, so the stamp repeats and "-2" is added. Without it the rename would
    // replace the first damaged index, which the next check reads again.
    EXPECT_EQ((*second)->set_aside, dir / "index.json.broken-20250314T092658Z-2");
    EXPECT_EQ(read_file(mend.set_aside), torn);
}

// Mending acts only on an index that exists and cannot be read. A missing one is not created, and
// a readable one keeps its exact bytes.
TEST_F(StoreFixture, AnIndexThatReadsOrIsMissingIsLeftAlone) {
    auto missing = store.mend_index();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(std::filesystem::exists(store.index_path()));

    Session a = create("aaaaaa");
    turn(a, "hello");
    const std::string before = read_file(store.index_path());
    auto reads = store.mend_index();
    ASSERT_TRUE(reads);
    EXPECT_FALSE(reads->has_value());
    EXPECT_EQ(read_file(store.index_path()), before);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"2025-03-14_aaaaaa.json", "index.json"}));
}

} // namespace store_mend_test
} // namespace

namespace {

// --- sessions the index missed --------------------------------------------------------------------

TEST_F(StoreFixture, SessionFilesTheIndexMissedOrHasStaleAreEnteredAgain) {
    auto [a, b, c] = created_in_turn();
    turn(a, "first");
    turn(b, "second");
    // Nothing amiss: nothing is written, and the lock is not taken.
    auto quiet = store.reenter_sessions();
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_EQ(*quiet, 0u);

    // What runs that could not reach the index leave: a newer file of b than its entry, and a
    // file of c with no entry at all.
    clock.advance(1s);
    b.messages.push_back(Message::text(Role::User, "more"));
    b.updated_at = clock.now_system();
    // Writes the session file alone and leaves the index untouched, unlike save(). That is how the
    // test gets a stale entry for b and none for c.
    ASSERT_TRUE(store.save_session(b));
    c.messages.push_back(Message::text(Role::User, "third"));
    c.updated_at = clock.now_system();
    ASSERT_TRUE(store.save_session(c));
    // A torn file is no session to list: it stays as it is.
    write_file(dir / "2025-03-14_dddddd.json", R"({"schema_version": 1, "id": "dddd)");

    auto reentered = store.reenter_sessions();
    ASSERT_TRUE(reentered) << reentered.error().display();
    // One entry refreshed and one added. b keeps its place and now counts three messages; the torn
    // file is not counted and does not fail the call.
    EXPECT_EQ(*reentered, 2u);
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc"}));
    auto entries = store.load_index();
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0], meta_of(a));
    EXPECT_EQ((*entries)[1], meta_of(b));
    EXPECT_EQ((*entries)[1].message_count, 3u);
    EXPECT_EQ((*entries)[2], meta_of(c));
    EXPECT_TRUE(std::filesystem::exists(dir / "2025-03-14_dddddd.json"));
    // The lock file used while writing must be gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(store.lock_path()));
    // Once entered, nothing is left to do.
    auto again = store.reenter_sessions();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

// With duplicate ids the first position wins: "aaaaaa" maps to 0, not 2, and "cccccc" still maps
// to 3 because positions count every entry, repeated or not.
TEST(PositionsById, EachIdNamesItsFirstEntry) {
    std::vector<SessionMeta> entries(4);
    entries[0].id = "aaaaaa";
    entries[1].id = "bbbbbb";
    entries[2].id = "aaaaaa";
    entries[3].id = "cccccc";
    const auto positions = positions_by_id(entries);
    EXPECT_EQ(positions, (std::unordered_map<std::string, std::size_t>{
                             {"aaaaaa", 0}, {"bbbbbb", 1}, {"cccccc", 3}}));
    EXPECT_TRUE(positions_by_id({}).empty());
}

// --- an unreadable session file -------------------------------------------------------------------

TEST_F(StoreFixture, AnUnreadableSessionIsSetAsideWithItsLogAndLeavesTheIndex) {
    auto [a, b, c] = created_in_turn();
    turn(a, "first");
    turn(b, "second");
    // Gives b a log beside its file, so that both have to be moved.
    ASSERT_TRUE(store.append_user_message(b, "pending"));
    const auto file = store.session_path(b);
    const auto log = SessionStore::wal_path(dir, b);
    write_file(file, R"({"schema_version": 1, "id": "bbbb)");
    // Names the renames must not take: an earlier set-aside at the same second.
    const std::string stamp = "20250314T092657Z";
    // The clock stands at 09:26:57 after two creation steps and two turns, so this occupies the
    // very name the session file would get.
    write_file(std::filesystem::path(file.string() + ".broken-" + stamp), "earlier");

    auto aside = store.set_aside_session("bbbbbb");
    ASSERT_TRUE(aside) << aside.error().display();
    EXPECT_EQ(aside->file, file);
    // The suffix is chosen per file: the session file's name is taken and gets "-2", while the
    // log's name is free and gets none.
    EXPECT_EQ(aside->aside, std::filesystem::path(file.string() + ".broken-" + stamp + "-2"));
    ASSERT_TRUE(aside->wal_aside.has_value());
    EXPECT_EQ(*aside->wal_aside, std::filesystem::path(log.string() + ".broken-" + stamp));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(read_file(aside->aside), R"({"schema_version": 1, "id": "bbbb)");
    EXPECT_EQ(read_file(std::filesystem::path(file.string() + ".broken-" + stamp)), "earlier");
    EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa"}));
    // The torn file under its new name is no session file: nothing enters it again.
    auto reentered = store.reenter_sessions();
    ASSERT_TRUE(reentered);
    EXPECT_EQ(*reentered, 0u);
    // With entry, file and log all out of the way, the id is unknown to the store, although its
    // set-aside copies are still in the directory.
    auto missing = store.set_aside_session("bbbbbb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SessionError::Kind::NotFound);
}


TEST_F(StoreFixture, EveryStateAKilledSetAsideLeavesReadsAgain) {
    // The states a kill between the steps of a set-aside can leave (this order's and the
    // one before it, which renamed the files first), each then met by the next run's steps.
    enum class Left { EntryDropped, LogMoved, BothMovedEntryKept, FileMovedLogAndEntryKept };
    for (const Left left : {Left::EntryDropped, Left::LogMoved, Left::BothMovedEntryKept, Left::FileMovedLogAndEntryKept}) {
        SCOPED_TRACE(static_cast<int>(left));
        std::filesystem::remove_all(dir);
        auto [a, b, c] = created_in_turn();
        turn(a, "first");
        turn(b, "second");
        ASSERT_TRUE(store.append_user_message(b, "pending"));
        const auto file = store.session_path(b);
        const auto log = SessionStore::wal_path(dir, b);
        write_file(file, R"({"schema_version": 1, "id": "bbbb)");
        // The clock runs on from round to round and is four seconds later each time, so this fixed
        // stamp matches it only in the first. The last round, at 09:27:09, shows that
        // set_aside_files goes by the form of the name and not by the current time.
        const std::filesystem::path file_aside(file.string() + ".broken-20250314T092657Z");
        const std::filesystem::path log_aside(log.string() + ".broken-20250314T092657Z");
        const auto drop_entry = [&] {
            // Writes an index holding a alone, which is what dropping b's entry leaves.
            write_file(dir / "index.json", SessionIndex{{meta_of(a)}}.to_json());
        };
        switch (left) {
        case Left::EntryDropped: drop_entry(); break;
        case Left::LogMoved:
            drop_entry();
            std::filesystem::rename(log, log_aside);
            break;
        case Left::BothMovedEntryKept:
            std::filesystem::rename(file, file_aside);
            std::filesystem::rename(log, log_aside);
            break;
        case Left::FileMovedLogAndEntryKept: std::filesystem::rename(file, file_aside); break;
        }
        // An entry with neither file nor log goes; one with its log alone stays (it rebuilds).
        auto dropped = store.drop_entries_without_files();
        ASSERT_TRUE(dropped) << dropped.error().display();
        // Only the state with an entry and neither file loses its entry here. In the first two
        // states the entry was already gone, and in the last one the log can still rebuild the
        // session.
        EXPECT_EQ(*dropped, (left == Left::BothMovedEntryKept ? std::vector<std::string>{"bbbbbb"}
                                                               : std::vector<std::string>{}));
        // The torn file of b must not come back into the index through this call, which the check
        // of the ids afterwards confirms.
        ASSERT_TRUE(store.reenter_sessions());
        if (left == Left::FileMovedLogAndEntryKept) {
            EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa", "bbbbbb"}));
            EXPECT_EQ(store.set_aside_files("bbbbbb"), std::vector<std::filesystem::path>{file_aside});
            continue;
        }
        EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa"}));
        // What is still in the way is set aside by the next load that meets it.
        if (std::filesystem::exists(file)) {
            // Works although the id has no index entry any more, so a set-aside cut short after
            // its first step can be finished. The log is moved along only in the first state; in
            // the second it had already been renamed.
            auto aside = store.set_aside_session("bbbbbb");
            ASSERT_TRUE(aside) << aside.error().display();
            EXPECT_EQ(aside->wal_aside.has_value(), left == Left::EntryDropped);
        }
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(log));
        EXPECT_FALSE(store.set_aside_files("bbbbbb").empty());
        EXPECT_EQ(index_ids(), (std::vector<std::string>{"aaaaaa"}));
        // Running the same step again finds nothing to do, so a start-up that repeats it changes
        // nothing further.
        auto again = store.drop_entries_without_files();
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());
    }
}

} // namespace
