// The record framework over records shaped like the host protocol's commands; the
// conversation-shaped records are in record_test.cpp.

#include <qorva_json/json.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Records shaped like the host protocol's commands: tagged kinds, unit kinds, an enum with
// aliases and a string-or-map enum with a struct variant.
namespace cmd {

using qorva_json::Enum;
using qorva_json::Record;
using qorva_json::Tagged;

enum class Mode { Default, AutoEdit, Force };

// The argument carries no data, just the type, and it brings namespace cmd into argument-dependent
// lookup. Names are matched with their case, so "Force" is refused.
inline const Enum<Mode>& json_schema(std::type_identity<Mode>) {
    // Built on the first call and kept, so the returned reference stays valid. The order of the
    // entries is the order in which the unknown variant error lists them. Three aliases stand
    // before "force", yet Mode::Force is written as "force": the name given with value is the one
    // used for output.
    static const auto e = Enum<Mode>("ApprovalMode")
                              .value(Mode::Default, "default")
                              .value(Mode::AutoEdit, "auto_edit")
                              .alias(Mode::Force, "dangerously-skip-permissions")
                              .alias(Mode::Force, "dangerously_skip_permissions")
                              .alias(Mode::Force, "dangerously_skip_sandbox_and_permissions")
                              .value(Mode::Force, "force")
                              .alias(Mode::Force, "yolo");
    return e;
}

// Has no members, so two of them are equal at all times. The comparison is still needed, as
// comparing a Scope compares the alternative it holds.
struct Once {
    bool operator==(const Once&) const = default;
};
struct Always {
    bool operator==(const Always&) const = default;
};
// The one scope with content. Its record name shows up in messages, as in "expected struct variant
// ApprovalScope::AlwaysPrefix with 1 element".
struct AlwaysPrefix {
    std::string prefix;
    bool operator==(const AlwaysPrefix&) const = default;
    static const Record<AlwaysPrefix>& record() {
        static const auto r = Record<AlwaysPrefix>("ApprovalScope::AlwaysPrefix").required("prefix", &AlwaysPrefix::prefix);
        return r;
    }
};
using Scope = std::variant<Once, Always, AlwaysPrefix>;

// Mixes two shapes. A unit kind may be a bare string, {"once":null} or {"always":{}}, while
// always_prefix needs its content as {"always_prefix":{"prefix":"git "}} or
// {"always_prefix":["ls"]}. The bare string "always_prefix" is an error.
inline const Enum<Scope>& json_schema(std::type_identity<Scope>) {
    static const auto e = Enum<Scope>("ApprovalScope")
                              .value(Once{}, "once")
                              .value(Always{}, "always")
                              .struct_variant<AlwaysPrefix>("always_prefix");
    return e;
}

// The order of the entries in record() is also the order of the members in the array form:
// ["message","1","hi"] fills msg_id and then content.
struct Message {
    std::string msg_id;
    std::string content;
    // May be left out and is then empty, but an explicit null is refused, because a defaulted
    // member still has to be a sequence when it is there.
    std::vector<std::string> files;
    bool operator==(const Message&) const = default;
    static const Record<Message>& record() {
        static const auto r = Record<Message>("ProtocolCommand::Message")
                                  .required("msg_id", &Message::msg_id)
                                  .required("content", &Message::content)
                                  .defaulted("files", &Message::files);
        return r;
    }
};
// With no members declared, whatever else the object holds is skipped: a stop command with a
// msg_id still reads as Stop.
struct Stop {
    bool operator==(const Stop&) const = default;
    static const Record<Stop>& record() {
        static const auto r = Record<Stop>("ProtocolCommand::Stop");
        return r;
    }
};
struct ToolApprove {
    std::string call_id;
    // The initializer is what a command without a scope ends up with, so
    // {"type":"tool_approve","call_id":"c"} approves once.
    Scope scope = Once{};
    // A missing answer and a null one both read as nullopt, and nullopt is left out when the
    // command is written.
    std::optional<std::string> answer;
    bool operator==(const ToolApprove&) const = default;
    static const Record<ToolApprove>& record() {
        static const auto r = Record<ToolApprove>("ProtocolCommand::ToolApprove")
                                  .required("call_id", &ToolApprove::call_id)
                                  .defaulted("scope", &ToolApprove::scope)
                                  .optional("answer", &ToolApprove::answer);
        return r;
    }
};
// A missing reason reads as the empty string, so the two cannot be told apart afterwards. A null
// reason is an error, unlike a null answer in ToolApprove.
struct ToolDeny {
    std::string call_id;
    std::string reason;
    bool operator==(const ToolDeny&) const = default;
    static const Record<ToolDeny>& record() {
        static const auto r = Record<ToolDeny>("ProtocolCommand::ToolDeny")
                                  .required("call_id", &ToolDeny::call_id)
                                  .defaulted("reason", &ToolDeny::reason);
        return r;
    }
};
struct SetMode {
    // This initial value serves objects built in C++. It is no fallback for reading, since
    // record() declares the mode as required.
    Mode mode = Mode::Default;
    bool operator==(const SetMode&) const = default;
    static const Record<SetMode>& record() {
        static const auto r = Record<SetMode>("ProtocolCommand::SetMode").required("mode", &SetMode::mode);
        return r;
    }
};
// With both members optional, a command holding nothing but its tag is valid, and it is written
// back the same way.
struct SetConfig {
    std::optional<std::string> model;
    // The type sets the accepted range: 4294967295 is read, while 4294967296 and -1 are invalid
    // values. 1.5 and 1e3 are refused as floating point, although 1e3 is a whole number.
    std::optional<std::uint32_t> thinking_budget;
    bool operator==(const SetConfig&) const = default;
    static const Record<SetConfig>& record() {
        static const auto r = Record<SetConfig>("ProtocolCommand::SetConfig")
                                  .optional("model", &SetConfig::model)
                                  .optional("thinking_budget", &SetConfig::thinking_budget);
        return r;
    }
};
struct AddMcpServer {
    std::string name;
    std::string transport;
    // Optional around the vector keeps "not given" apart from an empty list, which the defaulted
    // files of Message does not do.
    std::optional<std::vector<std::string>> args;
    // Its keys are free data, so a repeated one is no error and the later value wins:
    // {"A":"1","A":"2"} gives A = 2. A repeated record member such as msg_id is refused.
    std::optional<std::map<std::string, std::string>> env;
    bool operator==(const AddMcpServer&) const = default;
    static const Record<AddMcpServer>& record() {
        static const auto r = Record<AddMcpServer>("ProtocolCommand::AddMcpServer")
                                  .required("name", &AddMcpServer::name)
                                  .required("transport", &AddMcpServer::transport)
                                  .optional("args", &AddMcpServer::args)
                                  .optional("env", &AddMcpServer::env);
        return r;
    }
};
struct ApprovalResume {
    std::string resume_token;
    // Must be present in the input: the record declares it as required, so false is not assumed
    // for a missing one.
    bool approved = false;
    // Takes any JSON as it is, without a schema for its inside. That also makes it the member the
    // nesting test uses to build deep input.
    std::optional<qorva_json::Value> modifications;
    bool operator==(const ApprovalResume&) const = default;
    static const Record<ApprovalResume>& record() {
        static const auto r = Record<ApprovalResume>("ProtocolCommand::ApprovalResume")
                                  .required("resume_token", &ApprovalResume::resume_token)
                                  .required("approved", &ApprovalResume::approved)
                                  .optional("modifications", &ApprovalResume::modifications);
        return r;
    }
};
struct Ping {
    bool operator==(const Ping&) const = default;
    static const Record<Ping>& record() {
        static const auto r = Record<Ping>("ProtocolCommand::Ping");
        return r;
    }
};

using Command = std::variant<Message, Stop, ToolApprove, ToolDeny, SetMode, SetConfig, AddMcpServer, ApprovalResume, Ping>;

// The kind is chosen by the member "type", which is written first but may stand anywhere when an
// object is read. In the array form it has to be the first element.
inline const Tagged<Command>& json_schema(std::type_identity<Command>) {
    // The order of these lines is the order in which the unknown variant error lists the kinds, so
    // moving or adding one changes the text a test below expects.
    static const auto t = Tagged<Command>("ProtocolCommand", "type")
                              .variant<Message>("message")
                              .variant<Stop>("stop")
                              .variant<ToolApprove>("tool_approve")
                              .variant<ToolDeny>("tool_deny")
                              .variant<SetMode>("set_mode")
                              .variant<SetConfig>("set_config")
                              .variant<AddMcpServer>("add_mcp_server")
                              .variant<ApprovalResume>("approval_resume")
                              .variant<Ping>("ping");
    return t;
}

} // namespace cmd

