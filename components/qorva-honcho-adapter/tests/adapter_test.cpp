/*
 * Drives the adapter through a real HTTP client against a loopback server that hands out queued
 * answers in order. Each test queues exactly the answers its calls will use, so the queue also
 * documents how many requests a call makes and in which order. Captured log records show whether a
 * failure was only warned about, and the recorded requests show what was sent. The number helpers
 * and the error conversion are tested directly, without a server.
 */
#include <qorva_honcho_adapter/adapter.hpp>

#include <qorva_base/log.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace qha = qorva_honcho_adapter;
namespace qum = qorva_user_model;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;

namespace {

// Builds a live client and not a mock, so status codes and JSON bodies pass through the same
// handling as real answers.
quorvel_honcho::SharedHonchoClient live(const LoopbackServer& server) {
    return quorvel_honcho::HonchoClient::live(
        {server.url(), "key", std::make_shared<const qorva_egress::EgressClient>(qorva_egress::EgressClient::make_default())});
}

TEST(HonchoAdapterTest, NumberFormsReadAndWritten) {
    EXPECT_EQ(qha::style_value_text(0.5F), "0.5");
    EXPECT_EQ(qha::style_value_text(1.0F), "1");
    EXPECT_EQ(qha::style_value_text(0.0F), "0");
    EXPECT_EQ(qha::style_value_text(0.1F), "0.1");
    // Fixed notation is required here, as the shortest form of this value would otherwise be
    // "1e-05".
    EXPECT_EQ(qha::style_value_text(0.00001F), "0.00001");

    EXPECT_EQ(qha::read_timestamp("-5"), -5);
    EXPECT_EQ(qha::read_timestamp("+7"), 7);
    EXPECT_EQ(qha::read_timestamp("12a"), 0);
    EXPECT_EQ(qha::read_timestamp("-"), 0);
    EXPECT_EQ(qha::read_timestamp(""), 0);
    // Twenty nines exceed even the unsigned 64-bit range, so the parse itself fails. The value is
    // not clamped to the maximum.
    EXPECT_EQ(qha::read_timestamp("99999999999999999999"), 0);

    EXPECT_EQ(qha::read_style_value("abc"), 0.0F);
    EXPECT_EQ(qha::read_style_value("1e-3"), 0.001F);
    EXPECT_EQ(qha::read_style_value("+0.25"), 0.25F);
    // The sign comes off before the word is compared, and case is ignored.
    EXPECT_TRUE(std::isinf(qha::read_style_value("-Infinity")));
    EXPECT_TRUE(std::isnan(qha::read_style_value("NaN")));
    EXPECT_EQ(qha::read_style_value(""), 0.0F);
}

TEST(HonchoAdapterTest, BriefFromProfileAndRepresentations) {
    LoopbackServer server;
    // Six answers serve three brief() calls, each taking a profile and then the inferences. The
    // inferences succeed for the first call, fail with 500 for the second and give 404 for the
    // third.
    server.enqueue(Response::json(200, R"({"user_id": "x", "preferences": {"quorvel.name": "Ana",
        "quorvel.last_observed_ts": "+7", "quorvel.style.energy": "abc", "quorvel.style.formality": "0.5"}})"));
    server.enqueue(Response::json(200, R"([{"kind": "k", "subject": "s", "value": "v", "confidence": 0.5, "evidence_count": 2}])"));
    server.enqueue(Response::json(200, R"({"user_id": "x"})"));
    server.enqueue(Response::status_only(500));
    server.enqueue(Response::json(200, R"({"user_id": "x"})"));
    server.enqueue(Response::status_only(404));
    const qha::HonchoAdapter adapter(live(server));

    auto brief = adapter.brief("default");
    ASSERT_TRUE(brief) << brief.error().display();
    EXPECT_EQ(brief->name, "Ana");
    EXPECT_EQ(brief->summary, "");
    EXPECT_EQ(brief->last_observed_ts, 7);
    // Formality is read from "0.5", energy "abc" is unreadable and gives 0, and the two absent
    // scores are 0 as well.
    EXPECT_EQ(brief->style, (qum::UserStyle{0.5F, 0.0F, 0.0F, 0.0F}));
    ASSERT_EQ(brief->dialectic.size(), 1U);

    // Capturing starts after the first call, so the single record counted below belongs to the
    // failed fetch of the second.
    qorva_base::LogCapture logs;
    auto without = adapter.brief("default");
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->dialectic.empty());
    auto warnings = logs.records_for(qha::log_target);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "representations fetch failed; brief.dialectic empty");

    // Cleared so that the warning of the second call is not counted against the third.
    logs.clear();
    ASSERT_TRUE(adapter.brief("default"));
    EXPECT_TRUE(logs.records_for(qha::log_target).empty()) << "404 is an empty list";
}

