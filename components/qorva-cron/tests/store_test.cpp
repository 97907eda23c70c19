/*
 * Checks how the cron store keeps its jobs in one JSON document and guards them with a tag
 * computed from a key file beside it. Changes made through the store rewrite the document with a
 * new tag, whereas the tests' direct file writes leave the old one or none. Listing returns
 * whatever jobs can be read, but verify_jobs_integrity() gives jobs out for firing only if the tag
 * fits. Further tests cover unreadable keys, full disks, claims, default paths and writers in
 * parallel processes.
 */
#include <qorva_cron/store.hpp>
#include <qorva_config/paths.hpp>

#include <qorva_base/log.hpp>
#include <qorva_json/record.hpp>
#include "helper_process.hpp"

#include <qorva_testkit/disk.hpp>
#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

namespace qorva_cron {
namespace {
namespace store_test {

namespace fs = std::filesystem;

Timestamp at(std::string_view text) { return *parse_timestamp(text); }

// The creation time is fixed, so two calls with the same arguments give equal jobs and the same
// JSON. The tag comparisons depend on that.
CronJob job(std::string id, std::string command = "/status") {
    CronJob j;
    j.id = std::move(id);
    j.expression = "* * * * *";
    j.target = SlashTarget{std::move(command)};
    j.created_at = at("2026-01-01T00:00:00Z");
    return j;
}

std::vector<std::string> ids(const std::vector<CronJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

// The directory is declared first because the path and the store are built from it in declaration
// order.
struct StoreFixture : ::testing::Test {
    qorva_testkit::TempDir dir{"qorva-cron-store"};
    fs::path jobs_path = dir.file("cron/jobs.json");
    FileCronStore store{jobs_path};

    std::string text() const { return dir.read("cron/jobs.json"); }
    // Goes around the store: no tag is computed, so the text lands exactly as a hand edit would.
    void write(std::string_view text) const { dir.write("cron/jobs.json", text); }
};

// Listing alone creates the key but not the document. Finding no jobs is an ordinary state, so
// verification succeeds with an empty list and logs nothing; a warning here would repeat at each
// tick of an engine without jobs.
TEST_F(StoreFixture, WithoutADocumentListingCreatesTheKeyAndFiringFindsNothingQuietly) {
    qorva_base::LogCapture capture;
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    const fs::path key = dir.file("cron/.integrity.key");
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::file_size(key), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(jobs_path));
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
    EXPECT_TRUE(capture.records_for("qorva_cron::store").empty());
    // A document of zero bytes counts as one without jobs, not as a parse error.
    write("");
    auto empty = store.list();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The key is written before the first add, so the store uses it instead of creating one and the
// tag can be predicted. The tag covers the compact JSON of the jobs while the file is indented, so
// layout plays no part in it. A job that never fired has a null last_fired and no last_result
// member at all.
TEST_F(StoreFixture, TheDocumentAndItsTagForAFixedKey) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    dir.write("cron/.integrity.key", key);
    ASSERT_TRUE(store.add(job("a")));
    const std::string canonical =
        R"([{"id":"a","expression":"* * * * *","target":{"kind":"slash","command":"/status"},)"
        R"("enabled":true,"created_at":"2026-01-01T00:00:00Z","last_fired":null}])";
    // The tag, computed here on its own: FNV-1a 64 over key, JSON, key; twice, two start values.
    auto fnv = [&](std::uint64_t hash) {
        // The multiplication is meant to wrap: arithmetic on uint64_t is modulo 2^64. Each of the
        // two results is padded to 16 hex digits, which makes the tag 32 characters long.
        for (std::string_view part : {std::string_view(key), std::string_view(canonical), std::string_view(key)})
            for (unsigned char c : part) hash = (hash ^ c) * 0x100000001b3ULL;
        return hash;
    };
    const std::string tag = fmt::format("{:016x}{:016x}", fnv(0xcbf29ce484222325ULL), fnv(0x6a09e667f3bcc908ULL));
    EXPECT_EQ(compute_jobs_tag(key, {job("a")}), tag);
    EXPECT_EQ(text(), "{\n  \"jobs\": [\n    {\n      \"id\": \"a\",\n      \"expression\": \"* * * * *\",\n"
                      "      \"target\": {\n        \"kind\": \"slash\",\n        \"command\": \"/status\"\n"
                      "      },\n      \"enabled\": true,\n      \"created_at\": \"2026-01-01T00:00:00Z\",\n"
                      "      \"last_fired\": null\n    }\n  ],\n  \"integrity\": \"" +
                          tag + "\"\n}");
    EXPECT_EQ(compute_jobs_tag("", {}).size(), 32u);
}

/// A fixture file, whole.
std::string fixture(std::string_view name) {
    // Binary mode keeps the bytes unchanged for an exact comparison. A file that cannot be opened
    // yields an empty string and no error, so a caller has to check for that itself.
    std::ifstream in(std::string(QORVA_FIXTURES_DIR) + "/" + std::string(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A `no_sink` result written with its reason made the tag one that a release computing it over
// the members it knows found wrong: it withheld every job as tampered with.
TEST_F(StoreFixture, ANoSinkResultIsWrittenInTheFormEveryReleaseTags) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    dir.write("cron/.integrity.key", key);
    CronJob channel = job("a");
    channel.target = ChannelTarget{"team", "standup"};
    ASSERT_TRUE(store.add(channel));
    ASSERT_TRUE(store.record_fire(
        "a", FireUpdate{at("2026-01-01T00:01:00Z"), CronFireNoSink{std::string("agent_without_channel")}}));
    // The fixture is the document as a release that knows no reason writes it, its tag computed
    // by that release's rule over its own members.
    const std::string previous = fixture("jobs-after-no-sink.json");
    ASSERT_FALSE(previous.empty());
    EXPECT_EQ(text(), previous);
    const std::string canonical =
        R"([{"id":"a","expression":"* * * * *","target":{"kind":"channel","channel_name":"team","text":"standup"},)"
        R"("enabled":true,"created_at":"2026-01-01T00:00:00Z","last_fired":"2026-01-01T00:01:00Z",)"
        R"("last_result":{"outcome":"no_sink"}}])";
    auto fnv = [&](std::uint64_t hash) {
        for (std::string_view part : {std::string_view(key), std::string_view(canonical), std::string_view(key)})
            for (unsigned char c : part) hash = (hash ^ c) * 0x100000001b3ULL;
        return hash;
    };
    const std::string tag = fmt::format("{:016x}{:016x}", fnv(0xcbf29ce484222325ULL), fnv(0x6a09e667f3bcc908ULL));
    // Ties the fixture to the rule spelled out above: its tag must follow from the canonical text
    // without the reason. Otherwise a wrong fixture and a wrong writer could agree with each
    // other.
    EXPECT_NE(previous.find("\"integrity\": \"" + tag + "\""), std::string::npos) << previous;
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_EQ(ids(*due), std::vector<std::string>{"a"});
}

// A document this version wrote with the reason in it still verifies (its tag is over what it
// holds), and the next write leaves the reason out.
TEST_F(StoreFixture, ADocumentWithAReasonVerifiesAndLosesItAtItsNextWrite) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    dir.write("cron/.integrity.key", key);
    CronJob channel = job("a");
    channel.target = ChannelTarget{"team", "standup"};
    channel.last_fired = at("2026-01-01T00:01:00Z");
    channel.last_result = CronFireNoSink{std::string("agent_without_channel")};
    // The tag is computed over the job including its reason, and write_jobs_document() keeps that
    // reason. The removal therefore happens when the store changes the document, not when a
    // document is turned into text.
    JobsFile with_reason{{channel}, compute_jobs_tag(key, {channel})};
    write(write_jobs_document(with_reason));
    ASSERT_NE(text().find("agent_without_channel"), std::string::npos);
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    ASSERT_EQ(ids(*due), std::vector<std::string>{"a"});
    // The job is enabled already, but the call still rewrites the document, which is what drops
    // the reason and renews the tag.
    ASSERT_TRUE(store.set_enabled("a", true));
    EXPECT_EQ(text(), fixture("jobs-after-no-sink.json"));
}

TEST_F(StoreFixture, HandEditsAreWithheldWithTheTamperWarningWhitespaceEditsAreNot) {
    ASSERT_TRUE(store.add(job("a")));
    ASSERT_TRUE(store.add(job("b")));
    const std::string saved = text();
    // Whitespace and member order inside a job do not matter: the tag covers the jobs as read.
    std::string reformatted = qorva_json::to_compact(nlohmann::json::parse(saved));
    // Parsing into nlohmann::json sorts the members by key, so this text differs from the saved
    // one in member order as well as in spacing.
    write(reformatted);
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_EQ(ids(*due), (std::vector<std::string>{"a", "b"}));

    struct Case {
        std::string from;
        std::string to;
    };
    auto tag_of = [](const std::string& t) { return nlohmann::json::parse(t).at("integrity").get<std::string>(); };
    const std::string tag = tag_of(saved);
    std::string upper = tag;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first two edits touch only job "a", since find() stops at the first match, yet "b" is
    // withheld as well: one tag covers the whole list. The last two leave the jobs alone and show
    // that the tag is compared exactly, including letter case and length.
    const Case cases[] = {
        {"\"enabled\": true", "\"enabled\": false"},
        {"\"expression\": \"* * * * *\"", "\"expression\": \"0 * * * *\""},
        {tag, upper},
        {tag, tag.substr(1)},
    };
    for (const auto& c : cases) {
        // Each case starts from the saved text, so edits do not pile up, and a capture of its own
        // lets the single warning be counted per case.
        std::string edited = saved;
        edited.replace(edited.find(c.from), c.from.size(), c.to);
        write(edited);
        qorva_base::LogCapture capture;
        auto withheld = store.verify_jobs_integrity();
        ASSERT_TRUE(withheld);
        EXPECT_TRUE(withheld->empty()) << c.to;
        const auto events = capture.records_for("qorva_cron::store");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, qorva_base::LogLevel::Warn);
        EXPECT_EQ(events[0].message,
                  "cron jobs.json integrity tag mismatch (tamper) — withholding ALL jobs from auto-fire");
        EXPECT_EQ(events[0].fields.at(0), (std::pair<std::string, qorva_base::LogValue>{"path", jobs_path.string()}));
        // Listing is unaffected.
        auto listed = store.list();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 2u);
    }
}

// A missing tag is reported with a different message than a wrong one, but has the same effect:
// the jobs are listed and not fired.
TEST_F(StoreFixture, AnUntaggedDocumentIsWithheldUntilTheNextWrite) {
    write(R"({"jobs":[)" + qorva_json::write(job("a")) + "," + qorva_json::write(job("b")) + "]}");
    qorva_base::LogCapture capture;
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
    const auto events = capture.records_for("qorva_cron::store");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "cron jobs.json has no integrity tag — withholding from auto-fire until rewritten by the engine");
    EXPECT_EQ(events[0].fields.at(1), (std::pair<std::string, qorva_base::LogValue>{"count", std::size_t{2}}));
    // "b" is enabled already, so this changes no value. Writing the document through the store is
    // enough to tag both jobs.
    ASSERT_TRUE(store.set_enabled("b", true));
    auto now_due = store.verify_jobs_integrity();
    ASSERT_TRUE(now_due);
    EXPECT_EQ(now_due->size(), 2u);
}

TEST_F(StoreFixture, ALenientlyReadDocumentListsItsReadableJobsAndFiresNothing) {
    ASSERT_TRUE(store.add(job("a")));
    ASSERT_TRUE(store.add(job("b"))); // tag covers a and b
    std::string two = text();
    // The removed text is 16 characters long, comma included, so the rest remains valid JSON. Only
    // "b" is still readable, and a tag taken over "a" and "b" cannot fit "b" alone; skipping a
    // damaged job must not let the others fire.
    two.replace(two.find("\"enabled\": true,"), 16, ""); // a loses `enabled`
    write(two);
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"b"}));
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
}

