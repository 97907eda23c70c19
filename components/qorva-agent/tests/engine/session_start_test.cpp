/*
 * Checks two things that happen around the start of a session. The SessionStart tests run the
 * creation of the session record, the notice about a saved plan, the memory rebind and the start
 * hooks against a temporary directory and a fixed clock. The ExternalEdits tests run a real file
 * watcher on a temporary tree and follow a change from the watcher through the engine's edit
 * source into the conversation. Watcher and source meet through shared slots that may be filled on
 * another thread, so those tests wait for a slot or a change before they look.
 */
#include "engine/session_test_support.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/temp.hpp>
#include <thread>

namespace {

using namespace session_test;
using qorva_agent::testing::RecordingMemory;
namespace fs = std::filesystem;

// A fixed wall-clock time makes the ages in the plan notices exact.
constexpr auto start_time = std::chrono::seconds(1766000000);

/// An engine with a session store and a data home in one temporary directory, at `start_time`.
struct StartFixture {
    // Declared first and so destroyed last, after the engine whose settings point into it.
    qorva_testkit::TempDir dir;
    std::unique_ptr<LifecycleEngine> t;
    // Shared with the engine, so a test can set failures and read the calls while the engine uses
    // it.
    std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();

    // Without a store the engine still gets the directory setting, but sessions are disabled.
    explicit StartFixture(bool with_store = true) {
        // The settings have to be complete before the engine is made from them; environment, clock
        // and memory are replaced afterwards.
        auto settings = test_settings();
        settings.session.enabled = with_store;
        settings.session.directory = (dir.path() / "sessions").string();
        t = std::make_unique<LifecycleEngine>(settings);
        // Plans are looked up below this home, so the tests neither read nor write the real user's
        // plans.
        t->env->set("QUORVEL_HOME", (dir.path() / "home").string());
        t->clock->set_system(qorva_base::SystemTime(start_time));
        (*t)->memory = memory;
    }

    /// The session start and the record's creation over the engine's parts.
    qorva_agent::session::SessionResult<void>
    start_session(std::string_view cwd, std::string_view provider, std::optional<std::string> id) {
        // The first star goes through the unique_ptr, the second from the test engine to its
        // state.
        qe::EngineState& state = **t;
        return qe::start_session(state.session_start_context(), state.memory.get(),
                                 state.hooks.get(), cwd, provider, std::move(id));
    }
    qorva_agent::session::SessionResult<void>
    init_session(std::string_view cwd, std::string_view provider, std::optional<std::string> id) {
        // Creates the record without memory or hooks being passed in, so no rebind or hook can
        // come from this call.
        return qe::init_session((**t).session_start_context(), cwd, provider, std::move(id));
    }

