/*
 * Checks parse_protocol_command from both sides, and the names behind the approval modes. Two
 * parameterised fixtures do the bulk of it: one compares a parsed line with a whole command, the
 * other compares the error's display text character for character. The expected errors are split
 * by origin, since complaints about a command's members carry no position, while syntax errors and
 * complaints about the tag or the outer shape end in a line and column. Three plain tests at the
 * end cover the order of checks, the nesting limit and the mode names. No state passes from one
 * test to another.
 */
#include <qorva_protocol/commands.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qorva_protocol {
namespace {
namespace protocol_commands_test {

using namespace command;

// One accepted input with the command it must yield. The whole command is compared, so a case also
// pins what the line leaves out: tool_deny without a reason must give an empty reason, and
// tool_approve without a scope must give once.
struct ReadCase {
    std::string line;
    // Different spellings may lead to the same command. A mode or scope is accepted as a plain
    // name or as an object with that name as its one key, holding null, and {"always":{}} passes
    // too. The prefix of always_prefix may be given by member name or as a one-element array, so
    // {"always_prefix":["ls"]} means the prefix ls.
    ProtocolCommand expected;
};

class ReadsCommand : public testing::TestWithParam<ReadCase> {};

// The cases have only index numbers as names, because the suite passes no name generator, so the
// messages print the line to show which input failed.
TEST_P(ReadsCommand, GivesTheWholeCommand) {
    const auto& c = GetParam();
    auto got = parse_protocol_command(c.line);
    // Stops this case when parsing fails, because dereferencing got below needs a value. The
    // streamed text is evaluated only on failure, so error() is read only when there is one.
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.line;
}

// A command may be an object with a type member or an array whose first element is the tag. In an
// array the members follow by position, and those with defaults may be missing from the end:
// ["set_config","m",null,7] gives model m, no thinking, budget 7, and neither effort nor
// compaction. Unknown members are ignored, as the stop case shows. A repeated key inside env keeps
// the last value, so A becomes 2, whereas a repeated member of the command itself is refused in
// the error cases below.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReadsCommand,
    testing::Values(
        // The tag need not come first; files default to empty.
        ReadCase{R"({"content":"hi","type":"message","msg_id":"1"})", Message{"1", "hi", {}}},
        ReadCase{R"({"type":"message","msg_id":"1","content":"hi","files":["a.txt","b"]})",
                 Message{"1", "hi", {"a.txt", "b"}}},
        ReadCase{" \t{\"type\":\"ping\"}\r\n ", Ping{}},
        ReadCase{R"({"type":"tool_deny","call_id":"c"})", ToolDeny{"c", ""}},
        ReadCase{R"({"type":"tool_deny","call_id":"c","reason":"no"})", ToolDeny{"c", "no"}},
        ReadCase{R"({"type":"tool_approve","call_id":"c"})",
                 ToolApprove{"c", ApprovalScope::once(), std::nullopt}},
        ReadCase{R"({"type":"tool_approve","call_id":"c","scope":"always","answer":"yes"})",
                 ToolApprove{"c", ApprovalScope::always(), "yes"}},
        ReadCase{R"({"type":"tool_approve","call_id":"c","answer":null})",
                 ToolApprove{"c", ApprovalScope::once(), std::nullopt}},
        ReadCase{
            R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":"git "}}})",
            ToolApprove{"c", ApprovalScope::always_prefix("git "), std::nullopt}},
        ReadCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":["ls"]}})",
                 ToolApprove{"c", ApprovalScope::always_prefix("ls"), std::nullopt}},
        ReadCase{
            R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"x":1,"prefix":"p"}}})",
            ToolApprove{"c", ApprovalScope::always_prefix("p"), std::nullopt}},
        ReadCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":null}})",
                 ToolApprove{"c", ApprovalScope::once(), std::nullopt}},
        ReadCase{R"({"type":"tool_approve","call_id":"c","scope":{"always":{}}})",
                 ToolApprove{"c", ApprovalScope::always(), std::nullopt}},
        ReadCase{R"({"type":"init_history","text":"earlier"})", InitHistory{"earlier"}},
        ReadCase{R"({"type":"stop","msg_id":"x","anything":[1,2]})", Stop{}},
        ReadCase{R"(["ping"])", Ping{}},
        ReadCase{R"(["message","1","hi"])", Message{"1", "hi", {}}},
        ReadCase{R"(["tool_approve","c"])", ToolApprove{"c", ApprovalScope::once(), std::nullopt}},
        ReadCase{R"(["set_config"])", SetConfig{}},
        ReadCase{R"(["set_config","m",null,7])",
                 SetConfig{"m", std::nullopt, 7u, std::nullopt, std::nullopt}},
        ReadCase{R"({"type":"set_config"})", SetConfig{}},
        ReadCase{
            R"({"type":"set_config","model":"m","thinking":"on","thinking_budget":4294967295,"effort":"high","compaction":"safe"})",
            SetConfig{"m", "on", 4294967295u, "high", "safe"}},
        ReadCase{R"({"type":"set_config","thinking_budget":0,"model":null})",
                 SetConfig{std::nullopt, std::nullopt, 0u, std::nullopt, std::nullopt}},
        ReadCase{R"({"type":"set_mode","mode":"yolo"})", SetMode{ApprovalMode::Force}},
        ReadCase{R"({"type":"set_mode","mode":"dangerously-skip-permissions"})",
                 SetMode{ApprovalMode::Force}},
        ReadCase{R"({"type":"set_mode","mode":"dangerously_skip_sandbox_and_permissions"})",
                 SetMode{ApprovalMode::Force}},
        ReadCase{R"({"type":"set_mode","mode":"auto_edit"})", SetMode{ApprovalMode::AutoEdit}},
        ReadCase{R"({"type":"set_mode","mode":{"default":null}})", SetMode{ApprovalMode::Default}},
        ReadCase{
            R"({"type":"add_mcp_server","name":"n","transport":"stdio","env":{"A":"1","A":"2"}})",
            AddMcpServer{"n", "stdio", std::nullopt, std::nullopt,
                         std::map<std::string, std::string>{{"A", "2"}}, std::nullopt,
                         std::nullopt}},
        ReadCase{
            R"({"type":"add_mcp_server","name":"n","transport":"whatever","command":"srv","args":["-v"],"url":"http://127.0.0.1:1","headers":{"X":"y"}})",
            AddMcpServer{"n", "whatever", "srv", std::vector<std::string>{"-v"}, std::nullopt,
                         "http://127.0.0.1:1", std::map<std::string, std::string>{{"X", "y"}}}},
        ReadCase{
            R"({"type":"approval_resume","resume_token":"t","approved":true,"modifications":{"b":1,"a":[2]}})",
            ApprovalResume{"t", true, qorva_json::Value{{"a", {2}}, {"b", 1}}}},
        ReadCase{
            R"({"type":"approval_resume","resume_token":"t","approved":false,"modifications":null})",
            ApprovalResume{"t", false, std::nullopt}},
        ReadCase{R"({"type":"message","msg_id":"\u00e9\n","content":"\"q\""})",
                 Message{"\xc3\xa9\n", "\"q\"", {}}}));

