#include <qorva_user_model/local/local.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace qum = qorva_user_model;

namespace {

qum::Observation fingerprinted(qum::StyleFingerprint f, std::int64_t ts = 100) {
    qum::Observation obs;
    obs.style_fingerprint = f;
    obs.ts_secs = ts;
    return obs;
}

TEST(LocalUserModelTest, MissingFileOpensEmptyAndReadsCreateNothing) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("deep/user-model.json");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(*store->brief("default"), qum::UserBrief{});
    EXPECT_EQ(*store->preferences("default"), qum::Preferences{});
    EXPECT_TRUE(store->users().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("deep")));
}

TEST(LocalUserModelTest, EmptyOrBrokenFileFailsAndIsLeftUntouched) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("user-model.json", "");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), qum::UserModelError::Kind::Json);
    EXPECT_EQ(store.error().display(), "json: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(dir.read("user-model.json"), "");
}

TEST(LocalUserModelTest, ObservationsBlendScoresAndPersistWholeFile) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("memory/user-model.json");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->observe("default", fingerprinted({0.5F, 0.5F, 0.5F, 0.0F})));
    auto brief = *store->brief("default");
    EXPECT_EQ(brief.style, (qum::UserStyle{0.25F, 0.25F, 0.25F, 0.0F}));
    EXPECT_EQ(brief.last_observed_ts, 100);
    ASSERT_TRUE(std::filesystem::exists(path));
    // What the model knows of its user is private: the folder it made and the file.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(path).permissions() & perms::mask, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & perms::mask, perms::owner_all);

    ASSERT_TRUE(store->observe("default", fingerprinted({0.5F, 0.5F, 0.5F, 0.0F}, 50)));
    brief = *store->brief("default");
    EXPECT_NEAR(brief.style.formality, 1.0F / 3.0F, 1e-6);
    EXPECT_EQ(brief.last_observed_ts, 100) << "an older time leaves the newest";

    qum::Observation plain;
    plain.ts_secs = 200;
    ASSERT_TRUE(store->observe("default", plain));
    EXPECT_NEAR(store->brief("default")->style.formality, 1.0F / 3.0F, 1e-6);

    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    const auto users = reopened->users();
    ASSERT_EQ(users.size(), 1U);
    EXPECT_EQ(users.at("default").obs_count, 3U);
    EXPECT_EQ(users.at("default").brief.last_observed_ts, 200);
    EXPECT_EQ(users.at("default"), store->users().at("default"));
    // Only the file and the writers' lock file: no temporary left beside it.
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"user-model.json", "user-model.json.lock"}));
}

TEST(LocalUserModelTest, OutcomesBecomeTagsAndStoredFieldsSurvive) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("user-model.json", R"({"users": {"default": {"brief": {"name": "Ana", "summary": "s",
        "dialectic": [{"kind": "k", "subject": "s", "value": "v", "confidence": 0.5, "evidence_count": 2}]},
        "preferences": {"expertise": {"rust": "expert"}}, "obs_count": 0}}})");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store) << store.error().display();
    qum::Observation obs;
    obs.outcome = qum::Outcome::Corrected;
    obs.hint.domain = "rust";
    ASSERT_TRUE(store->observe("default", obs));
    EXPECT_EQ(store->preferences("default")->tags.at("rust.last_outcome"), "rejected");
    obs.outcome = qum::Outcome::Praised;
    ASSERT_TRUE(store->observe("default", obs));
    obs.hint.domain.reset();
    obs.outcome = qum::Outcome::Rejected;
    ASSERT_TRUE(store->observe("default", obs));
    const auto prefs = *store->preferences("default");
    EXPECT_EQ(prefs.tags.size(), 1U);
    EXPECT_EQ(prefs.tags.at("rust.last_outcome"), "accepted");
    EXPECT_EQ(prefs.expertise.at("rust"), qum::ExpertiseLevel::Expert);
    const auto brief = *store->brief("default");
    EXPECT_EQ(brief.name, "Ana");
    EXPECT_EQ(brief.dialectic.size(), 1U);
}

