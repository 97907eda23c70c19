// The agent command: the built-in list and card, the definition wizard driven through in-memory
// streams under a temporary home, and the manifest it writes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qorva_agent/slash/agent_definitions.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_testkit/temp.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_agent::slash {
namespace {
namespace agent_wizard_test {

// Flattens a result into one string so that a test can compare it with a single literal. An error
// becomes "bad: " plus its display text, a SlashReply gives its own text, and any other outcome
// gives "not a reply". An expectation that starts with "bad: " therefore checks both the failure
// and its message.
std::string reply_of(const SlashResult& result) {
    if (!result) return "bad: " + result.error().display();
    // The error branch has already returned, so the dereference is valid here. get_if gives null
    // for another alternative instead of throwing.
    const auto* reply = std::get_if<SlashReply>(&*result);
    return reply ? reply->text : "not a reply";
}

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, which shows up as a mismatch in the caller.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BuiltinAgents, ThePackInOrder) {
    const std::vector<std::string> names = {
        "architect",          "debugger",     "security-auditor", "refactor-buddy",   "qa-engineer",
        "deep-researcher",    "fact-checker", "copywriter",       "technical-writer", "humanizer",
        "incident-commander", "deploy-pilot", "brand-strategist"};
    EXPECT_EQ(builtin_agent_names(), names);
    const auto agents = builtin_agents();
    // Stops the test before the loop indexes names and turns, which hold 13 entries each and are
    // matched to the agents by position.
    ASSERT_EQ(agents.size(), 13u);
    const std::vector<std::uint32_t> turns = {12, 16, 10, 12, 10, 14, 8, 8, 10, 6, 14, 12, 10};
    for (std::size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i].name, names[i]);
        EXPECT_EQ(agents[i].model, std::nullopt) << names[i];
        EXPECT_FALSE(agents[i].allowed_tools.empty()) << names[i];
        EXPECT_EQ(agents[i].max_turns, turns[i]) << names[i];
        EXPECT_THAT(agents[i].system_prompt, ::testing::HasSubstr("\n\nDone means:")) << names[i];
    }
    EXPECT_EQ(agents[0].allowed_tools,
              (std::vector<std::string>{"Read", "Grep", "Glob", "WebFetch", "WebSearch"}));
    // Compares an optional with a plain value: an empty optional is unequal to it, so this checks
    // both that the name is found and that the whole definition matches.
    EXPECT_EQ(find_builtin_agent("architect"), agents[0]);
    // Lookup is exact: a capital letter, a leading space and the empty name each miss.
    for (const std::string miss : {"Architect", " architect", ""})
        EXPECT_EQ(find_builtin_agent(miss), std::nullopt) << miss;
}

TEST(AgentCommand, ListAndShow) {
    AgentCommand command;
    std::string list = "built-in agents:\n";
    for (const auto& agent : builtin_agents()) {
        std::string name = agent.name;
        // Pads the name to 24 columns. The maximum is needed because resize would otherwise cut a
        // longer name short.
        name.resize(std::max<std::size_t>(24, name.size()), ' ');
        list += "  " + name + "  " + agent.description + "\n";
    }
    list += "\nuser agents: use `quorvel-core agent list` from the CLI (or /agent new)";
    EXPECT_EQ(reply_of(command.run({"agent", {}})), list);
    // No argument means list, and a word after list is ignored.
    EXPECT_EQ(reply_of(command.run({"agent", {"list", "x"}})), list);
    // Checks the padding against a literal, apart from the loop above: "incident-commander" has 18
    // characters, so 6 of padding and 2 of separator put 8 spaces before the description.
    EXPECT_THAT(list,
                ::testing::HasSubstr("\n  incident-commander        Production incident triage"));

    const auto debugger = *find_builtin_agent("debugger");
    // The optional turn limit and model print as Some(...) and None, and the tools as a quoted
    // list. The prompt is appended as it stands, with no newline added after it.
    EXPECT_EQ(reply_of(command.run({"agent", {"show", "debugger"}})),
              "name: debugger\n"
              "description: Root-cause debugging. Reproduces, isolates, fixes — never patches "
              "symptoms.\n"
              "model: None\n"
              "max_turns: Some(16)\n"
              "allowed_tools: [\"Read\", \"Grep\", \"Glob\", \"Bash\", \"Edit\", \"Write\"]\n"
              "\n"
              "system_prompt:\n" +
                  debugger.system_prompt);
    EXPECT_EQ(reply_of(command.run({"agent", {"show"}})),
              "bad: /agent show requires a name (run /agent list)");
    EXPECT_EQ(reply_of(command.run({"agent", {"show", "my-agent"}})),
              "bad: no built-in agent named 'my-agent' (run /agent list)");
    EXPECT_EQ(reply_of(command.run({"agent", {"edit"}})),
              "bad: /agent: unknown sub-action 'edit'. Try: list | show <name> | new");
}

