// The slash registry: splitting a line into a command, registration, dispatch.

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <qorva_agent/slash/registry.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <vector>

namespace qorva_agent::slash {
namespace {

// An `expected` of nullopt means that the line isn't a slash command at all, which differs from a
// command with no arguments.
struct SplitCase {
    std::string label;
    std::string line;
    std::optional<SlashInvocation> expected;
};

TEST(SplitCommandWords, Table) {
    const std::vector<SplitCase> cases = {
        {"plain", "/help", SlashInvocation{"help", {}}},
        {"crlf", "/help\r\n", SlashInvocation{"help", {}}},
        {"lf cr lf", "/help\n\r\n", SlashInvocation{"help", {}}},
        {"leading space", " /help", std::nullopt},
        {"lone slash", "/", std::nullopt},
        {"lone slash with newline", "/\n", std::nullopt},
        {"slash space", "/ help", std::nullopt},
        {"slash ideographic space", "/\u3000help", std::nullopt},
        {"slash tab", "/\thelp", std::nullopt},
        {"empty", "", std::nullopt},
        {"only line breaks", "\r\n\n", std::nullopt},
        {"no slash", "help me", std::nullopt},
        {"runs of spaces", "/style   terse  extra", SlashInvocation{"style", {"terse", "extra"}}},
        {"trailing spaces give no empty arg", "/exit   ", SlashInvocation{"exit", {}}},
        {"unicode white space splits", "/a\u00a0b\u2003c\u3000d",
         SlashInvocation{"a", {"b", "c", "d"}}},
        {"quotes and backslashes are plain", "/say \"a b\" c\\ d",
         SlashInvocation{"say", {"\"a", "b\"", "c\\", "d"}}},
        {"case kept", "/Help", SlashInvocation{"Help", {}}},
        {"non-ascii name", "/h\u00e9lp x", SlashInvocation{"h\u00e9lp", {"x"}}},
        {"double slash", "//x", SlashInvocation{"/x", {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_command_words(c.line), c.expected) << c.label;
}

/// A command whose reply names the instance, to see which one a name dispatches to.
class NamedCommand final : public SlashCommand {
public:
    // Takes its strings by value and moves them in; name() returns a view of m_name, so the view
    // is valid only as long as the command lives.
    NamedCommand(std::string name, std::string tag)
        : m_name(std::move(name)), m_tag(std::move(tag)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "test"; }
    // Puts the tag before the arguments, so "second a b" shows both which instance ran and that
    // its arguments arrived in order.
    SlashResult run(const SlashInvocation& invocation) const override {
        std::string text = m_tag;
        for (const auto& arg : invocation.args)
            text += " " + arg;
        return SlashOutcome(SlashReply{text});
    }

private:
    std::string m_name;
    std::string m_tag;
};

// Turns the outcome into one string, so a wrong kind of result shows up in the comparison instead
// of stopping the test on a bad access.
std::string reply_text(const SlashResult& result) {
    if (!result) return "error: " + result.error().display();
    if (const auto* reply = std::get_if<SlashReply>(&*result)) return reply->text;
    return "not a reply";
}

// The count together with the eight lookups rules out any further command. Each command must also
// report the name it is found under.
TEST(SlashRegistry, BuiltinsHoldTheEightCommands) {
    const auto registry = SlashRegistry::with_builtins();
    EXPECT_EQ(registry.size(), 8u);
    for (const std::string name :
         {"help", "agent", "style", "memory", "plugin", "skill", "exit", "clear"}) {
        const auto command = registry.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->name(), name);
    }
}

TEST(SlashRegistry, RegisteringANameAgainReplacesTheHandler) {
    auto registry = SlashRegistry::with_builtins();
    auto first = std::make_shared<NamedCommand>("memory", "first");
    // Watches the first handler without owning it. Moving the shared pointer in below leaves the
    // test with no reference of its own, so the watch can expire only if the registry lets go of
    // the handler.
    std::weak_ptr<NamedCommand> first_watch = first;
    registry.register_command(std::move(first));
    registry.register_command(std::make_shared<NamedCommand>("memory", "second"));
    // "memory" is already a built-in, so both registrations replace an entry and the count stays
    // at 8.
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_TRUE(first_watch.expired()); // the earlier handler is released
    EXPECT_EQ(reply_text(registry.dispatch({"memory", {"a", "b"}})), "second a b");
}

// Lookup is case-sensitive, so "Help" is unknown even though "help" is registered. The error keeps
// the bare name, without the arguments, and display() adds the slash: "help" becomes "unknown
// slash command '/help'".
TEST(SlashRegistry, UnknownNamesAndTheEmptyRegistryAnswerUnknownCommand) {
    const auto builtins = SlashRegistry::with_builtins();
    EXPECT_EQ(builtins.dispatch({"Help", {}}),
              SlashResult(std::unexpected(SlashError::unknown_command("Help"))));
    const SlashRegistry empty;
    const auto result = empty.dispatch({"help", {"x"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SlashError::Kind::UnknownCommand);
    EXPECT_EQ(result.error().text(), "help");
    EXPECT_EQ(result.error().display(), "unknown slash command '/help'");
}

// Exit and clear only return a value that says what is wanted; dispatch has no engine to act on.
// The surplus word "now" doesn't change the exit.
TEST(SlashRegistry, DispatchReturnsTheHandlersResultUnchanged) {
    const auto registry = SlashRegistry::with_builtins();
    EXPECT_EQ(registry.dispatch({"exit", {"now"}}), SlashResult(SlashOutcome(SlashExit{})));
    EXPECT_EQ(registry.dispatch({"clear", {}}),
              SlashResult(SlashOutcome(SlashClearConversation{})));
    EXPECT_EQ(registry.dispatch({"style", {"Terse"}}),
              SlashResult(std::unexpected(SlashError::bad_invocation(
                  "unknown style 'Terse'. Options: terse | playful | focused | match-me"))));
}

TEST(BuildSlashRegistry, WithoutHandlesTheCommandsAnswerTheirFixedTexts) {
    // Null handles don't remove commands: all eight are registered, and those that need a handle
    // answer with a fixed text.
    const auto registry = build_slash_registry(nullptr, nullptr, nullptr);
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(reply_text(registry.dispatch({"skill", {"list"}})),
              "/skill list: full skill inventory needs the runtime SkillRegistry handle; use "
              "`quorvel-core --skills-audit` from the CLI in v0.7.0.");
    EXPECT_EQ(reply_text(registry.dispatch({"memory", {}})),
              "/memory show: not yet routed to qorva_memory in v0.7.0; use `quorvel-core "
              "--memory-show <session-id>` from the CLI.");
}

// Each reply differs from the one given without a handle, which proves that the handle reached its
// command. An empty memory yields a report with zero entries, not the "not yet routed" text.
TEST(BuildSlashRegistry, HandlesReachTheirCommands) {
    auto memory = std::make_shared<qorva_memory::NullMemory>();
    auto plugins = std::make_shared<PluginRegistry>();
    auto skills = std::make_shared<SkillRegistry>();
    const auto registry = build_slash_registry(memory, plugins, skills);
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(reply_text(registry.dispatch({"skill", {}})),
              "/skill list: no skills loaded in this session.");
    // Compares just the first 60 characters, so the rest of the message may change without
    // breaking this test.
    EXPECT_EQ(reply_text(registry.dispatch({"plugin", {}})).substr(0, 60),
              "/plugin list: no on-disk plugin runtime handles loaded in th");
    EXPECT_EQ(reply_text(registry.dispatch({"memory", {"show"}})),
              "Memory partitions (procedural / core / per-partition counts)\n"
              "  Procedural [project]: 0 entries\n"
              "  Core (user_model): 0 entries\n");
}

// Handles are independent of each other: skills may be null while memory and plugins are given.
TEST(BuildSlashRegistry, WithoutSkillsOnlyTheSkillCommandStaysHandleLess) {
    const auto registry = build_slash_registry(std::make_shared<qorva_memory::NullMemory>(),
                                               std::make_shared<PluginRegistry>(), nullptr);
    EXPECT_EQ(reply_text(registry.dispatch({"skill", {"run", "x"}})),
              "/skill run 'x': runtime dispatch wired in 3.C.4 alongside the TUI.");
}

// The host registry has the same eight commands. Only the sub-action differs: "/agent new" is
// refused because it asks its questions on an interactive terminal, while "/agent show" still
// answers.
TEST(BuildHostSlashRegistry, RefusesTheWizardButKeepsTheRest) {
    const auto registry = build_host_slash_registry(nullptr, nullptr, nullptr);
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(registry.dispatch({"agent", {"new"}}),
              SlashResult(std::unexpected(SlashError::bad_invocation(
                  "/agent new needs an interactive terminal; run it from the line prompt "
                  "(--no-tui) instead"))));
    // The first 16 characters are exactly the name line with its line feed: 6 for "name: ", 9 for
    // the name and 1 for the break.
    EXPECT_EQ(reply_text(registry.dispatch({"agent", {"show", "humanizer"}})).substr(0, 16),
              "name: humanizer\n");
}

} // namespace
} // namespace qorva_agent::slash
