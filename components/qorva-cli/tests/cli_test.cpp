/*
 * Pins down how a command line and its environment turn into a Cli value or a CliExit. Most tests
 * go through the local parse helper, which supplies the program path and, unless told otherwise,
 * an empty environment, so results do not depend on the machine. Successful parses are compared
 * field by field or as whole values, while usage errors, help and version all arrive through the
 * error side of the result. The last tests call the smaller helpers directly: subcommand names,
 * the quick one-shot test and the reduce modes.
 */
#include <qorva_cli/cli.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_cli {
namespace {

// Parses words as if typed after the program name. The default environment is empty, so a MODEL or
// API_KEY set in the shell running the tests cannot change an outcome.
std::expected<Cli, CliExit> parse(std::vector<std::string> words,
                                  const qorva_base::Environment& env = qorva_base::MapEnvironment{}) {
    // parse_cli expects the program path as its first word, as in argv. The vector is taken by
    // value, so the caller's words stay as they were.
    words.insert(words.begin(), "/usr/local/bin/quorvel-core");
    return parse_cli(words, env);
}

/// The first line of a usage error ("error: ...").
std::string first_error_line(const std::expected<Cli, CliExit>& result) {
    // Calling error() on a result that holds a value is undefined, so a successful parse gives a
    // marker that matches no expected error line and reads clearly in the failure output.
    if (result) return "<parsed>";
    const std::string& text = result.error().text;
    return text.substr(0, text.find('\n'));
}

TEST(CliParse, NoArgumentsGiveTheDefaults) {
    auto cli = parse({});
    ASSERT_TRUE(cli.has_value());
    // Compares the whole struct, so an option that the parser sets although it was not given fails
    // here.
    EXPECT_EQ(*cli, Cli{});
    EXPECT_EQ(cli->skills_audit_stale_days, 180u);
    EXPECT_EQ(prompt_text(*cli), "");
}

// One command line and what must come of it. Only the presence of a command is recorded, not which
// one it is.
struct PromptCase {
    std::vector<std::string> args;
    std::vector<std::string> prompt;
    std::optional<std::string> model;
    bool has_command = false;
};

// The first bare word decides. A subcommand name selects a command; another word starts the prompt
// and takes everything after it, options included, so "explain --model x" gives three prompt words
// and no model. Options must therefore come before the prompt. A "--" makes the rest prompt text
// even when it begins with "init" or "-x", and names are case-sensitive, so "Models" is a prompt.
TEST(CliParse, PromptWordsSwallowTheRest) {
    const std::vector<PromptCase> cases = {
        {{"fix", "the", "failing", "test"}, {"fix", "the", "failing", "test"}, {}, false},
        {{"explain", "--model", "x"}, {"explain", "--model", "x"}, {}, false},
        {{"--model", "x", "explain"}, {"explain"}, "x", false},
        {{"--model=x", "explain"}, {"explain"}, "x", false},
        {{"init"}, {}, {}, true},
        {{"--", "init"}, {"init"}, {}, false},
        {{"--", "-x", "--y"}, {"-x", "--y"}, {}, false},
        {{"Models"}, {"Models"}, {}, false},
        {{"-m", "opus", "hello", "init"}, {"hello", "init"}, "opus", false},
        // A value that names a subcommand is the option's value, not the subcommand.
        {{"--model", "cron", "hi"}, {"hi"}, "cron", false},
        {{"-m", "models"}, {}, "models", false},
        {{"--model", "acp", "--", "agent"}, {"agent"}, "acp", false},
        {{"--model", "x", "init"}, {}, "x", true},
    };
    for (const auto& c : cases) {
        auto cli = parse(c.args);
        // The streamed message is evaluated only when the assertion fails, which is the only time
        // error() may be read. Its use of front() means that a case needs at least one word.
        ASSERT_TRUE(cli.has_value()) << c.args.front() << ": " << cli.error().text;
        EXPECT_EQ(cli->prompt, c.prompt) << c.args.front();
        EXPECT_EQ(cli->model, c.model) << c.args.front();
        EXPECT_EQ(cli->command.has_value(), c.has_command) << c.args.front();
    }
    EXPECT_EQ(prompt_text(*parse({"fix", "the", "failing", "test"})), "fix the failing test");
}

// Holds only the first line of the message; a missing argument is named on a later line, which the
// usage-line test covers.
struct ErrorCase {
    std::vector<std::string> args;
    std::string first_line;
};

// Every usage error has code 2 and goes to standard error. The cases fix which check speaks first:
// --max-tokens reads 4294967296 as a number and then reports the range, while --max-turns rejects
// "-1" as a bad digit. --yolo is another spelling of --force, so giving both counts as a repeat.
// An option-like word is not taken as a value, so "--resume --no-tui" lacks one. Workers 0 and 101
// lie just outside the accepted 1 to 100. The reduce error quotes the value as typed, but its
// reason shows it in lower case.
TEST(CliParse, UsageErrorsExitWithTwoOnStandardError) {
    const std::vector<ErrorCase> cases = {
        {{"--max-tokens=4294967296"},
         "error: invalid value '4294967296' for '--max-tokens <MAX_TOKENS>': 4294967296 is not in "
         "0..=4294967295"},
        {{"--max-tokens=-1"},
         "error: invalid value '-1' for '--max-tokens <MAX_TOKENS>': -1 is not in 0..=4294967295"},
        {{"--max-turns=3.5"},
         "error: invalid value '3.5' for '--max-turns <MAX_TURNS>': invalid digit found in string"},
        {{"--max-turns=-1"},
         "error: invalid value '-1' for '--max-turns <MAX_TURNS>': invalid digit found in string"},
        {{"--force", "--yolo"}, "error: the argument '--force' cannot be used multiple times"},
        {{"--model", "a", "--model", "b"},
         "error: the argument '--model <MODEL>' cannot be used multiple times"},
        {{"--project-dir="},
         "error: a value is required for '--project-dir <PROJECT_DIR>' but none was supplied"},
        {{"-c", "--resume", "abc"},
         "error: the argument '--continue' cannot be used with '--resume <RESUME>'"},
        {{"--continue", "--session-id", "abc"},
         "error: the argument '--continue' cannot be used with '--session-id <SESSION_ID>'"},
        {{"--resume", "--no-tui"},
         "error: a value is required for '--resume <RESUME>' but none was supplied"},
        {{"--session-id"},
         "error: a value is required for '--session-id <SESSION_ID>' but none was supplied"},
        {{"--no-tui=yes"}, "error: unexpected value 'yes' for '--no-tui' found; no more were expected"},
        {{"--skills-audit-stale-days", "30"},
         "error: the following required arguments were not provided:"},
        {{"--skills-audit", "--skills-audit-stale-days=-5"},
         "error: invalid value '-5' for '--skills-audit-stale-days <SKILLS_AUDIT_STALE_DAYS>': "
         "invalid digit found in string"},
        {{"--replay-force-version-skew"}, "error: the following required arguments were not provided:"},
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"help", "me"}, "error: unrecognized subcommand 'me'"},
        {{"swarm"}, "error: the following required arguments were not provided:"},
        {{"swarm", "--workers", "0"},
         "error: invalid value '0' for '--workers <WORKERS>': 0 is not in 1..=100 (the fleet limit)"},
        {{"swarm", "--workers", "101"},
         "error: invalid value '101' for '--workers <WORKERS>': 101 is not in 1..=100 (the fleet limit)"},
        {{"swarm", "--workers", "2", "--reduce", "Majority"},
         "error: invalid value 'Majority' for '--reduce <REDUCE>': unknown reduce mode 'majority' "
         "(expected one of: mesh, fleet, consensus, debate)"},
        {{"init", "extra"}, "error: unexpected argument 'extra' found"},
        {{"models", "lst"}, "error: unrecognized subcommand 'lst'"},
        {{"self-update", "--check-only=yes"},
         "error: unexpected value 'yes' for '--check-only' found; no more were expected"},
        {{"plugin", "--install-root", "/p"},
         "error: 'quorvel-core plugin' requires a subcommand but one was not provided"},
    };
    for (const auto& c : cases) {
        auto cli = parse(c.args);
        // Must stop the test on a successful parse, since the checks below read error().
        ASSERT_FALSE(cli.has_value()) << c.args.front();
        EXPECT_EQ(cli.error().code, 2) << c.args.front();
        EXPECT_EQ(cli.error().stream, CliExit::Stream::Err) << c.args.front();
        EXPECT_EQ(first_error_line(cli), c.first_line) << c.args.front();
    }
}