TEST(AgentCommand, LongNamesAndOptionalValuesInTheirDebugForms) {
    // Sits exactly on the column width, so it gets no padding, only the two separating spaces. The
    // five letters of "short" get 19 of padding plus those 2, which is 21 spaces.
    const AgentDefinition longer{
        "a-name-of-exactly-24-chr", "twenty-four", std::nullopt, "p", {}, std::nullopt};
    const AgentDefinition shorter{"short", "s", "m\"1", "line one\nline two", {"A\\B"}, 3};
    // Guards the fixture itself: if the name were edited to another length, the boundary would no
    // longer be tested.
    EXPECT_EQ(longer.name.size(), 24u);
    EXPECT_EQ(agent_list_text({longer, shorter}),
              "built-in agents:\n"
              "  a-name-of-exactly-24-chr  twenty-four\n"
              "  short                     s\n"
              "\nuser agents: use `quorvel-core agent list` from the CLI (or /agent new)");
    EXPECT_EQ(agent_show_text(longer),
              "name: a-name-of-exactly-24-chr\ndescription: twenty-four\nmodel: None\n"
              "max_turns: None\nallowed_tools: []\n\nsystem_prompt:\np");
    // Quotes and backslashes are escaped in the model and the tools, so m"1 prints as "m\"1" and
    // A\B as "A\\B". The prompt is printed raw, and its newline stays a real line break.
    EXPECT_EQ(agent_show_text(shorter),
              "name: short\ndescription: s\nmodel: Some(\"m\\\"1\")\nmax_turns: Some(3)\n"
              "allowed_tools: [\"A\\\\B\"]\n\nsystem_prompt:\nline one\nline two");
}

TEST(AgentManifest, TheWrittenText) {
    AgentDefinition plain{"x",          "User-defined agent: x",
                          std::nullopt, "You are an assistant. Be terse and direct. No filler.",
                          {},           std::nullopt};
    // A draft with nothing but a name is enough: the description is derived from the name, the
    // prompt is a fixed default, and the tools, model and turn limit stay empty.
    EXPECT_EQ(build_agent_definition(AgentDraft{.name = "x"}), plain);
    // Unset optional values leave out their whole line, while an empty tool list is still written,
    // as [] on one line.
    EXPECT_EQ(agent_manifest_text(plain),
              "name = \"x\"\n"
              "description = \"User-defined agent: x\"\n"
              "system_prompt = \"You are an assistant. Be terse and direct. No filler.\"\n"
              "allowed_tools = []\n");
    // With all values set, model stands between description and system_prompt, and max_turns comes
    // last. A filled tool list takes one line per entry, each with a trailing comma.
    AgentDefinition full{"y", "d", "m-1", "p", {"Read", "Bash"}, 7};
    EXPECT_EQ(agent_manifest_text(full), "name = \"y\"\n"
                                         "description = \"d\"\n"
                                         "model = \"m-1\"\n"
                                         "system_prompt = \"p\"\n"
                                         "allowed_tools = [\n    \"Read\",\n    \"Bash\",\n]\n"
                                         "max_turns = 7\n");
}

