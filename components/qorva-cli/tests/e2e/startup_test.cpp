// The start-up sequence, run as the real program in temporary homes.

#include <qorva_cli/startup.hpp>

#include "cli_process.hpp"

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace qorva_cli {
namespace {

using testing::run_cli;

// Checks what the program does before and instead of a conversation: flags that print and leave,
// subcommands, and the errors that stop a run. Two tests call start-up functions directly; the
// others run the program in a temporary home, made first because the expected paths are built from
// it. The outputs are mostly compared in full, so the split between standard output and standard
// error is part of what is tested. Runs that get as far as installing the egress guard also log
// lines there, which are filtered out before the comparison.
constexpr std::string_view kEgressEnforcing =
    " INFO qorva_agent::egress: egress security ENFORCING \u2014 exfil-shaped traffic to "
    "non-allowlisted external hosts is blocked allowlisted=";

/// Standard error without its log lines (a run that reaches the configuration logs how the
/// egress guard was installed).
std::string without_log_lines(std::string_view err) {
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        // The newline stays with its line, so the kept text is unchanged. A last line without one
        // ends at the end of the text; adding 1 to npos would wrap to 0 instead.
        end = end == std::string_view::npos ? err.size() : end + 1;
        const std::string_view line = err.substr(start, end - start);
        // Log lines are known by their shape: a date such as 2025-03-14T has '-' at index 4 and
        // 'T' at index 10, and the time ends in Z with two spaces before INFO. The length test
        // comes first so that the indexes are valid. "Error: ..." has 'r' at index 4 and is kept.
        const bool log_line = line.size() > 28 && line[4] == '-' && line[10] == 'T' &&
                              line.find("Z  ") != std::string_view::npos;
        if (!log_line) kept.append(line);
        start = end;
    }
    return kept;
}

TEST(Startup, TuiEligibility) {
    // The default Cli with `true` and TERM=xterm is the eligible base, and each refusal below
    // changes one thing from it.
    Cli cli;
    const qorva_base::MapEnvironment plain{{"TERM", "xterm"}};
    EXPECT_TRUE(tui_eligible(cli, true, plain));
    // A missing TERM does not rule the interface out, whereas the value "dumb" does.
    EXPECT_TRUE(tui_eligible(cli, true, qorva_base::MapEnvironment{}));
    EXPECT_FALSE(tui_eligible(cli, false, plain));
    EXPECT_FALSE(tui_eligible(cli, true, qorva_base::MapEnvironment{{"TERM", "dumb"}}));
    Cli prompt;
    // A prompt on the command line means a one-shot run, which has no use for the full-screen
    // interface.
    prompt.prompt = {"hi"};
    EXPECT_FALSE(tui_eligible(prompt, true, plain));
    Cli no_tui;
    no_tui.no_tui = true;
    EXPECT_FALSE(tui_eligible(no_tui, true, plain));
    Cli json;
    json.json_stream = true;
    EXPECT_FALSE(tui_eligible(json, true, plain));
}

TEST(Startup, ProjectConfigPresence) {
    qorva_testkit::TempDir dir;
    EXPECT_FALSE(project_config_present(dir.path()));
    // This makes a directory with the name of the configuration file, so the check goes by the
    // path's existence and not by what lies there.
    dir.make_dir(".quorvel-core/config.toml");
    EXPECT_TRUE(project_config_present(dir.path()));
    qorva_testkit::TempDir other;
    // An empty file in the project's root counts as well; the content is not looked at.
    other.write(".quorvel-core.toml", "");
    EXPECT_TRUE(project_config_present(other.path()));
}

TEST(Startup, ResumeWithSessionIdIsARunErrorButASubcommandRunsFirst) {
    qorva_testkit::TempHome home;
    auto run = run_cli({"--resume", "a", "--session-id", "b"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Cannot use --resume and --session-id together\n");

    // The same conflicting flags are harmless here, because the subcommand is handled before the
    // two are checked against each other.
    auto sub = run_cli({"--resume", "a", "--session-id", "b", "project-context"},
                       {.cwd = home.root()});
    EXPECT_EQ(sub.code, 0);
}

TEST(Startup, ConfigPathWinsOverSkillsPath) {
    qorva_testkit::TempHome home;
    // The flag that loses is given first, so the result comes from a fixed precedence and not from
    // the order on the command line.
    auto run = run_cli({"--skills-path", "--config-path"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, (home.quorvel_home() / "config.toml").string() + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(Startup, SkillsPathPrintsTheSkillDirectories) {
    qorva_testkit::TempHome home;
    // Skill directories are made at two levels, in repo and in repo/sub, and the program starts in
    // the lower one. The listing must name the nearer directory first and then the one above it.
    const auto repo = home.dir().make_dir("repo");
    home.dir().make_dir("repo/.git");
    home.dir().make_dir("repo/.quorvel-core/skills");
    home.dir().make_dir("repo/sub/.quorvel-core/skills");
    home.dir().make_dir("repo/.quorvel-core/commands");
    auto run = run_cli({"--skills-path"}, {.cwd = repo / "sub"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // The user and program directories are printed though they don't exist, each marked as not
    // found, because nothing has created them in this fresh home.
    EXPECT_EQ(run.out,
              "User:    " + (home.quorvel_home() / "skills").string() + "  (not found)\n"
              "Program: " + (home.quorvel_home() / "skills/auto").string() + "  (not found)\n"
              "Project: " + (repo / "sub/.quorvel-core/skills").string() + "  (exists)\n"
              "Project: " + (repo / ".quorvel-core/skills").string() + "  (exists)\n"
              "Legacy:  " + (repo / ".quorvel-core/commands").string() + "  (exists)\n");
}

TEST(Startup, InitConfigWritesTheTemplateOnce) {
    qorva_testkit::TempHome home;
    const auto path = (home.quorvel_home() / "config.toml").string();
    auto first = run_cli({"--init-config"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "Config created: " + path + "\n");
    EXPECT_TRUE(std::filesystem::exists(path));
    // Running it again is no error: the exit code stays 0 and only the message differs from the
    // first run.
    auto second = run_cli({"--init-config"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.err, "Config already exists: " + path + "\n");
}

TEST(Startup, ProjectContextPrintsTheContextFiles) {
    qorva_testkit::TempHome home;
    // The program starts in proj/sub while the context file lies in proj, so finding it takes a
    // walk up through the parent directories.
    const auto project = home.dir().make_dir("proj/sub");
    home.dir().write("proj/QUORVEL.md", "x");
    auto found = run_cli({"project-context"}, {.cwd = project});
    EXPECT_EQ(found.code, 0);
    // Each file is printed as a heading with its path, a blank line, the text, and a blank line to
    // close. The "x" was written without a newline, so the first one after it is added by the
    // program.
    EXPECT_EQ(found.out, "# " + (home.root() / "proj/QUORVEL.md").string() + "\n\nx\n\n");
    EXPECT_EQ(found.err, "");

    auto none = run_cli({"project-context"}, {.cwd = home.dir().make_dir("empty")});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "");
    // Finding nothing is reported on standard error with exit code 0, so a caller reading standard
    // output just gets nothing.
    EXPECT_EQ(none.err, "no project context files found in cwd or ancestors\n");
}

TEST(Startup, SetupOpensTheTerminalUiAndNeedsATerminal) {
    qorva_testkit::TempHome home;
    auto run = run_cli({"setup"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // The session is built (its start-up lines go to standard error), then the terminal refuses.
    EXPECT_NE(run.err.find("Error: failed to enable terminal raw mode"), std::string::npos) << run.err;
}

TEST(Startup, ModelsList) {
    qorva_testkit::TempHome home;
    auto all = run_cli({"models", "list"});
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.err, "");
    // Fatal because an empty list counts as sorted and would pass the next check without proving
    // anything.
    ASSERT_FALSE(all.out.empty());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.out.size();) {
        const auto end = all.out.find('\n', at);
        lines.push_back(all.out.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    // Each id as `--model` takes it, and one the vendor serves: the catalog's own spellings and
    // the rows of local servers are not printed.
    const auto line_of = [&](std::string_view provider, std::string_view model) {
        // Matches the provider at the start and the model at the end, leaving the columns between
        // them free to change. The added spaces keep a name from matching as a part of a longer
        // one.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with(std::string(provider) + " ") && line.ends_with(" " + std::string(model));
        });
    };
    EXPECT_TRUE(line_of("gemini", "gemini-2.5-flash")) << all.out;
    EXPECT_TRUE(line_of("anthropic", "claude-sonnet-4-5")) << all.out;
    EXPECT_TRUE(line_of("openrouter", "openrouter/auto")) << all.out;
    EXPECT_FALSE(line_of("gemini", "gemini-2-5-flash")) << all.out;
    EXPECT_FALSE(line_of("ollama", "local")) << all.out;
    EXPECT_EQ(all.out.find("anthropic/claude"), std::string::npos) << all.out;

    auto lower = run_cli({"models", "list", "--provider", "anthropic"});
    // Provider names are matched without regard to case, so both spellings must give the same
    // list.
    auto upper = run_cli({"models", "list", "--provider", "ANTHROPIC"});
    EXPECT_EQ(lower.code, 0);
    EXPECT_FALSE(lower.out.empty());
    EXPECT_EQ(lower.out, upper.out);
    EXPECT_EQ(lower.out.find("openai/"), std::string::npos);

    auto unknown = run_cli({"models", "list", "--provider", "Nobody"});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.out, "");
    // An unknown provider is a message and not a failure, and the name is repeated as it was
    // typed.
    EXPECT_EQ(unknown.err, "models: no known models for provider 'Nobody'\n");

    // The variable points at a file that was never written, so loading the catalog fails. Even
    // then the exit code is 0 and the reason goes to standard error.
    auto broken = run_cli({"models", "list"},
                          {.env = {{"QUORVEL_PRICING_PATH", (home.root() / "none.toml").string()}}});
    EXPECT_EQ(broken.code, 0);
    EXPECT_EQ(broken.out, "");
    EXPECT_TRUE(broken.err.starts_with("models: failed to load pricing catalog: ")) << broken.err;
}

TEST(Startup, ListSessions) {
    qorva_testkit::TempHome home;
    // Listing loads the configuration, which wants a key like every run.
    const testing::CliOptions keyed{.env = {{"ANTHROPIC_API_KEY", "sk-test"}}, .cwd = home.root()};
    auto none = run_cli({"--list-sessions"}, keyed);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "No saved sessions.\n");

    // The session's file, and an entry whose session has neither file nor log any more.
    const std::string turn = R"({"role":"user","content":[{"type":"text","text":"fix it"}]},)"
                             R"({"role":"assistant","content":[{"type":"text","text":"done"}]})";
    home.dir().write("quorvel/sessions/2025-03-14_abc123.json",
                     "{\n  \"schema_version\": 1,\n  \"id\": \"abc123\",\n  \"created_at\": \"2025-03-14T09:26:53Z\",\n"
                     "  \"updated_at\": \"2025-03-14T10:00:00Z\",\n  \"provider\": \"anthropic\",\n"
                     "  \"model\": \"claude-x\",\n  \"cwd\": \"/work\",\n"
                     "  \"total_usage\": {\"input_tokens\": 0, \"output_tokens\": 0},\n"
                     "  \"messages\": [" + turn + "," + turn + "]\n}");
    // The index names two sessions but just abc123 has a file, so def456 must vanish from the
    // table and be reported instead.
    home.dir().write("quorvel/sessions/index.json",
                     R"({"sessions":[{"id":"abc123","created_at":"2025-03-14T09:26:53Z",)"
                     R"("updated_at":"2025-03-14T10:00:00Z","model":"claude-x","summary":"fix it",)"
                     R"("message_count":4},)"
                     R"({"id":"def456","created_at":"2025-03-14T09:26:53Z",)"
                     R"("updated_at":"2025-03-14T11:00:00Z","model":"claude-x","summary":"gone",)"
                     R"("message_count":2}]})");
    auto listed = run_cli({"--list-sessions"}, keyed);
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "ID       Date         Model                           Msgs  Summary\n"
              "abc123   2025-03-14   claude-x                           4  fix it\n");
    // The warning goes to standard error, so the table on standard output stays free of it, and
    // one lost session does not fail the listing.
    EXPECT_EQ(listed.err, "quorvel-core: warning: session 'def456' was in the index but neither its '.json' nor its "
                          "'.wal' exists in " + (home.quorvel_home() / "sessions").string() + "; its entry was dropped\n");
}

TEST(Startup, HeadlessRefusal) {
    qorva_testkit::TempHome home;
    // The key is given so that the run gets past the configuration; without one it would stop
    // there, as the next test shows, and never reach the refusal.
    auto run = run_cli({}, {.env = {{"ANTHROPIC_API_KEY", "sk-test"}}, .cwd = home.root()});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    // The guard is installed before the run mode is chosen.
    EXPECT_NE(run.err.find(kEgressEnforcing), std::string::npos) << run.err;
    EXPECT_EQ(without_log_lines(run.err),
              "quorvel-core: stdin is not a terminal and no prompt was given.\n"
              "Use --no-tui to read messages from the pipe, --json-stream for a host program, "
              "or pass the prompt as arguments.\n");
}

TEST(Startup, ConfigurationErrorsAndSwitches) {
    qorva_testkit::TempHome home;
    auto missing_key = run_cli({"hello"}, {.cwd = home.root()});
    EXPECT_EQ(missing_key.code, 1);
    // The raw error output is compared here, without the log filter, so a missing key must stop
    // the run before the guard logs anything.
    EXPECT_EQ(missing_key.err,
              "Error: No API key found for provider 'anthropic'. Set API_KEY or ANTHROPIC_API_KEY, or provide one "
              "via --api-key or the config file.\n");

    auto compaction = run_cli({"--compaction", "most", "hello"},
                              {.env = {{"ANTHROPIC_API_KEY", "sk-test"}}, .cwd = home.root()});
    EXPECT_EQ(compaction.code, 1);
    // Also unfiltered: a bad level ends the run before the first log line, although the key is
    // present.
    EXPECT_EQ(compaction.err, "Error: Invalid --compaction value: unknown compaction level: "
                              "'most' (expected: off, safe, full)\n");

    auto no_sessions = run_cli({"--continue", "--no-tui"},
                               {.env = {{"ANTHROPIC_API_KEY", "sk-test"}}, .cwd = home.root()});
    EXPECT_EQ(no_sessions.code, 1);
    // This error comes later than the two above, after the guard has logged, so the log lines are
    // removed before the comparison.
    EXPECT_EQ(without_log_lines(no_sessions.err),
              "Error: --continue: no saved sessions to resume. Start a session first, or run "
              "`quorvel-core --list-sessions`.\n");

    // Written last, because the earlier runs share this home and would stop at the broken file. No
    // key is set either, so the parse error must be reported before the missing key.
    home.dir().write("quorvel/config.toml", "[broken\n");
    auto parse_failed = run_cli({"hello"}, {.cwd = home.root()});
    EXPECT_EQ(parse_failed.code, 1);
    EXPECT_TRUE(parse_failed.err.starts_with("Error: failed to parse " +
                                             (home.quorvel_home() / "config.toml").string() + ": "))
        << parse_failed.err;
}

} // namespace
} // namespace qorva_cli