// Compares the full text, including blank lines and the final newline. A top-level error shows the
// general usage line, while an error inside a subcommand shows that subcommand's full path and
// arguments.
TEST(CliParse, AUsageErrorCarriesTheUsageLineOfItsCommand) {
    auto cli = parse({"--replay-diff", "other.json"});
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().text,
              "error: the following required arguments were not provided:\n"
              "  --replay <TRACE_PATH>\n"
              "\n"
              "Usage: quorvel-core [OPTIONS] [PROMPT]... [COMMAND]\n"
              "\n"
              "For more information, try '--help'.\n");
    auto sub = parse({"cron", "add"});
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error().text,
              "error: the following required arguments were not provided:\n"
              "  <EXPRESSION>\n"
              "\n"
              "Usage: quorvel-core cron add [OPTIONS] <EXPRESSION>\n"
              "\n"
              "For more information, try '--help'.\n");
}

// 4294967295 is the largest accepted token limit, the neighbour of the 4294967296 refused above. A
// leading plus sign is allowed, so "+3" reads as 3, in both the separate and the attached "="
// form.
TEST(CliParse, NumbersAndFlags) {
    auto cli = parse({"--max-tokens", "4294967295", "--max-turns", "+3", "--yolo", "-c"});
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    EXPECT_EQ(cli->max_tokens, 4294967295u);
    EXPECT_EQ(cli->max_turns, 3u);
    EXPECT_TRUE(cli->force);
    EXPECT_TRUE(cli->continue_latest);
    EXPECT_EQ(parse({"--max-tokens=+7"})->max_tokens, 7u);
    EXPECT_TRUE(parse({"--dangerously-skip-permissions"})->force);
}