TEST(AgentManifest, InheritingMergesTheParentsValuesAndToolsOnce) {
    // The extra tools hold one name the parent already has and one name twice. Merging keeps the
    // parent's order and appends only what is new, so Bash appears once at the end and Read stays
    // first.
    AgentDraft draft{.name = "my-arch",
                     .description = "mine",
                     .inherit_from = "architect",
                     .extra_tools = {"Bash", "Read", "Bash"}};
    const auto parent = *find_builtin_agent("architect");
    auto built = build_agent_definition(draft);
    // The checks below dereference the result, so a failed build has to end the test here and show
    // its error.
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->description, "mine");
    EXPECT_EQ(built->system_prompt, parent.system_prompt);
    // The draft sets no turn limit, so architect's 12 comes through, just as the parent's prompt
    // does above.
    EXPECT_EQ(built->max_turns, 12u);
    EXPECT_EQ(built->allowed_tools,
              (std::vector<std::string>{"Read", "Grep", "Glob", "WebFetch", "WebSearch", "Bash"}));
    // A parent that is not found is an error and does not fall back to the default prompt.
    // Matching is case-sensitive here too.
    draft.inherit_from = "Architect";
    EXPECT_EQ(build_agent_definition(draft).error().display(),
              "inherited agent Architect is not a built-in (run --list-agents)");
    // One name for each way to fail: empty, a capital, an underscore, a dot, a hyphen at either
    // end, and a letter outside ASCII. The message repeats the name as given.
    for (const std::string bad :
         {"", "Upper", "under_score", "a.b", "-lead", "trail-", "caf\u00e9"})
        EXPECT_EQ(build_agent_definition(AgentDraft{.name = bad}).error().display(),
                  fmt::format("agent name must be a non-empty kebab-case slug (got {})", bad));
    // Hyphens may stand side by side inside a name, and a digit may lead it.
    for (const std::string good : {"a--b", "9lives"})
        EXPECT_TRUE(is_valid_agent_name(good)) << good;
}

TEST(AgentManifest, UserAgentsDirFollowsHome) {
    // The temporary home has to exist before user_agents_dir is called, because the expected path
    // lies beneath it.
    qorva_testkit::TempHome home;
    EXPECT_EQ(user_agents_dir(), home.quorvel_home() / "agents");
}

// --- the wizard --------------------------------------------------------------------------------

struct WizardRun {
    SlashResult result;
    // Holds the prompts and the closing note but none of the answers, since the input comes from a
    // stream and nothing echoes it.
    std::string out;
};

/// Runs the wizard with `input` as its standard input and a memory stream as its output.
WizardRun run_wizard(const std::string& input) {
    // fmemopen takes a writable pointer and reads from this buffer directly, so the copy has to
    // outlive the stream.
    std::string in_bytes = input;
    // fmemopen may refuse a size of zero, so empty input is read from /dev/null, which reports end
    // of input at once.
    std::FILE* in = in_bytes.empty() ? std::fopen("/dev/null", "r")
                                     : fmemopen(in_bytes.data(), in_bytes.size(), "r");
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    // The word after new is there to show that it changes nothing. The streams still belong to
    // this function, which closes them below.
    SlashResult result = AgentCommand(in, out).run({"agent", {"new", "ignored"}});
    // open_memstream brings the buffer pointer and size up to date only on a flush or close, so
    // the stream must be closed before either is read.
    std::fclose(out);
    std::fclose(in);
    std::string text(out_buffer, out_size);
    // The buffer was allocated by open_memstream and is the caller's to free, once its text has
    // been copied.
    std::free(out_buffer);
    return {std::move(result), std::move(text)};
}

// The transcript is cut into blocks at the points where the runs below stop, so each test can join
// just the questions its run reached.
const std::string kHeader = "--- /agent new ---\n"
                            "(blank line at any prompt aborts; defaults shown in [brackets])\n"
                            "1. One-line description: ";
const std::string kInheritQuestion =
    "\n2. Inherit prompt + tools from a built-in? (blank = no)\n"
    "   built-ins:\n"
    "     architect, debugger, security-auditor, refactor-buddy\n"
    "     qa-engineer, deep-researcher, fact-checker, copywriter\n"
    "     technical-writer, humanizer, incident-commander, deploy-pilot\n"
    "     brand-strategist\n"
    "   inherit_from: ";
// Questions 3 to 5 form one block because no case below ends at the tools or the model. The first
// stop after the parent question is the turn limit.
const std::string kRest =
    "\n3. Extra tools to permit (in addition to parent's allowlist).\n"
    "   comma-separated, e.g. 'Read,Bash,Edit'. Leave blank for none.\n"
    "   tools: "
    "\n4. Model override (e.g. claude-opus-4-7). Leave blank to inherit parent's.\n   model: "
    "\n5. Max loop turns. Leave blank to inherit parent's.\n   max_turns: ";
const std::string kNameQuestion = "\n6. Save name (kebab-case): ";