// Verification replaces the lost key but does not sign the existing jobs with it, since that would
// approve a document nobody has checked. An empty key file is treated like a missing one, and only
// the write through set_enabled() makes the job due again.
TEST_F(StoreFixture, AGoneKeyMakesANewOneAndTheOldTagAMismatch) {
    ASSERT_TRUE(store.add(job("a")));
    fs::remove(dir.file("cron/.integrity.key"));
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
    EXPECT_EQ(fs::file_size(dir.file("cron/.integrity.key")), 32u);
    dir.write("cron/.integrity.key", "");
    ASSERT_TRUE(store.set_enabled("a", true)); // a new key, the document tagged with it
    EXPECT_EQ(fs::file_size(dir.file("cron/.integrity.key")), 32u);
    auto again = store.verify_jobs_integrity();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

TEST_F(StoreFixture, AKeyFileThatCannotBeReadIsNeitherReplacedNorWrittenWithout) {
    ASSERT_TRUE(store.add(job("a")));
    const std::string before = text();
    // A key there but unreadable: a new one would turn the stored tag into a mismatch.
    fs::remove(dir.file("cron/.integrity.key"));
    // A directory in place of the key fails to read even for root, whom cleared permission bits
    // would not stop.
    dir.make_dir("cron/.integrity.key");
    // Each change to the jobs must fail before it touches the document. The message has to name
    // the key file and say that the jobs are unchanged. The loop's `write` hides the fixture's
    // method of that name.
    for (const auto& [name, write] : std::vector<std::pair<std::string, std::function<std::expected<void, CronError>()>>>{
             {"add", [&] { return store.add(job("b")); }},
             {"remove", [&] { return store.remove("a"); }},
             {"enable", [&] { return store.set_enabled("a", false); }},
             {"update", [&] { return store.update(job("a", "/other")); }},
         }) {
        auto written = write();
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error().kind(), CronError::Kind::Io) << name;
        EXPECT_NE(written.error().display().find(".integrity.key"), std::string::npos) << written.error().display();
        EXPECT_NE(written.error().display().find("jobs.json was not changed"), std::string::npos)
            << written.error().display();
        EXPECT_EQ(text(), before) << name;
        EXPECT_TRUE(fs::is_directory(dir.file("cron/.integrity.key"))) << name;
    }
    // A fire's record still lands, untagged, so the occurrence is not fired again.
    ASSERT_TRUE(store.record_fire("a", FireUpdate{at("2026-02-01T00:00:00Z"), CronFireSuccess{5}}));
    EXPECT_FALSE(nlohmann::json::parse(text()).contains("integrity"));
    auto checked = store.list_checked();
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->verification, TagVerification::Missing);
    EXPECT_TRUE(unsigned_jobs_text(checked->verification).has_value());
}