TEST(HonchoAdapterTest, PreferencesSplitExpertiseTagsAndReservedKeys) {
    LoopbackServer server;
    // One key for each path: a valid level, a level in the wrong case, an empty domain, a plain
    // tag, and two reserved keys that must vanish from the result.
    server.enqueue(Response::json(200, R"({"user_id": "x", "preferences": {"quorvel.expertise.rust": "expert",
        "quorvel.expertise.go": "Expert", "quorvel.expertise.": "novice", "rust.last_outcome": "rejected",
        "quorvel.name": "Ana", "quorvel.style.energy": "1"}})"));
    server.enqueue(Response::status_only(404));
    const qha::HonchoAdapter adapter(live(server));
    auto prefs = adapter.preferences("default");
    ASSERT_TRUE(prefs) << prefs.error().display();
    // The empty domain is kept as a key of its own. "go" is absent here because "Expert" is not an
    // exact match, and it appears among the tags with its full key.
    EXPECT_EQ(prefs->expertise, (std::map<std::string, qum::ExpertiseLevel>{
                                    {"", qum::ExpertiseLevel::Novice}, {"rust", qum::ExpertiseLevel::Expert}}));
    EXPECT_EQ(prefs->tags, (std::map<std::string, std::string>{{"quorvel.expertise.go", "Expert"},
                                                               {"rust.last_outcome", "rejected"}}));
    // Uses the queued 404. For the profile this is an error, unlike a 404 for the inferences,
    // which reads as an empty list.
    auto failed = adapter.preferences("default");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "backend rejected: status 404 Not Found");
}

TEST(HonchoAdapterTest, ObservationBecomesOrderedPostsAndStopsAtFirstRefusal) {
    LoopbackServer server;
    // Four answers for the first observe(), then two successes and a refusal for the second.
    for (int i = 0; i < 4; ++i) server.enqueue(Response::status_only(200));
    server.enqueue(Response::status_only(200));
    server.enqueue(Response::status_only(200));
    server.enqueue(Response::status_only(403));
    const qha::HonchoAdapter adapter(live(server));

    qum::Observation obs;
    // A negative time is not sent, so the first call makes four posts, one for each style value.
    obs.ts_secs = -3;
    obs.style_fingerprint = qum::StyleFingerprint{0.5F, 1.0F, 0.0F, 0.25F};
    ASSERT_TRUE(adapter.observe("default", obs));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    // The posts must follow this order. The values also show the stored form, with 1.0F sent as
    // "1" and 0.0F as "0".
    const std::pair<const char*, const char*> expected[] = {{"quorvel.style.formality", "0.5"},
                                                            {"quorvel.style.energy", "1"},
                                                            {"quorvel.style.terseness", "0"},
                                                            {"quorvel.style.emoji_use", "0.25"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto body = requests[i].json_body();
        EXPECT_EQ(body.at("key"), expected[i].first);
        EXPECT_EQ(body.at("value"), expected[i].second);
    }

    // With a positive time the call now has five pairs to send, the time first. The third post is
    // refused, so the last two are never sent.
    obs.ts_secs = 9;
    auto refused = adapter.observe("default", obs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "backend rejected: status 403 Forbidden");
    requests = server.requests();
    // The server keeps the earlier requests: four from the first call and three from the second,
    // which therefore starts at index 4.
    ASSERT_EQ(requests.size(), 7U) << "the time and the first style value stored, the rest not sent";
    EXPECT_EQ(requests[4].json_body().at("key"), "quorvel.last_observed_ts");
    EXPECT_EQ(requests[4].json_body().at("value"), "9");
}

TEST(HonchoAdapterTest, UnmappedObservationWarnsAndSendsNothing) {
    LoopbackServer server;
    const qha::HonchoAdapter adapter(live(server));
    qum::Observation obs;
    // An outcome without a domain has no key to be stored under, and neither a time nor a style is
    // set, so no pair is made.
    obs.outcome = qum::Outcome::Praised;
    qorva_base::LogCapture logs;
    ASSERT_TRUE(adapter.observe("default", obs));
    EXPECT_TRUE(server.requests().empty());
    const auto warnings = logs.records_for(qha::log_target);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "observation has no Honcho mapping; skipping");

    // An outcome with a domain is one tag.
    const qha::HonchoAdapter mock(quorvel_honcho::HonchoClient::mock());
    // The same observation becomes storable once it has a domain. The mock client keeps what it is
    // given, so the value can be read back without a server.
    obs.hint.domain = "rust";
    obs.outcome = qum::Outcome::Corrected;
    ASSERT_TRUE(mock.observe("default", obs));
    // Corrected is stored under the text "rejected", so the outcome's own name cannot be recovered
    // from the tag alone.
    EXPECT_EQ(mock.preferences("default")->tags.at("rust.last_outcome"), "rejected");
}

TEST(HonchoAdapterTest, ErrorConversion) {
    using quorvel_honcho::HonchoError;
    // Transport and egress errors end up with the same "backend transport" prefix, so only their
    // text tells them apart after conversion.
    EXPECT_EQ(qha::convert_error(HonchoError::api_status(404)).display(), "backend rejected: status 404 Not Found");
    EXPECT_EQ(qha::convert_error(HonchoError::transport("bad body")).display(), "backend transport: bad body");
    EXPECT_EQ(qha::convert_error(HonchoError::egress("refused")).display(), "backend transport: refused");
    EXPECT_EQ(qha::convert_error(HonchoError::missing_api_key()).display(), "backend auth: HONCHO_API_KEY missing");
}

} // namespace