// --resume and --session-id may be combined, although --continue conflicts with each of them.
TEST(CliParse, SessionAndMaintenanceOptions) {
    auto both = parse({"--resume", "a", "--session-id", "b", "--json-stream", "--no-tui"});
    ASSERT_TRUE(both.has_value()) << both.error().text;
    EXPECT_EQ(both->resume, "a");
    EXPECT_EQ(both->session_id, "b");
    EXPECT_TRUE(both->json_stream);
    EXPECT_TRUE(both->no_tui);

    // The audit uses 180 days when no number is given. Zero is a real value and must not be
    // mistaken for an absent option.
    EXPECT_EQ(parse({"--skills-audit"})->skills_audit_stale_days, 180u);
    EXPECT_EQ(parse({"--skills-audit", "--skills-audit-stale-days", "0"})->skills_audit_stale_days, 0u);
    EXPECT_EQ(parse({"--skills-audit", "--skills-audit-stale-days", "+30"})->skills_audit_stale_days,
              30u);
    // --replay-diff needs --replay, so the pair is tested together; alone it is a usage error.
    auto replay = parse({"--replay", "a.json", "--replay-diff", "b.json"});
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(replay->replay, std::filesystem::path("a.json"));
    EXPECT_EQ(replay->replay_diff, std::filesystem::path("b.json"));
    auto skills = parse({"--skills-promote", "p", "--skills-archive", "q"});
    ASSERT_TRUE(skills.has_value());
    EXPECT_EQ(skills->skills_promote, "p");
    EXPECT_EQ(skills->skills_archive, "q");
}

// A variable fills an option only when the command line leaves it out.
TEST(CliParse, EnvironmentFallbacksLoseToTheCommandLine) {
    qorva_base::MapEnvironment env{{"PROVIDER", "anthropic"}, {"MODEL", "m1"}, {"API_KEY", "k"}};
    auto from_env = parse({}, env);
    ASSERT_TRUE(from_env.has_value());
    EXPECT_EQ(from_env->provider, "anthropic");
    EXPECT_EQ(from_env->model, "m1");
    EXPECT_EQ(from_env->api_key, "k");
    auto cli = parse({"-p", "openai"}, env);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->provider, "openai");
    // The value "openai" must be consumed by -p and not left over as a prompt word.
    EXPECT_TRUE(cli->prompt.empty());
}