TEST(AgentWizard, AFullRunSavesTheManifest) {
    qorva_testkit::TempHome home;
    const auto dir = home.quorvel_home() / "agents";
    // The answers cover the lenient parsing: the carriage return is dropped, tool names are
    // trimmed and empty pieces skipped, the blank model stays unset, and "+20" reads as 20.
    const auto run =
        run_wizard("Reviews my code\r\ndebugger\n Read , ,Bash,Read,,\n\n+20\nrev-1\n");
    EXPECT_EQ(reply_of(run.result), fmt::format("agent 'rev-1' saved to {}", dir.string()));
    EXPECT_EQ(run.out, kHeader + kInheritQuestion + kRest + kNameQuestion +
                           fmt::format("\nSaved rev-1 at {}.\nUse --agent=rev-1 on the next "
                                       "session to enable it.\n",
                                       (dir / "rev-1.toml").string()));
    const auto parent = *find_builtin_agent("debugger");
    // The answer 20 replaces the debugger's own limit of 16. The tool list equals the parent's
    // because Read and Bash are already in it.
    AgentDefinition expected{
        "rev-1", "Reviews my code", std::nullopt, parent.system_prompt, parent.allowed_tools, 20};
    // The expected text comes from agent_manifest_text, whose exact layout is fixed by the
    // TheWrittenText test.
    EXPECT_EQ(read_file(dir / "rev-1.toml"), agent_manifest_text(expected));
}

TEST(AgentWizard, AnswersWithoutAParentAndAModel) {
    qorva_testkit::TempHome home;
    const auto dir = home.quorvel_home() / "agents";
    // A description of three spaces is not blank.
    const auto run = run_wizard("   \n\nRead,Bash\nmodel-x\n\nsolo\n");
    EXPECT_EQ(reply_of(run.result), fmt::format("agent 'solo' saved to {}", dir.string()));
    // With no parent the default prompt is used and the tools are just those typed. The three
    // spaces are saved untrimmed, and the blank turn limit leaves max_turns out.
    EXPECT_EQ(read_file(dir / "solo.toml"),
              agent_manifest_text({"solo",
                                   "   ",
                                   "model-x",
                                   "You are an assistant. Be terse and direct. No filler.",
                                   {"Read", "Bash"},
                                   std::nullopt}));
}

TEST(AgentWizard, StopsWithTheSpecifiedTexts) {
    struct Case {
        std::string label;
        // One line per question, in the order asked. Lines after the stopping point must stay
        // without effect, as with the "x" that follows the zero turns.
        std::string input;
        std::string reply;
        // The full transcript up to the stop, which shows at which question the run ended.
        std::string out;
    };
    const std::string to_name = kHeader + kInheritQuestion + kRest + kNameQuestion;
    // The turn limit is not trimmed as the tool names are, so " 5" and "5 " are both refused. Its
    // upper bound is tested from both sides: 4294967296 is refused, while 4294967295, the largest
    // 32-bit unsigned value, gets as far as the name question. A clash with a built-in has its own
    // message, whereas a malformed name is reported with the "factory: " prefix.
    const std::vector<Case> cases = {
        {"end of input at the first question", "",
         "bad: interactive flow aborted at step 'description'", kHeader},
        {"blank description", "\nmore\n", "bad: interactive flow aborted at step 'description'",
         kHeader},
        {"unknown parent", "d\nArchitect\nRead\n",
         "bad: unknown built-in 'Architect' — pick one from the list above or leave blank",
         kHeader + kInheritQuestion},
        {"zero turns", "d\n\n\n\n0\nx\n", "bad: max_turns must be a positive integer (got '0')",
         kHeader + kInheritQuestion + kRest},
        {"negative turns", "d\n\n\n\n-3\n", "bad: max_turns must be a positive integer (got '-3')",
         kHeader + kInheritQuestion + kRest},
        {"space before", "d\n\n\n\n 5\n", "bad: max_turns must be a positive integer (got ' 5')",
         kHeader + kInheritQuestion + kRest},
        {"space after", "d\n\n\n\n5 \n", "bad: max_turns must be a positive integer (got '5 ')",
         kHeader + kInheritQuestion + kRest},
        {"letters", "d\n\n\n\n5x\n", "bad: max_turns must be a positive integer (got '5x')",
         kHeader + kInheritQuestion + kRest},
        {"too large", "d\n\n\n\n4294967296\n",
         "bad: max_turns must be a positive integer (got '4294967296')",
         kHeader + kInheritQuestion + kRest},
        {"plus alone", "d\n\n\n\n+\n", "bad: max_turns must be a positive integer (got '+')",
         kHeader + kInheritQuestion + kRest},
        {"blank name", "d\n\n\n\n\n\n", "bad: interactive flow aborted at step 'name'", to_name},
        {"end of input at the name", "d\n\n\n\n4294967295\n",
         "bad: interactive flow aborted at step 'name'", to_name},
        {"built-in name", "d\n\n\n\n\narchitect\n",
         "bad: 'architect' clashes with a built-in; pick a different name", to_name},
        {"not a slug", "d\n\n\n\n\nMy Agent\n",
         "bad: factory: agent name must be a non-empty kebab-case slug (got My Agent)", to_name},
        {"not utf-8", "d\n\xff\n", "bad: io: stream did not contain valid UTF-8",
         kHeader + kInheritQuestion},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that nothing saved by one can affect the directory check of
        // the next.
        qorva_testkit::TempHome home;
        const auto run = run_wizard(c.input);
        EXPECT_EQ(reply_of(run.result), c.reply) << c.label;
        EXPECT_EQ(run.out, c.out) << c.label;
        // Not even the directory may appear, so it must not be created before all the answers have
        // been accepted.
        EXPECT_FALSE(std::filesystem::exists(home.quorvel_home() / "agents")) << c.label;
    }
}