TEST(StoreOnAFullDisk, AJobThatCannotBeSignedOrLockedIsNotAdded) {
    // Each case a disk where one step of `add` runs out: the key's write, or the lock file's
    // creation (no inode left).
    struct Case {
        std::string name;
        std::size_t inodes;
        bool fill_blocks;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"key write", 0, true, "cannot store the cron key"},
             {"lock file", 3, false, "cannot create the cron store's lock"},
         }) {
        // In the lock case the three inodes go to the root directory, cron and jobs.json, which
        // leaves none for the lock file. In the key case a file can still be created, but its
        // content finds no free block.
        qorva_testkit::SmallDisk disk(64 * 1024, c.inodes);
        if (!disk.ready()) GTEST_SKIP() << disk.why();
        const fs::path cron = disk.path() / "cron";
        fs::create_directories(cron); // inode 2
        const fs::path jobs = cron / "jobs.json";
        {
            std::ofstream(jobs) << ""; // inode 3: an empty document, the last inode when capped
        }
        if (c.fill_blocks) {
            std::ofstream filler(disk.path() / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            // The flush after each block passes the data to the system at once, so a full disk
            // ends the loop instead of staying hidden in the stream's buffer.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        FileCronStore full(jobs);
        auto added = full.add(job("a"));
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error().kind(), CronError::Kind::Io) << c.name;
        EXPECT_NE(added.error().display().find(c.expected), std::string::npos) << c.name << ": " << added.error().display();
        EXPECT_NE(added.error().display().find("No space left on device"), std::string::npos) << added.error().display();
        EXPECT_EQ(fs::file_size(jobs), 0u) << c.name;
        // The key is either absent or complete. A shorter one left behind would stand in the way
        // of the next attempt.
        EXPECT_FALSE(fs::exists(cron / ".integrity.key") && fs::file_size(cron / ".integrity.key") != 32u) << c.name;
        // Reads go on unlocked.
        auto listed = full.list();
        ASSERT_TRUE(listed) << c.name;
        EXPECT_TRUE(listed->empty()) << c.name;
    }
}