    /// Saves a plan for `id` written `age` before the start.
    void save_plan(std::string_view id, std::chrono::seconds age) {
        // The plan takes its time from the clock it is given. A negative age puts it after the
        // start: -30 s gives a plan saved 30 s in the future.
        qorva_testkit::FakeClock then(qorva_base::SystemTime(start_time - age));
        // A failed ASSERT in a helper leaves the helper alone; the calling test goes on and fails
        // later on the missing notice.
        ASSERT_TRUE(qe::save_persisted_plan(id, "1. read\n2. fix", std::nullopt, then, *t->env));
    }
};

// The second case has a plan from the future, as after a clock was set back: its age is shown as
// 0s and not as a negative number.
TEST(SessionStart, PlanSavedEarlierIsAnnouncedWithItsAge) {
    struct Case {
        std::chrono::seconds age;
        std::string notice;
    };
    for (const Case& c :
         {Case{std::chrono::seconds(90),
               "info: Previous plan available for session abc123 (saved 90s ago). Reference it "
               "in your first message to resume."},
          Case{std::chrono::seconds(-30),
               "info: Previous plan available for session abc123 (saved 0s ago). Reference it "
               "in your first message to resume."}}) {
        StartFixture f;
        f.save_plan("abc123", c.age);
        ASSERT_TRUE(f.start_session("/work", "anthropic", "abc123").has_value());
        ASSERT_TRUE((*f.t)->session.has_value());
        EXPECT_EQ((*f.t)->session->id, "abc123");
        EXPECT_EQ((*f.t)->session->provider, "anthropic");
        EXPECT_EQ((*f.t)->session->cwd, "/work");
        EXPECT_EQ(f.t->sink->lines(), (std::vector<std::string>{c.notice}));
        // Comparing the whole list also shows that the start makes no other memory call.
        EXPECT_EQ(f.memory->calls(), (std::vector<std::string>{"rebind_session abc123"}));
        // The plan text itself stays out of the conversation.
        EXPECT_TRUE((*f.t)->conversation.empty());
    }
}

TEST(SessionStart, NoPlanOrAnUnreadablePlanGivesNoNotice) {
    // Empty content stands for no file at all, as the write is skipped; the other content is a
    // file that doesn't parse. Neither may stop the session from being created.
    for (std::string_view content : {"", "{not json"}) {
        StartFixture f;
        if (!content.empty()) f.dir.write("home/plans/abc123.json", content);
        ASSERT_TRUE(f.init_session("/work", "anthropic", "abc123").has_value());
        EXPECT_TRUE(f.t->sink->lines().empty());
        EXPECT_TRUE((*f.t)->session.has_value());
    }
}

TEST(SessionStart, AFreshIdIsMadeWhenNoneIsRequested) {
    StartFixture f;
    ASSERT_TRUE(f.init_session("/work", "anthropic", std::nullopt).has_value());
    ASSERT_TRUE((*f.t)->session.has_value());
    // A generated id has twelve characters, within the 6 to 40 that a requested id may have.
    EXPECT_EQ((*f.t)->session->id.size(), 12U);
}

TEST(SessionStart, ACreationFailureEndsTheStartBeforeTheOtherSteps) {
    StartFixture f;
    ASSERT_TRUE(f.init_session("/work", "anthropic", "abc123").has_value());
    // Makes sure the id is in the store. The session is then dropped from the engine, because one
    // that is still held would count as resumed and skip the creation that has to fail.
    ASSERT_TRUE((*f.t)->session_store->save(*(*f.t)->session).has_value());
    (*f.t)->session.reset();
    auto again = f.start_session("/work", "anthropic", "abc123");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "Session ID 'abc123' already exists");
    // Breaks both rules at once: three characters are too few, and none of them is a hex digit.
    auto invalid = f.init_session("/work", "anthropic", "xyz");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().display(),
              "Invalid session ID 'xyz': must be 6-40 hex characters (optionally with hyphens)");
    EXPECT_FALSE((*f.t)->session.has_value());
    // The failed start must not reach the rebind, or memory would be tied to a session that was
    // never opened.
    EXPECT_TRUE(f.memory->calls().empty());
}

// A session already in the engine before the start is a resumed one. No id is requested and none
// is made: the held id goes to the rebind.
TEST(SessionStart, AResumedSessionIsKeptAndStillRebindsAndFiresHooks) {
    StartFixture f;
    // With a plan on disk for this very id, the empty sink below shows that a resumed session gets
    // no notice, and not merely that there was nothing to announce.
    f.save_plan("abc123", std::chrono::seconds(5));
    qorva_agent::session::Session resumed;
    resumed.id = "abc123";
    (*f.t)->session = resumed;
    (*f.t)->hooks = std::make_shared<qe::HookSet>();
    (*f.t)->hooks->register_plugin_hooks({{"plug", "hello", qe::HookEvent::SessionStart},
                                          {"plug", "bye", qe::HookEvent::OnSessionEnd}});

    // The capture has to exist before the start, since the hook's line is logged during it.
    qorva_base::LogCapture capture;
    ASSERT_TRUE(f.start_session("/work", "anthropic", std::nullopt).has_value());
    EXPECT_TRUE(f.t->sink->lines().empty());
    EXPECT_EQ(f.memory->calls(), (std::vector<std::string>{"rebind_session abc123"}));
    // One debug line per notice: the dispatch logs it as it is made.
    EXPECT_EQ(log_lines(capture, "qorva_agent::hooks"),
              (std::vector<std::string>{"DEBUG [plugin-hook:plug:hello] session_start fired "}));
    // A resume creates no record, so the store's index is not written either.
    EXPECT_FALSE(fs::exists(f.dir.path() / "sessions" / "index.json"));
}

// A disabled store is no error: the start succeeds, the requested id is not used, and with no
// session there is no id to rebind memory to.
TEST(SessionStart, WithoutAStoreNothingIsCreatedAndNothingRebound) {
    StartFixture f(/*with_store=*/false);
    ASSERT_TRUE(f.start_session("/work", "anthropic", "abc123").has_value());
    EXPECT_FALSE((*f.t)->session.has_value());
    EXPECT_TRUE(f.memory->calls().empty());
}

TEST(SessionStart, AFailedRebindIsAWarningAndTheStartGoesOn) {
    StartFixture f;
    // Makes the fake refuse the rebind; the call is still logged before it fails.
    f.memory->failing = {"rebind_session"};
    qorva_base::LogCapture capture;
    ASSERT_TRUE(f.start_session("/work", "anthropic", "abc123").has_value());
    EXPECT_EQ(log_lines(capture, "qorva_agent::memory"),
              (std::vector<std::string>{
                  "WARN session memory rebind failed; session-tier writes stay on the boot DB "
                  "error=\"memory DB: database is locked\""}));
}