namespace qorva_json {
namespace {
namespace record_commands_test {

using namespace cmd;

// One accepted input and the command it must give. Several lines share an expected value, to show
// that different spellings mean the same.
struct CommandCase {
    std::string line;
    Command expected;
};

class CommandReads : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandReads, GivesTheCommand) {
    auto r = read<Command>(GetParam().line);
    // Must be an ASSERT, since the next line dereferences r. The input is printed with it because
    // the cases are otherwise known just by number.
    ASSERT_TRUE(r.has_value()) << GetParam().line << ": " << r.error().display();
    EXPECT_EQ(*r, GetParam().expected) << GetParam().line;
}

// Covers the spellings that are accepted: members in any order, unknown members skipped, and the
// array form, where the tag comes first and the members follow in record order. In that form
// defaulted and optional members may be missing, so ["tool_approve","c"] gets the scope Once and
// no answer. The modifications are compared as values, so the order of their keys does not matter.
INSTANTIATE_TEST_SUITE_P(
    Tagged, CommandReads,
    testing::Values(
        CommandCase{R"({"content":"hi","type":"message","msg_id":"1"})", Message{"1", "hi", {}}},
        CommandCase{R"({"type":"message","msg_id":"1","content":"hi","files":["a","b"],"x":{"y":[1]}})", Message{"1", "hi", {"a", "b"}}},
        CommandCase{R"({"msg_id":"1","content":"hi","type":"message"})", Message{"1", "hi", {}}},
        CommandCase{R"(  {"type" : "message" , "msg_id" : "1", "content" : "h\u0069"}  )", Message{"1", "hi", {}}},
        CommandCase{R"({"type":"tool_deny","call_id":"c"})", ToolDeny{"c", ""}},
        CommandCase{R"({"type":"tool_approve","call_id":"c"})", ToolApprove{"c", Once{}, std::nullopt}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","answer":null})", ToolApprove{"c", Once{}, std::nullopt}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","scope":"always","answer":"yes"})", ToolApprove{"c", Always{}, "yes"}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":null}})", ToolApprove{"c", Once{}, std::nullopt}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","scope":{"always":{}}})", ToolApprove{"c", Always{}, std::nullopt}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":"git ","x":1}}})", ToolApprove{"c", AlwaysPrefix{"git "}, std::nullopt}},
        CommandCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":["ls"]}})", ToolApprove{"c", AlwaysPrefix{"ls"}, std::nullopt}},
        CommandCase{R"({"type":"stop","msg_id":"x","anything":[1,2]})", Stop{}},
        CommandCase{R"(["ping"])", Ping{}},
        CommandCase{R"(["message","1","hi"])", Message{"1", "hi", {}}},
        CommandCase{R"(["tool_approve","c"])", ToolApprove{"c", Once{}, std::nullopt}},
        CommandCase{R"({"type":"set_config"})", SetConfig{}},
        CommandCase{R"({"type":"set_config","thinking_budget":4294967295,"model":null})", SetConfig{std::nullopt, 4294967295U}},
        CommandCase{R"({"type":"set_mode","mode":"yolo"})", SetMode{Mode::Force}},
        CommandCase{R"({"type":"set_mode","mode":"dangerously-skip-permissions"})", SetMode{Mode::Force}},
        CommandCase{R"({"type":"set_mode","mode":{"auto_edit":null}})", SetMode{Mode::AutoEdit}},
        CommandCase{R"({"type":"add_mcp_server","name":"n","transport":"stdio","env":{"A":"1","A":"2"}})",
                    AddMcpServer{"n", "stdio", std::nullopt, std::map<std::string, std::string>{{"A", "2"}}}},
        CommandCase{R"({"type":"approval_resume","resume_token":"t","approved":true,"modifications":{"b":1,"a":[null]}})",
                    ApprovalResume{"t", true, Value::parse(R"({"a":[null],"b":1})")}}));

// One refused input with its full message. A message without "at line" means the error must carry
// no position.
struct FailCase {
    std::string line;
    std::string display;
};

class CommandFails : public testing::TestWithParam<FailCase> {};

TEST_P(CommandFails, GivesTheExactText) {
    auto r = read<Command>(GetParam().line);
    // Stops the case if the command was read after all, as there would be no error to look at
    // below.
    ASSERT_FALSE(r.has_value()) << GetParam().line;
    EXPECT_EQ(r.error().display(), GetParam().display) << GetParam().line;
}

// Lengths in the array form leave out the tag: ["message","1"] has length 1, and
// ["message","1","hi",[],5] has length 4 where three members exist. A repeated tag is reported at
// the colon behind the second "type", which is column 22 for {"type":"stop","type":"ping"}. It
// also wins over a wrong member before it, because the members are filled in only after the whole
// object has been read.
INSTANTIATE_TEST_SUITE_P(
    Tagged, CommandFails,
    testing::Values(
        // Filling the kind's members: no position.
        FailCase{R"({"type":"message","msg_id":1,"content":"hi"})", "invalid type: integer `1`, expected a string"},
        FailCase{R"({"msg_id":1,"content":"hi","type":"message"})", "invalid type: integer `1`, expected a string"},
        FailCase{R"({"type":"message"})", "missing field `msg_id`"},
        FailCase{R"({"type":"add_mcp_server"})", "missing field `name`"},
        FailCase{R"({"type":"approval_resume","approved":true})", "missing field `resume_token`"},
        FailCase{R"({"type":"message","msg_id":"1","content":"hi","files":null})", "invalid type: null, expected a sequence"},
        FailCase{R"({"type":"message","msg_id":"1","content":"hi","files":[1]})", "invalid type: integer `1`, expected a string"},
        FailCase{R"({"type":"tool_deny","call_id":"c","reason":null})", "invalid type: null, expected a string"},
        FailCase{R"({"type":"message","msg_id":"1","content":"a","msg_id":"2"})", "duplicate field `msg_id`"},
        FailCase{R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        FailCase{R"(["message","1"])", "invalid length 1, expected struct variant ProtocolCommand::Message with 3 elements"},
        FailCase{R"(["message","1","hi",[],5])", "invalid length 4, expected 3 elements in sequence"},
        FailCase{R"(["set_mode"])", "invalid length 0, expected struct variant ProtocolCommand::SetMode with 1 element"},
        FailCase{R"({"type":"set_config","thinking_budget":-1})", "invalid value: integer `-1`, expected u32"},
        FailCase{R"({"type":"set_config","thinking_budget":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        FailCase{R"({"type":"set_config","thinking_budget":1.5})", "invalid type: floating point `1.5`, expected u32"},
        FailCase{R"({"type":"set_config","thinking_budget":1e3})", "invalid type: floating point `1000.0`, expected u32"},
        FailCase{R"({"type":"set_config","thinking_budget":"1"})", "invalid type: string \"1\", expected u32"},
        FailCase{R"({"type":"set_mode","mode":"Force"})",
                 "unknown variant `Force`, expected one of `default`, `auto_edit`, `dangerously-skip-permissions`, "
                 "`dangerously_skip_permissions`, `dangerously_skip_sandbox_and_permissions`, `force`, `yolo`"},
        FailCase{R"({"type":"set_mode","mode":{"force":1}})", "invalid type: integer `1`, expected unit"},
        FailCase{R"({"type":"set_mode","mode":{}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"type":"set_mode","mode":true})", "invalid type: boolean `true`, expected string or map"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":"always_prefix"})", "invalid type: unit variant, expected struct variant"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":null,"always":null}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":null,"once":null}})", "invalid value: map, expected map with a single key"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":"sometimes"})", "unknown variant `sometimes`, expected one of `once`, `always`, `always_prefix`"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"never":null}})", "unknown variant `never`, expected one of `once`, `always`, `always_prefix`"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"once":[]}})", "invalid type: sequence, expected unit"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{}}})", "missing field `prefix`"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":"a","prefix":"b"}}})", "duplicate field `prefix`"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":[]}})", "invalid length 0, expected struct variant ApprovalScope::AlwaysPrefix with 1 element"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":["a","b"]}})", "invalid length 2, expected 1 element in sequence"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":"a"}})", "invalid type: string \"a\", expected struct variant"},
        FailCase{R"({"type":"tool_approve","call_id":"c","scope":5})", "invalid type: integer `5`, expected string or map"},
        FailCase{R"({"type":"approval_resume","resume_token":"t","approved":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        // Reading the text and the tag: positioned.
        FailCase{R"({"type":"stop","type":"ping"})", "duplicate field `type` at line 1 column 22"},
        FailCase{R"({"type":"message","msg_id":"1","type":"stop"})", "duplicate field `type` at line 1 column 38"},
        FailCase{R"({"msg_id":1,"type":"stop","type":"ping"})", "duplicate field `type` at line 1 column 33"},
        FailCase{R"({"type":"Message"})", "unknown variant `Message`, expected one of `message`, `stop`, `tool_approve`, `tool_deny`, `set_mode`, "
                                          "`set_config`, `add_mcp_server`, `approval_resume`, `ping` at line 1 column 17"},
        FailCase{R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        FailCase{R"({"type":[5]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        FailCase{R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        FailCase{R"("hi")", "invalid type: string \"hi\", expected internally tagged enum ProtocolCommand at line 1 column 4"},
        FailCase{R"(null)", "invalid type: null, expected internally tagged enum ProtocolCommand at line 1 column 4"},
        FailCase{R"({})", "missing field `type` at line 1 column 2"},
        FailCase{R"({"msg_id":"1"})", "missing field `type` at line 1 column 14"},
        FailCase{R"([])", "missing field `type` at line 1 column 2"},
        FailCase{R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
        // A syntax error anywhere in the object wins over a member that does not fit.
        FailCase{R"({"type":"message","msg_id":1,"content":"hi")", "EOF while parsing an object at line 1 column 43"},
        FailCase{R"({"type":"message","msg_id":1,"content":"hi",})", "trailing comma at line 1 column 45"},
        FailCase{R"({"type":"message","msg_id":1,"type":"stop"})", "duplicate field `type` at line 1 column 36"},
        FailCase{R"(not json)", "expected ident at line 1 column 2"},
        FailCase{R"(nope)", "expected ident at line 1 column 2"},
        FailCase{R"(?)", "expected value at line 1 column 1"}));

TEST(Tagged, NestingLimitCountsTheCommandItself) {
    // levels counts the command's own braces as one, so just levels - 1 arrays are put inside. It
    // must be at least 1, as the difference is cast to an unsigned size.
    auto nested = [](int levels) {
        return std::string(R"({"type":"approval_resume","resume_token":"t","approved":true,"modifications":)") +
               std::string(static_cast<std::size_t>(levels - 1), '[') + std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
    };
    // 127 levels are the object and 126 arrays within it. This is the limit that parse has for
    // plain values, so reading a command neither adds a level nor hides one.
    EXPECT_TRUE(read<Command>(nested(127)).has_value());
    auto r = read<Command>(nested(128));
    ASSERT_FALSE(r.has_value());
    // message() is the text without the position, which is checked apart from it below. The limit
    // is met while the text is being read, so a position must exist.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    EXPECT_TRUE(r.error().position().has_value());
}

// Takes each command through text and through a Value, there and back. The texts have to be
// exactly what write gives, so no alias, no extra whitespace and no absent optional member can
// appear in them.
TEST(Tagged, WritesTheTagFirstAndReadsItBack) {
    const std::vector<std::pair<Command, std::string>> cases = {
        {Ping{}, R"({"type":"ping"})"},
        {Message{"1", "hi", {"f"}}, R"({"type":"message","msg_id":"1","content":"hi","files":["f"]})"},
        {ToolApprove{"c", AlwaysPrefix{"git "}, std::nullopt}, R"({"type":"tool_approve","call_id":"c","scope":{"always_prefix":{"prefix":"git "}}})"},
        {ToolApprove{"c", Once{}, "a"}, R"({"type":"tool_approve","call_id":"c","scope":"once","answer":"a"})"},
        {SetMode{Mode::Force}, R"({"type":"set_mode","mode":"force"})"},
        {SetConfig{}, R"({"type":"set_config"})"},
    };
    for (const auto& [command, text] : cases) {
        // Compared as text, so the order counts: the tag first, then the members as their record
        // lists them.
        EXPECT_EQ(write(command), text);
        auto back = read<Command>(text);
        // ASSERT ends the whole test here, not just this round of the loop, so cases after a
        // failing one do not run.
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, command);
        auto value = to_value(command);
        // Compared as values this time, where the order of the members plays no part. This ties
        // the two ways of writing together: to_value must hold the same content as the text.
        EXPECT_EQ(value, Value::parse(text));
        // Goes back from the tree without any text, so this way of reading is held to the same
        // result as read.
        auto from = from_value<Command>(value);
        ASSERT_TRUE(from.has_value()) << text;
        EXPECT_EQ(*from, command);
    }
}

// The content is missing and msg_id has the wrong type. The wrong type is what gets reported,
// since it is met while going through the members, before the missing one is noticed.
TEST(Tagged, FromValueReadsMembersInKeyOrder) {
    auto r = from_value<Command>(Value::parse(R"({"type":"message","msg_id":1})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid type: integer `1`, expected a string");
    // A Value has no lines or columns, so an error found in one has no position to give.
    EXPECT_FALSE(r.error().position().has_value());
}

} // namespace record_commands_test
} // namespace
} // namespace qorva_json