// One refused input with the full text of its error. The texts are compared whole, so a reworded
// message or a shifted column fails the case.
struct ErrorCase {
    std::string line;
    std::string display;
};

// Serves two lists of cases below. Their instantiation names must differ, since GoogleTest builds
// the full test names from them.
class RefusesCommand : public testing::TestWithParam<ErrorCase> {};

// One error is reported per line, so an input with several faults also pins which check comes
// first: {"type":"message"} lacks both msg_id and content, and msg_id is the one named.
TEST_P(RefusesCommand, WithTheExactMessage) {
    const auto& c = GetParam();
    auto got = parse_protocol_command(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().display(), c.display) << c.line;
}

// Tail of the message for an unknown tag, listing the ten accepted tags. It is a std::string so
// that + can join it to the literals on either side; two plain literals cannot be added.
const std::string command_tags =
    "one of `message`, `stop`, `tool_approve`, `tool_deny`, `init_history`, `set_mode`, "
    "`set_config`, `add_mcp_server`, `approval_resume`, `ping`";
// Tail of the message for an unknown mode, aliases included. The same seven names are looked up
// one by one in the CanonicalNamesAndAliases test, so a new alias touches both places.
const std::string mode_names =
    "one of `default`, `auto_edit`, `dangerously-skip-permissions`, "
    "`dangerously_skip_permissions`, `dangerously_skip_sandbox_and_permissions`, `force`, `yolo`";

