// Agent definitions and the built-in pack: the manifest reader's edges, the name rule, listing,
// creating with inheritance and deleting in temporary directories.

#include <qorva_agents_pack/definitions.hpp>
#include <qorva_agents_pack/manifests.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace qorva_agents_pack;
namespace fs = std::filesystem;

// Checks the agent definitions from four sides: the built-in pack, resolving an agent option,
// parsing one manifest, and user agents kept as `.toml` files in a directory. Tests that need
// files write them into a `TempDir` of their own, so no state passes from one test to another.
// Within a test the order matters, because later steps list, overwrite or delete what earlier ones
// wrote. `ASSERT_*` guards a result before it is dereferenced or indexed, while `EXPECT_*` lets
// the remaining checks run. This helper returns a file's whole text for exact comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BuiltinPack, ThirteenPersonasInPackOrder) {
    const auto names = builtin_agent_names();
    EXPECT_EQ(names, (std::vector<std::string>{"architect", "debugger", "security-auditor", "refactor-buddy",
                                               "qa-engineer", "deep-researcher", "fact-checker", "copywriter",
                                               "technical-writer", "humanizer", "incident-commander",
                                               "deploy-pilot", "brand-strategist"}));
    const auto agents = builtin_agents();
    ASSERT_EQ(agents.size(), 13U);
    // Entry i is the turn limit of `names[i]`, so a persona added, removed or moved in the pack
    // needs the same change here. The size assertion above keeps the loop from reading past the
    // end of this array.
    const std::uint32_t turns[] = {12, 16, 10, 12, 10, 14, 8, 8, 10, 6, 14, 12, 10};
    for (std::size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i].name, names[i]);
        EXPECT_EQ(agents[i].model, std::nullopt);
        EXPECT_FALSE(agents[i].allowed_tools.empty());
        EXPECT_EQ(agents[i].max_turns, turns[i]) << names[i];
        EXPECT_NE(agents[i].system_prompt.find("Done means:"), std::string::npos) << names[i];
    }
    EXPECT_TRUE(agents[0].system_prompt.starts_with("You are an architecture agent.\n"));
    EXPECT_EQ(agents[0].description, "System design + architecture decisions. Trades off complexity for clarity.");
    EXPECT_EQ(agents[0].allowed_tools, (std::vector<std::string>{"Read", "Grep", "Glob", "WebFetch", "WebSearch"}));
    EXPECT_EQ(find_builtin_agent("architect"), agents[0]);
    // Lookup is exact: a different case, a leading space or an empty name finds nothing and is not
    // normalised.
    for (const char* miss : {"Architect", " architect", ""}) EXPECT_EQ(find_builtin_agent(miss), std::nullopt);
}