// Ctrl-D on a terminal ends only the wizard: the prompt loop reads the same stream next and must
// see what the user types afterwards. A regular file that grows after its end was read stands in
// for the terminal.
TEST(AgentWizard, EndOfInputLeavesTheStreamReadableForTheLoop) {
    qorva_testkit::TempHome home;
    const auto input_path = home.home() / "stdin.txt";
    std::ofstream(input_path).close();
    std::FILE* in = std::fopen(input_path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    EXPECT_EQ(reply_of(AgentCommand(in, out).run({"agent", {"new"}})),
              "bad: interactive flow aborted at step 'description'");
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before getline looks for it.
    std::ofstream(input_path, std::ios::app) << "/help\n";
    char* line = nullptr;
    std::size_t capacity = 0;
    // Where the C library keeps the end-of-file indicator set, getline would return -1 without
    // looking at the file again. The read succeeds there only if the wizard cleared the indicator.
    const ssize_t length = getline(&line, &capacity, in);
    // A length of -1 would turn into a huge size in the cast, so a failed read becomes an empty
    // string and a plain mismatch.
    EXPECT_EQ(length > 0 ? std::string(line, static_cast<std::size_t>(length)) : std::string(),
              "/help\n");
    // getline may allocate the buffer even when it reads nothing, so it is freed whatever the
    // length was.
    std::free(line);
    std::fclose(in);
    std::fclose(out);
    std::free(out_buffer);
}

TEST(AgentWizard, AnExistingFileOfTheSameNameIsReplaced) {
    qorva_testkit::TempHome home;
    const auto dir = home.quorvel_home() / "agents";
    // The input is a description, four blank answers and the name. Only the first 18 characters
    // are compared, which leaves out the path of the temporary home.
    ASSERT_EQ(reply_of(run_wizard("first\n\n\n\n\ntwin\n").result).substr(0, 18),
              "agent 'twin' saved");
    ASSERT_EQ(reply_of(run_wizard("second\n\n\n\n\ntwin\n").result).substr(0, 18),
              "agent 'twin' saved");
    EXPECT_THAT(read_file(dir / "twin.toml"), ::testing::HasSubstr("description = \"second\"\n"));
    // Counts all the entries in the directory, so a leftover under another name would be noticed
    // as well.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 1u); // no temporary file left behind
}

TEST(AgentWizard, AnUnwritableDirectoryIsAFactoryError) {
    qorva_testkit::TempHome home;
    // A file where the agents directory should be.
    std::filesystem::create_directories(home.home() / ".quorvel");
    // A plain file in the directory's place makes the save fail for every user, whereas removed
    // write permission would not stop root.
    std::ofstream(home.quorvel_home() / "agents") << "x";
    const auto run = run_wizard("d\n\n\n\n\nok\n");
    // Only the start is compared, so the detail after the last colon can vary.
    EXPECT_THAT(reply_of(run.result),
                ::testing::StartsWith(
                    fmt::format("bad: factory: failed to write manifest at {}: ",
                                (home.quorvel_home() / "agents" / "ok.toml").string())));
}

} // namespace agent_wizard_test
} // namespace
} // namespace qorva_agent::slash