// These errors arise while the members are read, after the tag has been found. Array lengths leave
// out the tag: ["message","1"] counts as 1 and ["message","1","hi",[],4] as 4. Too few elements
// name the variant that was wanted, too many name only the sequence length. Members with a
// default, such as files, reason and scope, may be absent but not null. A mode or scope object
// must hold exactly one key, and repeats count, so force given twice is refused as well.
INSTANTIATE_TEST_SUITE_P(
    MembersCarryNoPosition, RefusesCommand,
    testing::Values(
        ErrorCase{R"({"type":"message","msg_id":1,"content":"hi"})",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"type":"message"})", "missing field `msg_id`"},
        ErrorCase{R"({"type":"message","msg_id":"1"})", "missing field `content`"},
        ErrorCase{R"({"type":"add_mcp_server"})", "missing field `name`"},
        ErrorCase{R"({"type":"approval_resume","approved":true})", "missing field `resume_token`"},
        ErrorCase{R"({"type":"approval_resume","resume_token":"t"})", "missing field `approved`"},
        ErrorCase{R"({"type":"approval_resume","resume_token":"t","approved":"yes"})",
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{R"({"type":"message","msg_id":"1","content":"hi","files":null})",
                  "invalid type: null, expected a sequence"},
        ErrorCase{R"({"type":"message","msg_id":"1","content":"hi","files":[1]})",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"type":"tool_deny","call_id":"c","reason":null})",
                  "invalid type: null, expected a string"},
        ErrorCase{R"({"type":"message","msg_id":"1","content":"a","msg_id":"2"})",
                  "duplicate field `msg_id`"},
        ErrorCase{R"({"content":"a","type":"message","msg_id":"1","content":"b"})",
                  "duplicate field `content`"},
        ErrorCase{R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        ErrorCase{R"(["stop",1,2])", "invalid length 2, expected 0 elements in sequence"},
        ErrorCase{
            R"(["message","1"])",
            "invalid length 1, expected struct variant ProtocolCommand::Message with 3 elements"},
        ErrorCase{R"(["message","1","hi",[],4])",
                  "invalid length 4, expected 3 elements in sequence"},
        ErrorCase{R"(["tool_approve"])", "invalid length 0, expected struct variant "
                                         "ProtocolCommand::ToolApprove with 3 elements"},
        ErrorCase{
            R"(["tool_deny"])",
            "invalid length 0, expected struct variant ProtocolCommand::ToolDeny with 2 elements"},
        ErrorCase{R"(["init_history"])", "invalid length 0, expected struct variant "
                                         "ProtocolCommand::InitHistory with 1 element"},
        ErrorCase{R"(["init_history","a","b"])",
                  "invalid length 2, expected 1 element in sequence"},
        ErrorCase{
            R"(["set_mode"])",
            "invalid length 0, expected struct variant ProtocolCommand::SetMode with 1 element"},
        ErrorCase{R"(["add_mcp_server","n"])", "invalid length 1, expected struct variant "
                                               "ProtocolCommand::AddMcpServer with 7 elements"},
        ErrorCase{R"(["approval_resume","t"])", "invalid length 1, expected struct variant "
                                                "ProtocolCommand::ApprovalResume with 3 elements"},
        ErrorCase{R"(["set_config",null,null,null,null,null,null])",
                  "invalid length 6, expected 5 elements in sequence"},
        ErrorCase{R"({"type":"set_config","thinking_budget":-1})",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{R"({"type":"set_config","thinking_budget":4294967296})",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"type":"set_config","thinking_budget":1.5})",
                  "invalid type: floating point `1.5`, expected u32"},
        ErrorCase{R"({"type":"set_config","thinking_budget":"8"})",
                  "invalid type: string \"8\", expected u32"},
        ErrorCase{R"({"type":"add_mcp_server","name":"n","transport":"stdio","env":[]})",
                  "invalid type: sequence, expected a map"},
        ErrorCase{R"({"type":"add_mcp_server","name":"n","transport":"stdio","env":{"A":1}})",
                  "invalid type: integer `1`, expected a string"},
        // Modes.
        ErrorCase{R"({"type":"set_mode","mode":"Force"})",
                  "unknown variant `Force`, expected " + mode_names},
        ErrorCase{R"({"type":"set_mode","mode":{"force":1}})",
                  "invalid type: integer `1`, expected unit"},
        ErrorCase{R"({"type":"set_mode","mode":{"force":{"a":1}}})",
                  "invalid type: map, expected unit"},
        ErrorCase{R"({"type":"set_mode","mode":{}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"set_mode","mode":{"force":null,"yolo":null}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"set_mode","mode":{"force":null,"force":null}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"set_mode","mode":{"fast":null}})",
                  "unknown variant `fast`, expected " + mode_names},
        ErrorCase{R"({"type":"set_mode","mode":3})",
                  "invalid type: integer `3`, expected string or map"},
        ErrorCase{R"({"type":"set_mode","mode":null})",
                  "invalid type: null, expected string or map"},
        // Scopes.
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":"always_prefix"})",
                  "invalid type: unit variant, expected struct variant"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":null,"always":null}})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":"never"})",
                  "unknown variant `never`, expected one of `once`, `always`, `always_prefix`"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"sometimes":{}}})",
                  "unknown variant `sometimes`, expected one of `once`, `always`, `always_prefix`"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":true}})",
                  "invalid type: boolean `true`, expected unit"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"always":[]}})",
                  "invalid type: sequence, expected unit"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{}}})",
                  "missing field `prefix`"},
        ErrorCase{
            R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":"a","prefix":"b"}}})",
            "duplicate field `prefix`"},
        ErrorCase{
            R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":[]}})",
            "invalid length 0, expected struct variant ApprovalScope::AlwaysPrefix with 1 element"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":["a","b"]}})",
                  "invalid length 2, expected 1 element in sequence"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":"git"}})",
                  "invalid type: string \"git\", expected struct variant"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":7}}})",
                  "invalid type: integer `7`, expected a string"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":5})",
                  "invalid type: integer `5`, expected string or map"},
        ErrorCase{R"({"type":"tool_approve","call_id":"c","scope":null})",
                  "invalid type: null, expected string or map"}));