// A key or an endpoint from the variables is named as the variable it came from.
TEST(CliParse, AKeyAndAnEndpointRememberWhetherTheyCameFromTheirVariables) {
    using qorva_config::OverrideOrigin;
    qorva_base::MapEnvironment env{{"API_KEY", "k"}, {"BASE_URL", "http://127.0.0.1:9"}};
    auto from_env = parse({}, env);
    ASSERT_TRUE(from_env.has_value());
    EXPECT_EQ(from_env->api_key_origin, OverrideOrigin::Variable);
    EXPECT_EQ(from_env->base_url_origin, OverrideOrigin::Variable);
    // With both sources present the option wins, and the origin has to change along with the
    // value; otherwise a message would blame the variable for a key given as an option.
    auto given = parse({"--api-key", "k2", "--base-url", "http://127.0.0.1:8"}, env);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->api_key, "k2");
    EXPECT_EQ(given->api_key_origin, OverrideOrigin::Option);
    EXPECT_EQ(given->base_url_origin, OverrideOrigin::Option);
    // Option is also the origin when nothing was given, so it does not prove that a key or
    // endpoint exists; look at the value itself for that.
    auto none = parse({}, qorva_base::MapEnvironment{});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->api_key_origin, OverrideOrigin::Option);
}

// `acp serve` takes the provider, model and endpoint every front end takes: its own flags
// first, then the top-level ones and their variables.
TEST(CliParse, AcpServeTakesTheTopLevelProviderModelAndEndpoint) {
    struct Case {
        std::vector<std::string> words;
        qorva_base::MapEnvironment env;
        std::optional<std::string> provider, model, base_url;
    };
    // Each field is resolved on its own. In the fourth case the provider comes from the serve flag
    // while the model still comes from its variable. In the last, "own", "top" and "env" compete
    // for the model, and the flag after serve wins.
    const std::vector<Case> cases{
        {{"acp", "serve"}, {}, {}, {}, {}},
        {{"acp", "serve"}, {{"PROVIDER", "openai"}, {"MODEL", "gpt-4o-x"}, {"BASE_URL", "http://h:1"}},
         "openai", "gpt-4o-x", "http://h:1"},
        {{"--provider", "openai", "--model", "gpt-4o-x", "acp", "serve"}, {}, "openai", "gpt-4o-x", {}},
        {{"acp", "serve", "--provider", "anthropic"}, {{"PROVIDER", "openai"}, {"MODEL", "gpt-4o-x"}},
         "anthropic", "gpt-4o-x", {}},
        {{"--model", "top", "acp", "serve", "--model", "own"}, {{"MODEL", "env"}}, {}, "own", {}},
    };
    for (const auto& c : cases) {
        auto cli = parse(c.words, c.env);
        ASSERT_TRUE(cli.has_value()) << cli.error().text;
        ASSERT_TRUE(cli->command.has_value());
        // The command is a variant inside a variant: the top-level command holds AcpArgs, which
        // holds AcpServe. get_if returns null on another alternative instead of throwing, so the
        // assertions report a wrong command.
        const auto* acp = std::get_if<AcpArgs>(&*cli->command);
        ASSERT_NE(acp, nullptr);
        const auto* serve = std::get_if<AcpServe>(acp);
        ASSERT_NE(serve, nullptr);
        EXPECT_EQ(serve->provider, c.provider) << fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_EQ(serve->model, c.model) << fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_EQ(serve->base_url, c.base_url) << fmt::format("{}", fmt::join(c.words, " "));
    }
}

// Help and version stop the parse, so they come back as a CliExit although they succeed. A caller
// must look at the code and stream and not treat every missing value as a failure.
TEST(CliParse, HelpAndVersionExitWithZeroOnStandardOutput) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}}) {
        auto cli = parse(args);
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error(), (CliExit{0, CliExit::Stream::Out, "quorvel-core 0.10.0\n"}));
    }
    auto help = parse({"--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().code, 0);
    EXPECT_EQ(help.error().stream, CliExit::Stream::Out);
    // The three ways to ask for help must give identical text, and below, "help" followed by a
    // command path must equal that command's own --help.
    EXPECT_EQ(help.error().text, parse({"-h"}).error().text);
    EXPECT_EQ(help.error().text, parse({"help"}).error().text);
    EXPECT_EQ(parse({"help", "models", "list"}).error().text,
              parse({"models", "list", "--help"}).error().text);

    // A command that needs a sub-subcommand shows its help as a usage error.
    auto models = parse({"models"});
    // The text is the same as for --help, but because the command is incomplete the code is 2 and
    // the stream is standard error.
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().code, 2);
    EXPECT_EQ(models.error().stream, CliExit::Stream::Err);
    EXPECT_EQ(models.error().text, parse({"models", "--help"}).error().text);
}