// --- external edits ------------------------------------------------------------------------------

void append(const fs::path& path, std::string_view text) {
    // Opened for appending, so the existing content stays. The stream closes on return, which
    // flushes the text, so the change is on disk before the caller goes on to wait for it.
    std::ofstream out(path, std::ios::app);
    out << text;
}

TEST(ExternalEdits, AFileTouchedInTheTreeBeforeARunIsReportedInItsFirstRequest) {
    qorva_testkit::TempDir tree;
    tree.write(".git/HEAD", "ref");
    tree.write("src/main.cpp", "int main() {}");
    LifecycleEngine t;
    // Puts the edit source into the engine's slot and returns the slots that the watcher thread
    // fills.
    auto tracking = qe::attach_external_edit_tracking(t->file_watcher);
    // The thread body, run here so that the test knows when the watcher is up.
    qorva_agent::start_file_watcher_thread(tree.path().string(), tracking.watcher,
                                           tracking.notifier);
    auto watcher = tracking.watcher->get();
    ASSERT_NE(watcher, nullptr);

    // The ignored tree first: once the file's change is queued, one from .git would be too.
    append(tree.path() / ".git/HEAD", "\nmore");
    append(tree.path() / "src/main.cpp", "\n// edit");
    // Waiting here makes sure the change is queued before the turn starts; otherwise the notice
    // might arrive with a later request.
    ASSERT_TRUE(watcher->wait_for_change(std::chrono::seconds(10)));

    t.runners->table["Read"].content = "contents";
    // Two answers are scripted: the first calls a tool, so the turn needs a second request, which
    // ends it.
    t.provider->push(std::vector<qp::StreamEvent>{tool_call("c1", "Read", nlohmann::json::object()),
                                                  done(10, 5, qp::StopReason::ToolUse)});
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "look", "m1").has_value());

    // Told before the first request, so the run works from the file as it is; the tool
    // result that follows carries nothing more.
    const auto target = tree.path() / "src/main.cpp";
    const std::string notice = "user[text:User edited `" + target.string() +
                               "` while I was thinking — re-read it before proceeding.]";
    ASSERT_GE(t.provider->requests().size(), 1U);
    EXPECT_EQ(describe(t.provider->requests()[0].messages),
              (std::vector<std::string>{"user[text:look]", notice}));
    // The order is question, notice, the assistant's tool call, tool result. Index 3 is therefore
    // the tool result, and its exact text shows that the edit was not reported a second time.
    ASSERT_GE(t->conversation.size(), 4U);
    EXPECT_EQ(describe(t->conversation[3]), "user[tool_result:c1:ok:contents]");
}

TEST(ExternalEdits, TheAgentsOwnWritesAreNotReported) {
    qorva_testkit::TempDir tree;
    LifecycleEngine t;
    auto tracking = qe::attach_external_edit_tracking(t->file_watcher);
    qorva_agent::start_file_watcher_thread(tree.path().string(), tracking.watcher,
                                           tracking.notifier);
    auto watcher = tracking.watcher->get();
    ASSERT_NE(watcher, nullptr);
    // The object that reports edits also takes the announcements of the agent's writes, so the
    // test reaches that side by a cast.
    auto source = std::dynamic_pointer_cast<qorva_tools::BeforeWriteHook>(t->file_watcher->get());
    ASSERT_NE(source, nullptr);
    const auto path = tree.path() / "written.txt";
    // Must come before the write: the path has to be known as the agent's own by the time the
    // watcher's event is judged.
    source->before_write(path);
    append(path, "x");
    // The watcher has seen the write by now, so the empty result below comes from the announcement
    // and not from an event that is still on its way.
    ASSERT_TRUE(watcher->wait_for_change(std::chrono::seconds(10)));
    EXPECT_EQ(t->collect_external_edits(), std::nullopt);
}