TEST(LocalUserModelTest, NonFiniteFingerprintLeavesScoresAndFileReadable) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->observe("default", fingerprinted({0.5F, 0.5F, 0.5F, 0.0F})));
    ASSERT_TRUE(store->observe("default", fingerprinted({std::numeric_limits<float>::quiet_NaN(), 0.5F, 0.5F, 0.0F})));
    EXPECT_EQ(store->brief("default")->style, (qum::UserStyle{0.25F, 0.25F, 0.25F, 0.0F}));
    EXPECT_EQ(store->users().at("default").obs_count, 2U);
    EXPECT_TRUE(qum::LocalUserModel::open(path)) << "the file still reads back";
}

TEST(LocalUserModelTest, CountSaturatesAtItsLargestValue) {
    qum::UserRecord record;
    record.obs_count = std::numeric_limits<std::uint64_t>::max();
    qum::apply_observation(record, {});
    EXPECT_EQ(record.obs_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(LocalUserModelTest, InMemoryStoreNeverWrites) {
    qorva_testkit::TempDir dir;
    auto store = qum::LocalUserModel::in_memory();
    ASSERT_TRUE(store.observe("default", fingerprinted({1, 1, 1, 1})));
    EXPECT_EQ(store.users().at("default").obs_count, 1U);
    EXPECT_FALSE(store.file().has_value());
}

TEST(LocalUserModelTest, UnwritableDirectoryWarnsAndKeepsTheObservation) {
    qorva_testkit::TempDir dir;
    dir.write("blocker", "a file where a directory should be");
    auto store = qum::LocalUserModel::open(dir.file("blocker/user-model.json"));
    ASSERT_TRUE(store);
    qorva_base::LogCapture logs;
    ASSERT_TRUE(store->observe("default", fingerprinted({1, 1, 1, 1})));
    EXPECT_EQ(store->users().at("default").obs_count, 1U);
    const auto records = logs.records_for(qum::local_log_target);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message.rfind("persist mkdir: ", 0), 0U) << records[0].message;
}

TEST(LocalUserModelTest, ConcurrentObservationsAllReachTheFile) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    auto store = qum::local_user_model_handle(*qum::LocalUserModel::open(path));
    // Writes are shared between observers waiting at once, but when observe returns, the file
    // holds that observation.
    std::vector<std::thread> threads;
    std::atomic<int> behind{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string user = "u" + std::to_string(t);
            for (std::uint64_t i = 1; i <= 25; ++i) {
                (void)store->observe(user, fingerprinted({1, 1, 1, 1}));
                auto now = qum::LocalUserModel::open(path);
                const auto users = now ? now->users() : std::map<std::string, qum::UserRecord>{};
                if (!users.contains(user) || users.at(user).obs_count < i) ++behind;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(behind.load(), 0);
    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    const auto users = reopened->users();
    ASSERT_EQ(users.size(), 8U);
    for (const auto& [id, record] : users) EXPECT_EQ(record.obs_count, 25U) << id;
}

TEST(LocalUserModelTest, StoresOfSeparateRunsOverOneFileAddUpTheirObservations) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    // Each store stands for another process: its own records, read when it opened.
    constexpr int runs = 7;
    std::vector<std::shared_ptr<const qum::UserModelBackend>> stores;
    for (int i = 0; i < runs; ++i) stores.push_back(qum::local_user_model_handle(*qum::LocalUserModel::open(path)));
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 3; ++n) (void)stores[static_cast<std::size_t>(i)]->observe("default", fingerprinted({1, 1, 1, 1}));
        });
    }
    for (auto& thread : threads) thread.join();
    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(reopened->users().at("default").obs_count, 3U * runs);
    // A store that wrote holds what the others wrote before it, too.
    const auto* last = dynamic_cast<const qum::LocalUserModel*>(stores.back().get());
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(last->observe("default", fingerprinted({1, 1, 1, 1})));
    EXPECT_EQ(last->users().at("default").obs_count, 3U * runs + 1);
    EXPECT_TRUE(std::filesystem::exists(dir.file("user-model.json.lock")));
}