TEST(BuiltinPack, AgentOptionAndListing) {
    // The result has two layers. No option given is a success holding an empty optional, while an
    // unknown name is an error.
    EXPECT_EQ(resolve_builtin_agent_option(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(resolve_builtin_agent_option("debugger").value()->max_turns, 16U);
    EXPECT_EQ(resolve_builtin_agent_option("my-own").error(),
              "unknown built-in agent 'my-own'. Run --list-agents for the full list.");
    const std::string listing = list_agents_text();
    // Descriptions start at column 26: "architect" is 9 characters plus 17 spaces,
    // "brand-strategist" 16 plus 10.
    EXPECT_TRUE(listing.starts_with("architect                 System design + architecture decisions."));
    // The newlines on both sides pin this as a complete line, with nothing after the description.
    EXPECT_NE(listing.find("\nbrand-strategist          Brand voice + positioning. Differentiates without lying.\n"),
              std::string::npos);
}

TEST(BuiltinPack, AgentOptionTakesUserAgentsAfterBuiltins) {
    qorva_testkit::TempDir dir("qorva-agents-find");
    const auto agents = dir.path() / "agents";
    dir.write("agents/vx-helper.toml",
              "name = \"vx-helper\"\ndescription = \"Mine.\"\nsystem_prompt = \"You are vx.\"\n"
              "allowed_tools = [\"Read\"]\nmax_turns = 3\n");
    // A hand-written file that shadows a built-in: the built-in wins.
    dir.write("agents/debugger.toml", "name = \"debugger\"\ndescription = \"x\"\nsystem_prompt = \"shadow\"\n");
    // This malformed file stays in the directory for all the lookups below, so resolving another
    // name must not fail because of it.
    dir.write("agents/broken.toml", "name = [\n");

    auto user = resolve_agent_option("vx-helper", agents);
    ASSERT_TRUE(user && *user) << user.error();
    EXPECT_EQ((*user)->origin, AgentOrigin::User);
    EXPECT_EQ((*user)->definition.system_prompt, "You are vx.");
    EXPECT_EQ((*user)->definition.allowed_tools, (std::vector<std::string>{"Read"}));
    EXPECT_EQ((*user)->definition.max_turns, 3U);

    auto builtin = resolve_agent_option("debugger", agents);
    ASSERT_TRUE(builtin && *builtin);
    EXPECT_EQ((*builtin)->origin, AgentOrigin::Builtin);
    // The shadowing file has the prompt "shadow", so equality with the pack's definition shows
    // that nothing was merged from it.
    EXPECT_EQ((*builtin)->definition, find_builtin_agent("debugger"));

    EXPECT_EQ(resolve_agent_option(std::nullopt, agents).value(), std::nullopt);
    // The last name, joined to the directory as a path, would lead back to the existing
    // `vx-helper.toml`; it must still be unknown.
    for (const char* unknown : {"nobody", "Vx-Helper", "../agents/vx-helper"}) {
        EXPECT_EQ(resolve_agent_option(unknown, agents).error(),
                  "unknown built-in agent '" + std::string(unknown) + "'. Run --list-agents for the full list.");
    }
    // The name that resolved above is unknown once no user directory is given.
    EXPECT_EQ(resolve_agent_option("vx-helper", std::nullopt).error(),
              "unknown built-in agent 'vx-helper'. Run --list-agents for the full list.");
    // A file that exists but does not parse is reported as such, not as an unknown agent.
    const auto broken = resolve_agent_option("broken", agents);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("agent 'broken': failed to parse manifest: ")) << broken.error();
}

TEST(AgentNames, TheKebabRule) {
    // Doubled hyphens inside a name and a leading digit are allowed.
    for (const char* good : {"a", "my-agent", "a--b", "9lives", "x1"}) EXPECT_TRUE(validate_agent_name(good)) << good;
    // Hyphens may not stand at either end, and upper case, underscores, dots, spaces and non-ASCII
    // letters are refused.
    for (const char* bad : {"", "Agent", "my_agent", "my.agent", "-a", "a-", "é", "a b"}) {
        auto refused = validate_agent_name(bad);
        ASSERT_FALSE(refused) << bad;
        // The name is echoed without quotes, so the empty one gives "(got )".
        EXPECT_EQ(refused.error().display(),
                  std::string("agent name must be a non-empty kebab-case slug (got ") + bad + ")");
    }
}

TEST(ParseAgentManifest, ExtraKeysPassRequiredAndRangesHold) {
    const std::string base = "name = \"x\"\ndescription = \"d\"\nsystem_prompt = \"p\"\n";
    auto extra = parse_agent_manifest(base + "colour = \"blue\"\n");
    ASSERT_TRUE(extra) << extra.error();
    // The unknown key leaves no trace. Omitted optional keys become an empty tool list and
    // `std::nullopt`, which keeps "no limit given" distinct from a limit of 0.
    EXPECT_EQ(*extra, (AgentDefinition{"x", "d", std::nullopt, "p", {}, std::nullopt}));
    struct Case {
        std::string text;
        std::string fragment;
    };
    // Only a fragment of each message is compared. 4294967296 is 2^32, one more than a u32 holds,
    // and the last case repeats the `name` already in `base`.
    for (const Case& c : {Case{"name = \"x\"\ndescription = \"d\"\n", "missing field `system_prompt`"},
                          Case{base + "max_turns = -1\n", "expected u32"},
                          Case{base + "max_turns = 4294967296\n", "expected u32"},
                          Case{base + "allowed_tools = \"Read\"\n", "expected a sequence"},
                          Case{base + "name = \"y\"\n", "cannot redefine"}}) {
        auto refused = parse_agent_manifest(c.text);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_NE(refused.error().find(c.fragment), std::string::npos) << refused.error();
    }
    // 2^32 - 1 is the largest accepted value, the other side of the limit refused above.
    EXPECT_EQ(parse_agent_manifest(base + "max_turns = 4294967295\n")->max_turns, 4294967295U);
}

TEST(UserAgents, ListingSkipsOtherFilesAndSortsByName) {
    qorva_testkit::TempDir dir;
    // A directory that does not exist counts as having no agents and is not an error.
    EXPECT_TRUE(list_user_agents(dir.path() / "absent")->empty());
    std::ofstream(dir.path() / "notes.txt") << "x";
    // To std::filesystem a name that is only ".toml" has no extension. Its content is no valid
    // manifest, so reading it would make the listing fail.
    std::ofstream(dir.path() / ".toml") << "x";
    std::ofstream(dir.path() / "README") << "x";
    EXPECT_TRUE(list_user_agents(dir.path())->empty());
    std::ofstream(dir.path() / "b.toml") << "name = \"zed\"\ndescription = \"1\"\nsystem_prompt = \"p\"\n";
    std::ofstream(dir.path() / "a.toml") << "name = \"alpha\"\ndescription = \"2\"\nsystem_prompt = \"p\"\n";
    // Two files may carry the same manifest name; both are listed, which gives three entries.
    std::ofstream(dir.path() / "c.toml") << "name = \"zed\"\ndescription = \"3\"\nsystem_prompt = \"p\"\n";
    auto listed = list_user_agents(dir.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_EQ((*listed)[0].name, "alpha");
    EXPECT_EQ((*listed)[1].name, "zed");
    // One malformed manifest fails the whole listing, unlike resolving a single agent by name.
    std::ofstream(dir.path() / "broken.toml") << "name = ";
    auto failed = list_user_agents(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AgentPackError::Kind::Parse);
}

TEST(UserAgents, CreateWithInheritanceShowAndDelete) {
    qorva_testkit::TempDir dir;
    auto path = render_agent_manifest(dir.path(), {.name = "my-arch", .inherit_from = "architect",
                                                   .tools = {"Bash", "Read", "Bash"}});
    ASSERT_TRUE(path) << path.error().display();
    const auto loaded = load_user_agent(dir.path(), "my-arch");
    ASSERT_TRUE(loaded);
    const auto parent = *find_builtin_agent("architect");
    EXPECT_EQ(loaded->description, parent.description);
    EXPECT_EQ(loaded->system_prompt, parent.system_prompt);
    EXPECT_EQ(loaded->max_turns, 12U);
    // Of the requested Bash, Read, Bash, the parent already has Read and the second Bash is a
    // repeat, so one Bash is added after the parent's five tools.
    auto tools = parent.allowed_tools;
    tools.push_back("Bash");
    EXPECT_EQ(loaded->allowed_tools, tools);

    EXPECT_EQ(render_agent_manifest(dir.path(), {.name = "x", .inherit_from = "Architect"}).error().display(),
              "inherited agent Architect is not a built-in (run --list-agents)");
    ASSERT_TRUE(render_agent_manifest(dir.path(), {.name = "plain"}));
    // With only a name given, description and prompt get default texts, the empty tool list is
    // still written, and no model or turn limit appears.
    EXPECT_EQ(read_file(dir.path() / "plain.toml"),
              "name = \"plain\"\ndescription = \"User-defined agent: plain\"\nsystem_prompt = \"You are an "
              "assistant. Be terse and direct. No filler.\"\nallowed_tools = []\n");
    // Rendering an existing name again succeeds and replaces the file.
    ASSERT_TRUE(render_agent_manifest(dir.path(), {.name = "plain", .description = "second"}));
    EXPECT_EQ(load_user_agent(dir.path(), "plain")->description, "second");

    EXPECT_EQ(delete_user_agent(dir.path(), "plain").value(), true);
    // Deleting an agent that is already gone is a success with the value false, not an error.
    EXPECT_EQ(delete_user_agent(dir.path(), "plain").value(), false);
    // A missing file gives `Read`, so callers can tell it from a malformed one, which gives
    // `Parse`.
    EXPECT_EQ(load_user_agent(dir.path(), "plain").error().kind(), AgentPackError::Kind::Read);
}

} // namespace