TEST(ExternalEdits, AWatcherThatCannotStartLeavesTheSessionWithoutNotices) {
    qorva_testkit::TempDir tree;
    LifecycleEngine t;
    qorva_base::LogCapture capture;
    auto tracking = qe::attach_external_edit_tracking(t->file_watcher);
    // The directory was never created, so the watcher can't be set up. The slot stays empty and
    // one message is logged.
    qorva_agent::start_file_watcher_thread((tree.path() / "missing").string(), tracking.watcher,
                                           tracking.notifier);
    EXPECT_EQ(tracking.watcher->get(), nullptr);
    ASSERT_EQ(capture.records_for("qorva_agent::engine").size(), 1U);
    EXPECT_EQ(capture.records_for("qorva_agent::engine")[0].message,
              "FileWatcher init failed; continuing without external-edit tracking");
    // A whole turn is run to show that an empty watcher slot neither stops the engine nor adds a
    // message.
    t.provider->push(answer("ok"));
    ASSERT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
    EXPECT_EQ(describe(t->conversation),
              (std::vector<std::string>{"user[text:hello]", "assistant[text:ok]"}));
}

TEST(ExternalEdits, StartFileWatcherDoesNotWaitAndFillsTheSlotsLater) {
    qorva_testkit::TempDir tree;
    LifecycleEngine t;
    auto tracking = qe::start_file_watcher(t->file_watcher, tree.path().string());
    // The edit source is in place as soon as the call returns, even if the watcher itself isn't
    // running yet.
    ASSERT_NE(t->file_watcher->get(), nullptr);
    // The slot fills on the detached thread; this only bounds a broken build.
    for (int i = 0; i < 1000 && !tracking.watcher->get(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(tracking.watcher->get(), nullptr);
    EXPECT_NE(tracking.notifier->get(), nullptr);
}

/// The threads of this process that carry the watcher's thread name.
std::size_t watcher_threads() {
    // Linux keeps at most 15 characters of a thread's name, so the full name would never match
    // what /proc shows if it is longer.
    const std::string name(qorva_agent::kFileWatcherInitThreadName.substr(0, 15));
    std::size_t count = 0;
    // Holds one directory per thread. A thread may end between the listing and the read; the line
    // then stays empty and isn't counted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

TEST(ExternalEdits, OnARuntimeThePoolMakesTheThreadAndAnEditFromTheStartOnIsStillReported) {
    qorva_testkit::TempDir tree;
    tree.write("src/main.cpp", "int main() {}");
    LifecycleEngine t;
    // The pool's only thread is held, so the watcher's job waits behind it.
    qorva_runtime::Runtime runtime(qorva_runtime::RuntimeOptions{.max_blocking_threads = 1});
    // Declared after the runtime, so it is destroyed first. If the test leaves early, its
    // destruction makes the future ready and ends the wait of the held thread.
    std::promise<void> release;
    auto held = runtime.spawn_blocking([gate = release.get_future()] { gate.wait(); });
    // Detached watcher threads of earlier tests may still be alive, so they are counted first.
    // They may also end at any time, which is why the check below allows fewer but not more.
    const std::size_t before = watcher_threads();

    auto tracking = qe::start_file_watcher(t->file_watcher, tree.path().string(), {}, &runtime);
    // The caller made no thread: the slots fill once the pool gets to the job.
    EXPECT_LE(watcher_threads(), before);
    // Still empty because the job can't run while the pool's one thread is held.
    EXPECT_EQ(tracking.watcher->get(), nullptr);
    // Edited after the start, before the watcher exists; the job runs long after, well past the
    // coarse clock's margin, so that a start time taken only when it runs would miss the edit.
    append(tree.path() / "src/main.cpp", "\n// edit");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Lets the held job finish, which frees the pool's thread for the watcher's job.
    release.set_value();
    ASSERT_TRUE(held.join().has_value());

    // The slot fills on the detached thread; this only bounds a broken build.
    for (int i = 0; i < 1000 && !tracking.watcher->get(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto watcher = tracking.watcher->get();
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(tracking.notifier->get(), nullptr);
    ASSERT_TRUE(watcher->wait_for_change(std::chrono::seconds(10)));
    const auto target = tree.path() / "src/main.cpp";
    // An edit made between the start call and the moment the watcher came up is reported like a
    // later one.
    EXPECT_EQ(t->collect_external_edits(),
              "User edited `" + target.string() + "` while I was thinking — re-read it before proceeding.");
}

// The runtime is shut down before the start, so it can't run the job. The call must still return,
// with an empty watcher slot and an edit source that reports nothing.
TEST(ExternalEdits, OnARuntimeThatStoppedNoWatcherStarts) {
    qorva_testkit::TempDir tree;
    LifecycleEngine t;
    qorva_runtime::Runtime runtime;
    (void)runtime.shutdown(std::chrono::seconds(10));
    auto tracking = qe::start_file_watcher(t->file_watcher, tree.path().string(), {}, &runtime);
    EXPECT_EQ(tracking.watcher->get(), nullptr);
    EXPECT_EQ(t->collect_external_edits(), std::nullopt);
}

} // namespace