TEST(LocalUserModelTest, AFileBrokenByAnotherProgramIsNotTakenAsTheTruth) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->observe("default", fingerprinted({1, 1, 1, 1})));
    dir.write("user-model.json", "{ torn");
    qorva_base::LogCapture logs;
    ASSERT_TRUE(store->observe("default", fingerprinted({1, 1, 1, 1})));
    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(reopened->users().at("default").obs_count, 2U);
}

TEST(LocalUserModelTest, AFailedWriteIsWrittenAgainByTheNextObservation) {
    qorva_testkit::TempDir dir;
    dir.write("blocker", "a file where a directory should be");
    const auto path = dir.file("blocker/user-model.json");
    auto store = qum::LocalUserModel::open(path);
    ASSERT_TRUE(store);
    qorva_base::LogCapture logs;
    ASSERT_TRUE(store->observe("default", fingerprinted({1, 1, 1, 1})));
    std::filesystem::remove(dir.file("blocker"));
    ASSERT_TRUE(store->observe("other", fingerprinted({1, 1, 1, 1})));
    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    const auto users = reopened->users();
    EXPECT_EQ(users.size(), 2U);
}

TEST(LocalUserModelTest, OpeningClearsTheTemporaryCopiesOfWritersThatWereKilled) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    ASSERT_TRUE(qum::LocalUserModel::open(path)->observe("default", fingerprinted({1, 1, 1, 1})));
    // A writer that is gone (a child already waited for) and one that still runs (this test).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto gone = dir.write(".tmp" + std::to_string(child) + "-abcdefabcdef", "{\"users\":");
    const auto live = dir.write(".tmp" + std::to_string(::getpid()) + "-abcdefabcdef", "{");
    auto reopened = qum::LocalUserModel::open(path);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(reopened->users().at("default").obs_count, 1U);
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(live));
}

TEST(LocalUserModelTest, SessionsOfOneProcessShareTheStoreOfAFile) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("user-model.json");
    auto first = qum::shared_local_user_model(path);
    auto second = qum::shared_local_user_model(dir.path() / "." / "user-model.json");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    // Two sessions observing the one user: the file counts both (separate copies of the
    // records would each write a count of one).
    ASSERT_TRUE((*first)->observe("default", fingerprinted({1, 1, 1, 1})));
    ASSERT_TRUE((*second)->observe("default", fingerprinted({1, 1, 1, 1})));
    EXPECT_EQ(qum::LocalUserModel::open(path)->users().at("default").obs_count, 2U);
    // Once no session holds it, the next one reads the file afresh.
    first->reset();
    second->reset();
    dir.write("user-model.json", "not json");
    EXPECT_FALSE(qum::shared_local_user_model(path));
}

TEST(LocalUserModelTest, PathRuleUsesAutoMemoryDirElseDotQuorvel) {
    qorva_testkit::TempDir dir;
    EXPECT_EQ(qum::user_model_file_in(std::nullopt), std::nullopt);
    EXPECT_EQ(qum::user_model_file_in(std::filesystem::path("/m")), std::filesystem::path("/m/user-model.json"));
    EXPECT_EQ(qum::user_model_path(std::nullopt, "/w"), std::filesystem::path("/w/.quorvel/user-model.json"));
    EXPECT_EQ(qum::user_model_path(std::filesystem::path("/f.json"), "/w"), std::filesystem::path("/f.json"));

    qorva_testkit::EnvScope env;
    env.set("QORVA_MEMORY_DIR", dir.path().string());
    const auto resolved = qum::resolve_user_model_file("/work/proj");
    EXPECT_EQ(resolved.filename(), "user-model.json");
    EXPECT_EQ(resolved.parent_path().filename(), "memory");
    EXPECT_EQ(resolved.parent_path().parent_path().parent_path(), dir.path() / "projects");
}

} // namespace