// Columns count from 1. In {"type":"Message"} the closing quote of the value is character 17,
// hence column 17. A repeated tag is reported at the colon after its name, which is character 22
// in {"type":"stop","type":"ping"}. A missing tag is known only at the closing brace, so
// {"msg_id":"1"} gives column 14. Empty input gives column 0, as nothing was read. The case with
// msg_id 1 and content x also has a member of the wrong type, yet the syntax error at column 40
// wins.
INSTANTIATE_TEST_SUITE_P(
    TextAndTagCarryPosition, RefusesCommand,
    testing::Values(
        ErrorCase{R"({"type":"Message"})",
                  "unknown variant `Message`, expected " + command_tags + " at line 1 column 17"},
        ErrorCase{R"({"type":5})",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        ErrorCase{R"({"type":null,"msg_id":"1"})",
                  "invalid type: null, expected variant identifier at line 1 column 12"},
        ErrorCase{R"({"type":"stop","type":"ping"})", "duplicate field `type` at line 1 column 22"},
        ErrorCase{R"({"msg_id":"1","type":"stop","type":"ping"})",
                  "duplicate field `type` at line 1 column 35"},
        ErrorCase{R"({"msg_id":"1"})", "missing field `type` at line 1 column 14"},
        ErrorCase{R"({})", "missing field `type` at line 1 column 2"},
        ErrorCase{R"([])", "missing field `type` at line 1 column 2"},
        ErrorCase{R"([5])",
                  "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        ErrorCase{R"("ping")", "invalid type: string \"ping\", expected internally tagged enum "
                               "ProtocolCommand at line 1 column 6"},
        ErrorCase{R"(42)", "invalid type: integer `42`, expected internally tagged enum "
                           "ProtocolCommand at line 1 column 2"},
        ErrorCase{R"(null)", "invalid type: null, expected internally tagged enum ProtocolCommand "
                             "at line 1 column 4"},
        ErrorCase{R"(true)", "invalid type: boolean `true`, expected internally tagged enum "
                             "ProtocolCommand at line 1 column 4"},
        ErrorCase{R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
        ErrorCase{R"({"type":"ping"}{"type":"ping"})", "trailing characters at line 1 column 16"},
        ErrorCase{R"(hello)", "expected value at line 1 column 1"},
        ErrorCase{R"()", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
        // A syntax error anywhere comes before any complaint about the members.
        ErrorCase{R"({"type":"message","msg_id":1,"content":x})",
                  "expected value at line 1 column 40"},
        ErrorCase{R"({"type":"stop","junk":[1,}])", "expected value at line 1 column 26"}));

// Fixes the order of two errors in one line. The x at column 20 would give trailing characters,
// but the object before it already lacks msg_id, and that is reported. The ping case above has the
// same kind of tail and no required members, so there the tail is what fails.
TEST(ParseProtocolCommand, MissingMemberIsReportedBeforeTrailingCharacters) {
    // The command is filled as soon as its value ends; what follows is looked at afterwards.
    auto got = parse_protocol_command(R"({"type":"message"} x)");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "missing field `msg_id`");
}

// Checks both sides of the limit with nested empty arrays in modifications. That member takes
// free-form JSON, so depth alone decides the result.
TEST(ParseProtocolCommand, NestingIsLimitedTo127Levels) {
    // Builds a line exactly the given number of levels deep. For 127 the value has 126 opening and
    // 126 closing brackets, and the enclosing object makes 127. The argument must be at least 2: 1
    // leaves the member without a value, and 0 would turn -1 into a huge unsigned size.
    auto nested = [](int levels) {
        // The command's own object is the first level; the member value adds the others.
        std::string value(static_cast<std::size_t>(levels - 1), '[');
        value += std::string(static_cast<std::size_t>(levels - 1), ']');
        // The required resume_token and approved are present so that a missing field cannot be
        // mistaken for the depth check.
        return R"({"type":"approval_resume","resume_token":"t","approved":true,"modifications":)" +
               value + "}";
    };
    auto accepted = parse_protocol_command(nested(127));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();

    auto refused = parse_protocol_command(nested(128));
    ASSERT_FALSE(refused.has_value());
    // Only the start of the message is compared, which leaves open the column at which the parser
    // gives up.
    const std::string prefix = "recursion limit exceeded at line 1 column ";
    // With position 0, substr returns what there is when the text is shorter than the prefix, so a
    // short message fails the comparison instead of throwing.
    EXPECT_EQ(refused.error().display().substr(0, prefix.size()), prefix);
}

// Covers both directions between modes and names, which are not one to one. Five names (force,
// yolo and three beginning with dangerously) read as Force, but Force is written as force. An
// alias that is read and written again therefore comes out under the canonical name.
TEST(ApprovalModeNames, CanonicalNamesAndAliases) {
    EXPECT_EQ(approval_mode_name(ApprovalMode::Default), "default");
    EXPECT_EQ(approval_mode_name(ApprovalMode::AutoEdit), "auto_edit");
    EXPECT_EQ(approval_mode_name(ApprovalMode::Force), "force");
    struct Case {
        std::string name;
        // nullopt marks a name that must be refused, not mapped to Default.
        std::optional<ApprovalMode> mode;
    };
    // Matching is exact: a capital letter in Force or a hyphen in auto-edit is enough for a
    // refusal. The hyphens in dangerously-skip-permissions pass only because that spelling is a
    // name of its own.
    const Case cases[] = {
        {"default", ApprovalMode::Default},
        {"auto_edit", ApprovalMode::AutoEdit},
        {"force", ApprovalMode::Force},
        {"yolo", ApprovalMode::Force},
        {"dangerously-skip-permissions", ApprovalMode::Force},
        {"dangerously_skip_permissions", ApprovalMode::Force},
        {"dangerously_skip_sandbox_and_permissions", ApprovalMode::Force},
        {"Force", std::nullopt},
        {"auto-edit", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT lets the remaining names run after a mismatch, and the streamed name tells which one
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(parse_approval_mode(c.name), c.mode) << c.name;
}

} // namespace protocol_commands_test
} // namespace
} // namespace qorva_protocol