TEST(StoreOnAFullDisk, WithTheSpaceBackTheJobIsAddedAndSigned) {
    qorva_testkit::SmallDisk disk(64 * 1024);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    const fs::path jobs = disk.path() / "cron" / "jobs.json";
    // The directory has to exist before the disk is filled, since creating it later could fail for
    // want of space and the test would then not reach the key.
    fs::create_directories(jobs.parent_path());
    const fs::path filler = disk.path() / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }
    FileCronStore store(jobs);
    ASSERT_FALSE(store.add(job("a")));
    EXPECT_FALSE(fs::exists(jobs));
    fs::remove(filler);
    // The same store object is used again, so the failed attempt may leave neither a broken key
    // nor a stale lock behind.
    ASSERT_TRUE(store.add(job("a")));
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_EQ(ids(*due), (std::vector<std::string>{"a"}));
}

// Adding a known id replaces that job where it stands: "a" stays ahead of "b" and only its command
// changes.
TEST_F(StoreFixture, AddReplacesInPlaceRemoveDropsEveryCopyUpdateAndEnableTheFirst) {
    ASSERT_TRUE(store.add(job("a")));
    ASSERT_TRUE(store.add(job("b")));
    ASSERT_TRUE(store.add(job("a", "/replaced")));
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<SlashTarget>((*listed)[0].target).command, "/replaced");

    // add() replaces by id and so cannot produce duplicates; the document with "x" twice is
    // written by hand. Enabling and updating stop at the first "x", so the third entry keeps its
    // old state, while remove() takes out both.
    write(R"({"jobs":[)" + qorva_json::write(job("x")) + "," + qorva_json::write(job("y")) + "," +
          qorva_json::write(job("x")) + "]}");
    ASSERT_TRUE(store.set_enabled("x", false));
    ASSERT_TRUE(store.update(job("x", "/updated")));
    listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::get<SlashTarget>((*listed)[0].target).command, "/updated");
    EXPECT_TRUE((*listed)[2].enabled);
    EXPECT_EQ(std::get<SlashTarget>((*listed)[2].target).command, "/status");
    ASSERT_TRUE(store.remove("x"));
    listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"y"}));
}

