#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/orchestration/error_texts.hpp>
#include <qorva_agent/orchestration/shared_routines.hpp>

namespace qorva_agent::orchestration {
namespace {

TEST(NeighbourErrorTexts, Displays) {
    using Signin = OAuthSigninError::Kind;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {AutoCompactError::provider("API error 500: down").display(),
         "LLM provider error: API error 500: down"},
        {AutoCompactError::prompt_too_long(3).display(), "Prompt too long after 3 retries"},
        {AutoCompactError::empty_response().display(), "Empty response from LLM"},
        {"Autocompact failed: " + AutoCompactError::empty_response().display(),
         "Autocompact failed: Empty response from LLM"},
        {AutoCompactError::stream("reset").display(), "Stream error: reset"},
        {AutoCompactError::breaker_open(4).display(),
         "Circuit breaker tripped after 4 consecutive failures"},
        {WorkflowSynthError::no_document(3).display(),
         "no `Workflow(...)` RON block found in the model response (attempt 3)"},
        {WorkflowSynthError::never_parsed(2, "workflow `w` has no phases").display(),
         "synthesised workflow did not parse after 2 attempts: workflow `w` has no phases"},
        {WorkflowSynthError::sub_agent_failed("gone").display(),
         "synthesis sub-agent failed: gone"},
        {SkillDraftError::io("disk full").display(), "io: disk full"},
        {SkillDraftError::serialize("serde_json", "bad").display(), "serde_json: bad"},
        {PluginTrustError::fs("missing").display(), "fs: missing"},
        {PluginTrustError::config("bad key").display(), "config: bad key"},
        {OAuthRefreshError::not_authorized().display(),
         "provider has not been authorized yet (no refresh token)"},
        {OAuthRefreshError::rejected("invalid_grant").display(),
         "provider rejected refresh: invalid_grant"},
        {OAuthRefreshError::transport("timeout").display(), "transport error: timeout"},
        {OAuthRefreshError::task_panicked().display(), "internal: refresh task panicked"},
        {OAuthStoreError::io("denied").display(), "io error: denied"},
        {OAuthStoreError::json("eof").display(), "json error: eof"},
        {OAuthStoreError::no_home().display(), "home directory unresolvable"},
        {OAuthSigninError(Signin::Bind, "in use").display(),
         "failed to bind loopback callback listener: in use"},
        {OAuthSigninError(Signin::Timeout).display(),
         "callback listener timed out waiting for the browser redirect"},
        {OAuthSigninError(Signin::Malformed, "x").display(), "callback request was malformed: x"},
        {OAuthSigninError(Signin::CallbackError, "denied").display(),
         "authorization server returned an error on the callback: denied"},
        {OAuthSigninError(Signin::NoCode).display(), "callback carried no `code` parameter"},
        {OAuthSigninError(Signin::StateMismatch).display(),
         "callback `state` did not match the expected CSRF token"},
        {OAuthSigninError(Signin::ExchangeTransport, "t").display(),
         "token exchange transport error: t"},
        {OAuthSigninError(Signin::CodeRejected, "r").display(),
         "token endpoint rejected the code: r"},
        {OAuthSigninError(Signin::MalformedToken, "m").display(),
         "token endpoint returned a malformed response: m"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

TEST(SubAgentDropGuard, SendsOnlyWhenDroppedUnfinished) {
    std::vector<std::string> sent;
    const auto bus = [&sent](const std::string& id, const std::string& text) {
        sent.push_back(id + ": " + text);
    };
    {
        SubAgentDropGuard finished("a1", bus);
        finished.finish();
    }
    { SubAgentDropGuard dropped("a2", bus); }
    { SubAgentDropGuard no_bus("a3", nullptr); }
    EXPECT_EQ(sent, (std::vector<std::string>{"a2: sub-agent dropped before completion"}));
}

TEST(SharedRoutines, TranscriptSegments) {
    const auto captions = nlohmann::json::parse(
        R"([{"text":"hello"},{"text":"hi","speaker":7,"tSeconds":12},{"text":3},"not an object",{"speaker":"x"},
            {"text":"bye","speaker":"Ann","tSeconds":1.5}])");
    const std::vector<qorva_json::Value> list(captions.begin(), captions.end());
    EXPECT_EQ(parse_transcript_segments(list),
              (std::vector<TranscriptSegment>{
                  {std::nullopt, "", "hello"}, {12.0, "", "hi"}, {1.5, "Ann", "bye"}}));
}

TEST(SharedRoutines, RegexCaptures) {
    const HtmlCleaner clean = [](std::string_view text) { return "<" + std::string(text) + ">"; };
    const std::vector<CaptureGroups> matches = {{"m1", "https://a", "Title A"},
                                                {"m2", std::nullopt, "lonely"},
                                                {"m3", "https://c"},
                                                {"m4"}};
    EXPECT_EQ(snippet_captures(matches, clean),
              (std::vector<std::string>{"<https://a>", "<https://c>"}));
    EXPECT_EQ(link_captures(matches, clean),
              (std::vector<std::pair<std::string, std::string>>{{"https://a", "<Title A>"}}));
}

} // namespace
} // namespace qorva_agent::orchestration
