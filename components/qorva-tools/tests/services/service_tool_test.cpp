/*
 * Pins down the helpers that the service tools share: the JSON forms of answers and errors,
 * percent encoding, reading of parameters, the choice of a credential, and the masked summary.
 * Most tests call one free function over a table of inputs and expected results. The last test
 * builds the GitHub, Notion and Linear tools themselves and asks when a credential in the input
 * must be put to the user. No request is sent there, so the fakes' answers play no part.
 */
#include <qorva_tools/services/service_tool.hpp>

#include "services/fakes.hpp"

#include <qorva_base/env.hpp>
#include <qorva_tools/services/github_tool.hpp>
#include <qorva_tools/services/linear_tool.hpp>
#include <qorva_tools/services/notion_tool.hpp>

#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_tools {
namespace {

using nlohmann::json;

TEST(ServiceToolAnswers, ErrorFormsAndEscapes) {
    // The two forms differ in the `success` field alone, and both are marked as errors.
    EXPECT_EQ(error_result_json("x"), ToolOutput::error(R"({"error":"x","success":false})"));
    EXPECT_EQ(error_only_result_json("x"), ToolOutput::error(R"({"error":"x"})"));
    // The literal is split after \x01 because the compiler would otherwise read the following f as
    // part of the hex escape. Control characters must be escaped in the result, while the accented
    // letter and the slash stay as they are.
    const std::string message = "a\"b\\c\nd\te\x01" "f\u00e9/g";
    EXPECT_EQ(error_only_result_json(message).output,
              "{\"error\":\"a\\\"b\\\\c\\nd\\te\\u0001f\u00e9/g\"}");
    EXPECT_EQ(error_result_json(message).output,
              "{\"error\":\"a\\\"b\\\\c\\nd\\te\\u0001f\u00e9/g\",\"success\":false}");
}

TEST(ServiceToolAnswers, ValuesAreCompactWithSortedKeys) {
    json value = json::object();
    // Sorting reaches objects nested inside arrays too, as the c and d pair shows.
    value["b"] = json{{"z", 1}, {"y", json::array({json{{"d", 2}, {"c", 3}}})}};
    value["a"] = "text";
    EXPECT_EQ(value_to_json_text(value),
              ToolOutput::success(R"({"a":"text","b":{"y":[{"c":3,"d":2}],"z":1}})"));
}

TEST(ServiceToolEncoders, PathKeepsSlashesComponentDoesNot) {
    struct Case {
        std::string text, path, component;
    };
    // The slash is the one character here on which the two encoders differ. Encoding works on
    // UTF-8 bytes, so one accented letter gives two escapes, and a space becomes %20, never a plus
    // sign.
    const std::vector<Case> cases = {
        {"a b", "a%20b", "a%20b"},
        {"a/b", "a/b", "a%2Fb"},
        {"\u00e9", "%C3%A9", "%C3%A9"},
        {"A-z.0_~", "A-z.0_~", "A-z.0_~"},
        {"?&=#+", "%3F%26%3D%23%2B", "%3F%26%3D%23%2B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode_path(c.text), c.path) << c.text;
        EXPECT_EQ(percent_encode_component(c.text), c.component) << c.text;
    }
}

TEST(ServiceToolInput, OptionalStringsAndSelectors) {
    // Trimming covers Unicode spaces as well: the `nbsp` value starts with a no-break space and
    // ends with an ideographic one.
    const json input = {{"a", "  x  "}, {"blank", "   "}, {"n", 7}, {"nbsp", "\u00a0y\u3000"}};
    EXPECT_EQ(optional_string_param(input, "a"), "x");
    EXPECT_EQ(optional_string_param(input, "nbsp"), "y");
    // A blank string, a value of another type, a missing key and an input that is not an object
    // all read as absent, so callers have one case to handle.
    EXPECT_EQ(optional_string_param(input, "blank"), std::nullopt);
    EXPECT_EQ(optional_string_param(input, "n"), std::nullopt);
    EXPECT_EQ(optional_string_param(input, "absent"), std::nullopt);
    EXPECT_EQ(optional_string_param(json::array({"a"}), "a"), std::nullopt);
    EXPECT_EQ(selector_param(json{{"operation", "  "}}, "operation"), std::nullopt);
    EXPECT_EQ(selector_param(json{{"operation", 3}}, "operation"), std::nullopt);
}

TEST(ServiceToolInput, UnsignedIntegers) {
    struct Case {
        json value;
        std::optional<std::uint64_t> expected;
    };
    // A JSON number must be stored as an integer, so 4.0 is refused although its value is whole.
    // Strings may have spaces and a plus sign around the digits. 18446744073709551615 is the
    // largest 64-bit value; one more gives nothing instead of wrapping round to 0.
    const std::vector<Case> cases = {
        {7, 7},          {0, 0},           {-1, std::nullopt}, {4.0, std::nullopt},
        {4.5, std::nullopt}, {"7", 7},     {" +7 ", 7},        {"+", std::nullopt},
        {"-5", std::nullopt}, {"ten", std::nullopt}, {"", std::nullopt},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt}, {"1e3", std::nullopt}, {true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unsigned_integer_param(&c.value), c.expected) << c.value;
    // A null pointer stands for a parameter that is not there.
    EXPECT_EQ(unsigned_integer_param(nullptr), std::nullopt);
}

TEST(ServiceToolCredentials, InputBeforeEnvironment) {
    struct Case {
        json input;
        qorva_base::MapEnvironment env;
        std::optional<std::string> expected;
    };
    // A token that is blank or not a string does not block the lookup in the environment. There
    // the value is trimmed as well, and one that is blank or not valid UTF-8, like the lone byte
    // 0xFF, gives no credential.
    const std::vector<Case> cases = {
        {{{"token", " t "}}, {{"GITHUB_TOKEN", "e"}}, "t"},
        {{{"token", "   "}}, {{"GITHUB_TOKEN", " e "}}, "e"},
        {{{"token", 5}}, {{"GITHUB_TOKEN", "e"}}, "e"},
        {json::object(), {{"GITHUB_TOKEN", "   "}}, std::nullopt},
        {json::object(), {{"GITHUB_TOKEN", "\xff"}}, std::nullopt},
        {json::object(), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_credential(c.input, "token", c.env, "GITHUB_TOKEN"), c.expected) << c.input;
    }
}

TEST(ServiceToolSummary, CredentialsAreMasked) {
    // Both names are masked for whichever tool is asking; a name that the input lacks is not added
    // to the summary.
    constexpr std::array<std::string_view, 2> keys{"token", "api_key"};
    EXPECT_EQ(masked_call_summary("github_api", json{{"operation", "get_issue"}, {"token", "ghp_x"}}, keys),
              R"(github_api: {"operation":"get_issue","token":"***"})");
    // The value is masked whatever its type, so a number in the place of a key is not shown
    // either.
    EXPECT_EQ(masked_call_summary("linear_api", json{{"api_key", 5}}, keys),
              R"(linear_api: {"api_key":"***"})");
    // An input that is not an object has no named fields to mask and is printed as it is.
    EXPECT_EQ(masked_call_summary("x", json::array({1}), keys), "x: [1]");
}

TEST(ServiceToolTexts, SharedMessages) {
    // The names appear in the order given, joined by a comma and a space.
    constexpr std::array<std::string_view, 2> names{"a", "b"};
    EXPECT_EQ(missing_selector_text("action"), "Missing required parameter: 'action'");
    EXPECT_EQ(missing_parameter_text("owner", "get_issue"),
              "Missing required parameter 'owner' for operation 'get_issue'");
    EXPECT_EQ(missing_parameters_text("add_role", names), "Missing required parameters for 'add_role': a, b");
    EXPECT_EQ(unknown_operation_text("x", names), "Unknown operation: 'x'. Supported: a, b");
}

} // namespace
} // namespace qorva_tools