TEST_F(StoreFixture, JobNotFoundLeavesTheFileUntouched) {
    ASSERT_TRUE(store.add(job("a")));
    const std::string before = text();
    const auto mtime = fs::last_write_time(jobs_path);
    // The four calls have all run by the time the loop body starts. The unchanged modification
    // time then shows that no call rewrote the file, which equal text alone would not prove.
    for (const auto& failed : {store.remove("nope"), store.update(job("nope")), store.set_enabled("nope", false),
                               store.record_fire("nope", FireUpdate{std::nullopt, CronFireNoSink{}})}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), "job not found: nope");
    }
    EXPECT_EQ(text(), before);
    EXPECT_EQ(fs::last_write_time(jobs_path), mtime);
}

// Recording a fire sets its own two fields on the job as it is in the file now. The job stays
// disabled although its fire is recorded afterwards.
TEST_F(StoreFixture, RecordFireAndModifyChangeOnlyTheJobAsStoredNow) {
    ASSERT_TRUE(store.add(job("a")));
    ASSERT_TRUE(store.set_enabled("a", false)); // someone disables it meanwhile
    ASSERT_TRUE(store.record_fire("a", FireUpdate{at("2026-01-01T00:01:00Z"), CronFireSuccess{3}}));
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_FALSE((*listed)[0].enabled);
    EXPECT_EQ((*listed)[0].last_fired, at("2026-01-01T00:01:00Z"));
    EXPECT_EQ((*listed)[0].last_result, (std::optional<CronFireOutcome>{CronFireSuccess{3}}));
    // The callback edits the job first and refuses afterwards. Returning an error must discard the
    // edit, so the stored expression is still the old one.
    auto refused = store.modify("a", [](CronJob& j) -> std::expected<void, CronError> {
        j.expression = "bad";
        return std::unexpected(CronError::invalid_expression("no"));
    });
    ASSERT_FALSE(refused);
    listed = store.list();
    EXPECT_EQ((*listed)[0].expression, "* * * * *");
}

