// The help, style, exit, clear, plugin and skill commands.

#include <gtest/gtest.h>
#include <memory>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/handles.hpp>
#include <string>
#include <vector>

namespace qorva_agent::slash {
namespace {
namespace commands_test {

// Wraps a text as a successful result, so that table rows can be compared with what run returns.
SlashResult reply(std::string text) {
    return SlashOutcome(SlashReply{std::move(text)});
}
// Builds the error side. A reply with the same words is not equal to it, so the tables also fix
// whether a command answers or refuses.
SlashResult refused(std::string message) {
    return std::unexpected(SlashError::bad_invocation(std::move(message)));
}

// One row of a command table: the label names the row in a failure message, and the expected
// result is compared whole, covering both its kind and its text.
struct Case {
    std::string label;
    SlashInvocation invocation;
    SlashResult expected;
};

// Takes the base class, so one loop serves each command tested by table. All rows run on the same
// object, and a mismatch does not stop the rows after it.
void run_table(const SlashCommand& command, const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(command.run(c.invocation), c.expected) << c.label;
}

const std::string kHelp = "Available slash commands:\n"
                          "  /help              Show this help.\n"
                          "  /agent             List or switch agents.\n"
                          "  /style             Set the response style.\n"
                          "  /memory            Inspect or clear memory.\n"
                          "  /plugin            List / install / remove plugins.\n"
                          "  /skill             List / show / run a skill.\n"
                          "  /clear             Clear the screen.\n"
                          "  /exit              Exit the session.\n"
                          "\n"
                          "Pass `--help` to quorvel-core for full CLI documentation.";

TEST(HelpCommand, AnswersTheFixedTextWhateverTheArgs) {
    // The byte count guards the literal itself: changing the command's text and this copy together
    // still fails until the count is changed too.
    EXPECT_EQ(kHelp.size(), 436u);
    HelpCommand help;
    run_table(help, {{"no args", {"help", {}}, reply(kHelp)},
                     {"extra args", {"help", {"me", "now"}}, reply(kHelp)}});
}

TEST(StyleCommand, OptionsAndRefusals) {
    StyleCommand style;
    // Without an argument the options come back as a reply, not an error. A known option is placed
    // in the sentence as typed and further words are ignored. Matching is case-sensitive, so
    // "Terse" is refused and repeated with its capital.
    run_table(
        style,
        {{"no args",
          {"style", {}},
          reply("style options: terse | playful | focused | match-me\nusage: /style <option>")},
         {"terse", {"style", {"terse"}}, SlashOutcome(SlashSetStyle{"Respond in a terse style."})},
         {"match-me with extra",
          {"style", {"match-me", "x"}},
          SlashOutcome(SlashSetStyle{"Respond in a match-me style."})},
         {"capital",
          {"style", {"Terse"}},
          refused("unknown style 'Terse'. Options: terse | playful | focused | match-me")},
         {"other",
          {"style", {"loud"}},
          refused("unknown style 'loud'. Options: terse | playful | focused | match-me")}});
}

TEST(ExitAndClear, IgnoreTheirArgs) {
    // Both commands give their outcome whatever follows them, so "/clear all" is the same as
    // "/clear".
    EXPECT_EQ(ExitCommand().run({"exit", {"now", "please"}}), SlashOutcome(SlashExit{}));
    EXPECT_EQ(ClearCommand().run({"clear", {"all"}}), SlashOutcome(SlashClearConversation{}));
}

TEST(Descriptions, AreTheOneLineSummaries) {
    // These summaries are separate from the lines in kHelp, which words /style, /agent and /memory
    // differently, so a change to one text does not carry over to the other.
    EXPECT_EQ(HelpCommand().description(), "Show this help.");
    EXPECT_EQ(StyleCommand().description(),
              "Set the response style (terse / playful / focused / match-me).");
    EXPECT_EQ(PluginCommand().description(), "List / install / remove plugins.");
    EXPECT_EQ(SkillCommand().description(), "List / show / run a skill.");
    EXPECT_EQ(ExitCommand().description(), "Exit the session.");
    EXPECT_EQ(ClearCommand().description(), "Clear the screen.");
    EXPECT_EQ(AgentCommand().description(), "List, show, or create an agent.");
    EXPECT_EQ(MemoryCommand().description(), "Inspect or clear memory partitions.");
}

TEST(PluginCommand, WithoutAHandle) {
    // Built without a registry, the command can only point to the CLI. No argument means list,
    // install and remove put the name into the suggested command line, and a missing name is
    // refused with the usage.
    PluginCommand plugin;
    const std::string list =
        "/plugin list: full plugin inventory needs the runtime PluginRegistry handle; use "
        "`quorvel-core plugin list` from the CLI in v0.7.0.";
    EXPECT_EQ(list.size(), 131u);
    run_table(plugin,
              {{"no args", {"plugin", {}}, reply(list)},
               {"list", {"plugin", {"list"}}, reply(list)},
               {"install",
                {"plugin", {"install", "x"}},
                reply("use `quorvel-core plugin install x` from the CLI in v0.7.0")},
               {"remove",
                {"plugin", {"remove", "x"}},
                reply("use `quorvel-core plugin remove x` from the CLI in v0.7.0")},
               {"install without name", {"plugin", {"install"}}, refused("/plugin install <name>")},
               {"remove without name", {"plugin", {"remove"}}, refused("/plugin remove <name>")},
               {"unknown",
                {"plugin", {"zap"}},
                refused("/plugin: unknown sub-action 'zap'. Try: list | install <name> | remove "
                        "<name>")}});
}

TEST(PluginCommand, WithAHandle) {
    const std::string empty_list =
        "/plugin list: no on-disk plugin runtime handles loaded in this session (built-in static "
        "plugins are wired directly into the engine and are not enumerated here).";
    EXPECT_EQ(empty_list.size(), 160u);
    // An empty registry is not the same as none: the command then says that nothing is loaded,
    // where without a handle it sends the user to the CLI.
    PluginCommand none(std::make_shared<PluginRegistry>());
    EXPECT_EQ(none.run({"plugin", {}}), reply(empty_list));

    // Four handles of different kinds, given in the order in which the list has to number them.
    PluginCommand three(std::make_shared<PluginRegistry>(std::vector<PluginRuntimeHandle>{
        WasmPlugin{"hello.wasm"}, McpBridgePlugin{4}, SubprocessPlugin{}, EmptyPlugin{}}));
    // Numbering starts at 0 although the heading gives the count, so four handles run from 0 to 3.
    // The wasm line shows its name, the bridge line its tool count, and the other two a fixed
    // text. Even with a registry, install and remove answer only with the command to run
    // elsewhere, and a word after the name is dropped.
    run_table(
        three,
        {{"list",
          {"plugin", {"list"}},
          reply("Loaded plugin runtime handles (4):\n"
                "  0. [wasm] hello.wasm\n"
                "  1. [mcp-bridge] 4 synthesized tools\n"
                "  2. [subprocess] subprocess plugin\n"
                "  3. [none] (empty)\n")},
         {"install",
          {"plugin", {"install", "foo", "extra"}},
          reply("/plugin install foo: install records live on disk and require a restart "
                "for this session to pick up the new plugin. Run `quorvel-core plugin "
                "install foo` from another terminal, then restart this session.")},
         {"remove",
          {"plugin", {"remove", "foo"}},
          reply("/plugin remove foo: install records live on disk; run `quorvel-core plugin "
                "remove foo` from another terminal. The change takes effect at the next "
                "session start.")},
         {"install without name", {"plugin", {"install"}}, refused("/plugin install <name>")}});
}

TEST(SkillCommand, WithoutAHandle) {
    SkillCommand skill;
    const std::string list =
        "/skill list: full skill inventory needs the runtime SkillRegistry handle; use "
        "`quorvel-core --skills-audit` from the CLI in v0.7.0.";
    EXPECT_EQ(list.size(), 131u);
    // With no catalog there is nothing to look the name up in, so show and run answer for any name
    // and repeat it as typed, leading slash included. Only a missing name or an unknown sub-action
    // is refused.
    run_table(skill,
              {{"no args", {"skill", {}}, reply(list)},
               {"show",
                {"skill", {"show", "/x"}},
                reply("use `quorvel-core --skills-audit` then grep for '/x' in v0.7.0")},
               {"run",
                {"skill", {"run", "x"}},
                reply("/skill run 'x': runtime dispatch wired in 3.C.4 alongside the TUI.")},
               {"show without name", {"skill", {"show"}}, refused("/skill show <name>")},
               {"run without name", {"skill", {"run"}}, refused("/skill run <name> [...args]")},
               {"unknown",
                {"skill", {"list-all"}},
                refused("/skill: unknown sub-action 'list-all'. Try: list | show <name> | run "
                        "<name>")}});
}

// Builds the catalog for the tests below. The order matters, since the list prints the entries as
// they stand here and a lookup takes the first one of a given name.
std::shared_ptr<SkillRegistry> catalog() {
    SkillCatalogEntry review;
    review.name = "review";
    review.display_name = "Code review";
    review.description = "Reviews a diff.";
    review.when_to_use = "before merging";
    // The quote in the second path is there to show that the card escapes it, printing a"b as
    // "a\"b".
    review.paths = {"src/**", "a\"b"};
    review.source = SkillSource::Project;
    review.loaded_from = SkillLoadedFrom::CommandsDeprecated;
    review.file_path = "/p/.quorvel/commands/review.md";
    review.user_invocable = true;

    // Leaves the display name, when_to_use and paths unset, so its card has to omit those three
    // lines instead of printing them empty.
    SkillCatalogEntry secret;
    secret.name = "secret";
    secret.description = "Hidden helper.";
    secret.source = SkillSource::Mcp;
    secret.loaded_from = SkillLoadedFrom::Mcp;
    secret.file_path = "/m/secret";
    secret.hidden_from_model = true;
    secret.user_invocable = false;

    // Leaves both visibility flags at their defaults. The list counts this entry as visible, so an
    // entry is hidden only when marked so.
    SkillCatalogEntry plain;
    plain.name = "plain";
    plain.description = "Plain.";
    plain.source = SkillSource::Bundled;
    plain.loaded_from = SkillLoadedFrom::Bundled;
    plain.file_path = "/b/plain";

    SkillCatalogEntry shadow = review; // a later entry of the same name is never found
    shadow.description = "shadow";
    return std::make_shared<SkillRegistry>(
        std::vector<SkillCatalogEntry>{review, secret, plain, shadow});
}

TEST(SkillCommand, WithACatalog) {
    SkillCommand skill(catalog());
    // The shadow entry is listed and counted, giving 3 visible plus 1 hidden for the 4 in the
    // heading, yet show finds the first "review" with its own description. All leading slashes are
    // removed for the lookup, so "//review" matches and "//" becomes the empty name, while the
    // messages repeat the argument as typed. A name that is not found gives a reply, not a
    // refusal. Running a skill that exists only explains how to have the agent use it.
    run_table(
        skill,
        {{"list",
          {"skill", {"list"}},
          reply("Skills in catalog (4):\n"
                "  - review [src=project]\n"
                "  - secret (hidden) [src=mcp]\n"
                "  - plain [src=bundled]\n"
                "  - review [src=project]\n"
                "\nSummary: 3 visible to the model, 1 hidden.\n")},
         {"show with a leading slash",
          {"skill", {"show", "//review"}},
          reply("Skill: review\n"
                "  display_name: Code review\n"
                "  description: Reviews a diff.\n"
                "  when_to_use: before merging\n"
                "  paths: [\"src/**\", \"a\\\"b\"]\n"
                "  source: Project\n"
                "  loaded_from: CommandsDeprecated\n"
                "  file_path: /p/.quorvel/commands/review.md\n"
                "  visibility: visible to model\n"
                "  user_invocable: true\n")},
         {"show a hidden one",
          {"skill", {"show", "secret"}},
          reply("Skill: secret\n"
                "  description: Hidden helper.\n"
                "  source: Mcp\n"
                "  loaded_from: Mcp\n"
                "  file_path: /m/secret\n"
                "  visibility: hidden from model\n"
                "  user_invocable: false\n")},
         {"show missing",
          {"skill", {"show", "nope"}},
          reply("/skill show 'nope': not found in catalog. Run `/skill list` to see available "
                "skills.")},
         {"run existing with args",
          {"skill", {"run", "/plain", "a", "b"}},
          reply("/skill run '/plain': skill exists in the catalog. Skill dispatch flows through "
                "the agent's SkillTool — ask the agent to use the skill (e.g. \"use the /plain "
                "skill\") so the request goes through the approval + telemetry pipeline.")},
         {"run missing",
          {"skill", {"run", "nope"}},
          reply("/skill run 'nope': no skill named 'nope' in the catalog. Run `/skill list` to "
                "see available skills.")},
         {"only slashes looks up the empty name",
          {"skill", {"show", "//"}},
          reply("/skill show '//': not found in catalog. Run `/skill list` to see available "
                "skills.")}});
}

TEST(SkillCommand, AnEmptyCatalog) {
    // As with plugins, an empty catalog has its own message, distinct from the CLI hint given when
    // there is no handle.
    SkillCommand skill(std::make_shared<SkillRegistry>());
    EXPECT_EQ(skill.run({"skill", {}}), reply("/skill list: no skills loaded in this session."));
}

} // namespace commands_test
} // namespace
} // namespace qorva_agent::slash