namespace qorva_tools::services {
namespace {
namespace model_credential_test {

using nlohmann::json;

// One rule for the three service tools that take a credential in the call: one the user did not
// configure is put to the user in every approval mode; the user's own, or none, is not.
TEST(ServiceToolCredentials, ACredentialOfTheModelNeedsAQuestionInEveryMode) {
    qorva_base::MapEnvironment none;
    qorva_base::MapEnvironment users{
        {"GITHUB_TOKEN", "gh-user"}, {"NOTION_TOKEN", "no-user"}, {"LINEAR_API_KEY", "li-user"}};
    const auto gh = std::make_shared<testing::FakeGitHub>(ServiceSuccess{json::object()});
    const auto no = std::make_shared<testing::FakeNotion>(ServiceSuccess{json::object()});
    const auto li = std::make_shared<testing::FakeLinear>(ServiceSuccess{json::object()});
    // The same inputs are asked with no credential configured and with different ones configured;
    // the question comes both times and differs in its wording for that state.
    for (const qorva_base::MapEnvironment* env : {&none, &users}) {
        const GitHubTool github{gh, std::string(github_default_base_url), *env};
        const NotionTool notion{no, std::string(notion_default_base_url), *env};
        const LinearTool linear{li, std::string(linear_default_endpoint), *env};
        const std::string state = env == &none ? "not set" : "set to another value";
        struct Case {
            // Points to a tool of the current pass, so the table has to be built inside the loop.
            const Tool* tool;
            json input;
            std::optional<std::string> reason;
        };
        // The Notion row lacks `block_id` and `children`, and the Linear row has no operation, yet
        // both raise the question: the credential alone decides, not whether the call would work.
        // A blank or numeric credential raises none, in line with how `resolve_credential` skips
        // such values.
        const std::vector<Case> cases = {
            {&github, {{"action", "get_issue"}, {"token", "ghp_model"}},
             "github_api was given its own `token` by the model, not your GITHUB_TOKEN (" + state +
                 "): the request would reach the service with a credential you did not configure"},
            {&notion, {{"operation", "append_block_children"}, {"token", " secret_model "}},
             "notion_api was given its own `token` by the model, not your NOTION_TOKEN (" + state +
                 "): the request would reach the service with a credential you did not configure"},
            {&linear, {{"api_key", "lin_model"}},
             "linear_api was given its own `api_key` by the model, not your LINEAR_API_KEY (" +
                 state + "): the request would reach the service with a credential you did not "
                         "configure"},
            {&github, {{"action", "get_issue"}}, std::nullopt},
            {&notion, {{"token", "   "}}, std::nullopt},
            {&linear, {{"api_key", 5}}, std::nullopt},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.tool->question_in_every_mode(c.input), c.reason) << c.input;
        }
    }
    const GitHubTool github{gh, std::string(github_default_base_url), users};
    // A token equal to the configured one counts as the user's own, even though it came in the
    // call.
    EXPECT_EQ(github.question_in_every_mode({{"token", "gh-user"}}), std::nullopt);
}

} // namespace model_credential_test
} // namespace
} // namespace qorva_tools::services