// A change needs the old document to be readable. Treating a broken file as empty would overwrite
// jobs that might still be rescued by hand.
TEST_F(StoreFixture, ALoadErrorIsReturnedAndNothingWritten) {
    write("not json");
    auto added = store.add(job("a"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), CronError::Kind::Serde);
    EXPECT_EQ(text(), "not json");
}

// A claim belongs to one job id and holds across store objects on the same path. It lasts as long
// as the returned pointer, and a null result means that another holder has it. The claim on "b" is
// a temporary and ends with its own statement.
TEST_F(StoreFixture, ClaimsExcludeEachOtherUntilReleased) {
    auto first = store.try_claim("a");
    ASSERT_NE(first, nullptr);
    FileCronStore other(jobs_path);
    EXPECT_EQ(other.try_claim("a"), nullptr);
    EXPECT_NE(other.try_claim("b"), nullptr);
    first.reset();
    EXPECT_NE(other.try_claim("a"), nullptr);
}

// QUORVEL_HOME is taken as the base itself and wins over HOME, under which a .quorvel directory is
// added. Set but empty, it still counts as set and leaves a path relative to the working
// directory.
TEST(CronPaths, BaseDirectoryRules) {
    qorva_base::MapEnvironment quorvel{{"QUORVEL_HOME", "/q"}, {"HOME", "/h"}};
    EXPECT_EQ(default_cron_jobs_path(quorvel), fs::path("/q/cron/jobs.json"));
    EXPECT_EQ(default_cron_history_path(quorvel), fs::path("/q/cron/history.jsonl"));
    qorva_base::MapEnvironment home{{"HOME", "/h"}};
    EXPECT_EQ(default_cron_jobs_path(home), fs::path("/h/.quorvel/cron/jobs.json"));
    qorva_base::MapEnvironment empty_quorvel{{"QUORVEL_HOME", ""}};
    EXPECT_EQ(default_cron_jobs_path(empty_quorvel), fs::path("cron/jobs.json"));
    // With HOME unset the account's home from the password database serves, as for every
    // other command.
    qorva_base::MapEnvironment none;
    const auto account = qorva_config::user_home_dir(none);
    ASSERT_TRUE(account);
    EXPECT_EQ(default_cron_history_path(none), *account / ".quorvel" / "cron" / "history.jsonl");
    auto store = resolve_cron_store_dir(none);
    ASSERT_TRUE(store);
}

// Each process adds 20 jobs, so 40 must be there in the end. A change that read the document
// before taking the lock would lose some of the other's jobs. Two processes each creating their
// own first key would leave a tag that does not fit, and then no job would be due at all.
TEST(CronStoreProcesses, ParallelAddsFromTwoProcessesAllSurviveUnderAValidTag) {
    qorva_testkit::TempDir dir("qorva-cron-parallel");
    const fs::path jobs = dir.file("cron/jobs.json");
    const std::vector<std::string> add{"add", jobs.string(), "20"};
    testing::run_helpers_in_parallel({add, add});
    FileCronStore store(jobs);
    auto due = store.verify_jobs_integrity();
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), 40u);
}

} // namespace store_test
} // namespace
} // namespace qorva_cron