// Help shows the current value beside a variable's name, as in "PROVIDER=openai", but for API_KEY
// it shows the name alone, so a key never ends up in printed help.
TEST(CliParse, HelpListsEnvironmentVariablesButNeverTheKey) {
    qorva_base::MapEnvironment env{{"PROVIDER", "openai"}, {"API_KEY", "sk-secret"}};
    const std::string help = parse({"--help"}, env).error().text;
    EXPECT_NE(help.find("Provider: a built-in one (anthropic, openai, bedrock, "),
              std::string::npos);
    EXPECT_NE(help.find("or an alias defined in [providers.NAME] [env: PROVIDER=openai]"),
              std::string::npos);
    EXPECT_NE(help.find("keep it out of their sight [env: API_KEY]"), std::string::npos);
    EXPECT_EQ(help.find("sk-secret"), std::string::npos);
    EXPECT_NE(help.find("--force"), std::string::npos);
    // The other spellings of --force work but are not listed. The trailing space makes the search
    // match the spelling only where a space follows it.
    EXPECT_EQ(help.find("--yolo "), std::string::npos);
    EXPECT_EQ(help.find("--dangerously-skip-permissions "), std::string::npos);
}

// Compares the complete nested command, so both the chosen alternative and its fields, defaults
// included, must match.
TEST(CliParse, Subcommands) {
    struct Case {
        std::vector<std::string> args;
        Commands expected;
    };
    // The worker count is required on the command line, so the expected value sets it to 1; the
    // variants below differ from it only in the reduce mode.
    SwarmArgs swarm_defaults;
    swarm_defaults.workers = 1;
    SwarmArgs swarm_debate = swarm_defaults;
    swarm_debate.reduce = ReduceMode::Debate;
    SwarmArgs swarm_consensus = swarm_defaults;
    swarm_consensus.reduce = ReduceMode::Consensus;
    AgentCreate create;
    create.name = "rev";
    create.max_turns = 7;
    create.tool = {"Read", "Bash"};
    create.force = true;
    // Several rows pin less visible rules. "weftlines" parses to the same command as "workflow". A
    // default ModelsCommand equals "models list" without a provider. "cron history" falls back to
    // 20 entries. Reduce modes ignore case and surrounding spaces. A repeated --tool collects its
    // values in order. The value-initialised fields in an expected command stand for options that
    // were not given.
    const std::vector<Case> cases = {
        {{"models", "list"}, ModelsCommand{}},
        {{"models", "list", "--provider", "openai"}, ModelsCommand{ModelsList{"openai"}}},
        {{"weftlines", "list"}, WorkflowCommand{WorkflowList{}}},
        {{"workflow", "list"}, WorkflowCommand{WorkflowList{}}},
        {{"workflow", "run", "ship"}, WorkflowCommand{WorkflowRun{"ship"}}},
        {{"self-update"}, SelfUpdateCommand{false}},
        {{"self-update", "--check-only"}, SelfUpdateCommand{true}},
        {{"project-context"}, ProjectContextCommand{}},
        {{"setup"}, SetupCommand{}},
        {{"init"}, InitArgs{}},
        {{"init", "--force", "--model", "m", "--root", "/r"},
         InitArgs{true, "m", false, std::filesystem::path("/r")}},
        {{"swarm", "--workers", "1"}, swarm_defaults},
        {{"swarm", "--workers", "1", "--reduce", " Debate "}, swarm_debate},
        {{"swarm", "--workers", "1", "--reduce", "CONSENSUS"}, swarm_consensus},
        {{"mcp-serve"}, McpServeArgs{}},
        {{"mcp-serve", "--transport", "sse", "--bind", "[::1]:9000"}, McpServeArgs{"sse", "[::1]:9000"}},
        {{"cron", "history", "abc"}, CronCommand{CronHistory{"abc", 20}}},
        {{"cron", "logs", "abc", "-n", "5"}, CronCommand{CronLogs{"abc", 5}}},
        {{"cron", "add", "0 9 * * *", "--skill", "hello"},
         CronCommand{CronAdd{"0 9 * * *", {}, {}, {}, "hello", {}}}},
        {{"agent", "create", "rev", "--max-turns", "7", "--tool", "Read", "--tool", "Bash", "--force"},
         AgentCommand{create}},
        {{"acp", "request", "--base-url", "http://h:1", "send", "s1", "hi"},
         AcpArgs{AcpRequest{"http://h:1", AcpSend{"s1", "hi"}}}},
        {{"auth", "add", "groq", "k", "--no-validate"}, AuthCommand{AuthAdd{"groq", "k", true}}},
        {{"plugin", "install", "x", "--registry-dir", "/reg"},
         PluginArgs{{}, PluginInstall{"x", {}, std::filesystem::path("/reg")}}},
    };
    for (const auto& c : cases) {
        auto cli = parse(c.args);
        ASSERT_TRUE(cli.has_value()) << c.args.front() << ": " << cli.error().text;
        ASSERT_TRUE(cli->command.has_value()) << c.args.front();
        EXPECT_EQ(*cli->command, c.expected) << c.args.front() << " " << c.args.back();
        // The words of a subcommand must not leak into the prompt.
        EXPECT_TRUE(cli->prompt.empty());
    }
}

// Only the main names count here: "weftlines" and "help" are accepted by the parser, yet the
// lookup says no to both, and it is case-sensitive. subcommand_name goes the other way, from a
// parsed command to its top-level name, ignoring the nested subcommand.
TEST(CliParse, SubcommandNames) {
    EXPECT_TRUE(is_subcommand_name("mcp-serve"));
    EXPECT_TRUE(is_subcommand_name("auth"));
    EXPECT_FALSE(is_subcommand_name("weftlines"));
    EXPECT_FALSE(is_subcommand_name("help"));
    EXPECT_FALSE(is_subcommand_name("Models"));
    EXPECT_EQ(subcommand_name(Commands{AuthCommand{AuthList{}}}), "auth");
    EXPECT_EQ(subcommand_name(Commands{ModelsCommand{}}), "models");
}

// What a start takes for a plain one-shot before it parses must be one: the parser finds a prompt,
// no command and no option that prints and exits.
TEST(CliParse, PlainlyAOneShotIsToldWithoutParsingAndTheParserAgrees) {
    struct Case {
        std::vector<std::string> words;
        bool plain;
    };
    // The quick test is deliberately narrow: a false answer does not mean the words are no
    // one-shot. "--model m say hi" is refused here although the parser would find a prompt in it,
    // and -c is refused while --continue passes. A blank word is not a prompt, and subcommand
    // names, "weftlines" and "help" included, are refused.
    const Case cases[] = {
        {{"say hi"}, true},
        {{"--no-color", "say", "hi"}, true},
        {{"--force", "--auto-approve", "--continue", "--no-color", "fix it"}, true},
        {{"say", "--doctor"}, true}, // a word after the prompt's first is the prompt's
        {{}, false},
        {{"--no-color"}, false},
        {{"  "}, false},
        {{"help"}, false},
        {{"models"}, false},
        {{"weftlines", "list"}, false},
        {{"--doctor", "x"}, false},
        {{"--model", "m", "say hi"}, false},
        {{"--model=m", "say hi"}, false},
        {{"-c", "say hi"}, false},
        {{"--", "say hi"}, false},
        {{"--json-stream", "say hi"}, false},
        {{"--list-sessions", "say hi"}, false},
    };
    for (const auto& c : cases) {
        // plainly_one_shot gets the full argument list with the program path, so the path is added
        // here; parse adds its own for the same words below.
        std::vector<std::string> args{"/usr/local/bin/quorvel-core"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        // Prints the whole word list, because one case has no words and front() would be invalid
        // on it.
        const std::string shown = ::testing::PrintToString(c.words);
        EXPECT_EQ(plainly_one_shot(args), c.plain) << shown;
        // The agreement runs one way: a true answer must be confirmed by the parser, while a false
        // one leaves the decision to it.
        if (!c.plain) continue;
        auto cli = parse(c.words);
        ASSERT_TRUE(cli) << shown;
        EXPECT_FALSE(cli->command) << shown;
        EXPECT_FALSE(prompt_text(*cli).empty()) << shown;
        // For "say --doctor" this shows that the parser kept the option-like word in the prompt
        // and did not switch the flag on.
        EXPECT_FALSE(cli->doctor || cli->list_sessions || cli->json_stream || cli->list_agents) << shown;
    }
}

// Surrounding whitespace, tabs included, and letter case are removed before matching, which is why
// the error names 'majority' for the input "Majority".
TEST(CliParse, ReduceModes) {
    EXPECT_EQ(parse_reduce_mode("CONSENSUS"), ReduceMode::Consensus);
    EXPECT_EQ(parse_reduce_mode(" Debate\t"), ReduceMode::Debate);
    EXPECT_EQ(parse_reduce_mode("Majority"),
              std::unexpected(std::string(
                  "unknown reduce mode 'majority' (expected one of: mesh, fleet, consensus, debate)")));
}

} // namespace
} // namespace qorva_cli
