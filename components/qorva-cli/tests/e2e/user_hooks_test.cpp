// Hooks as a user writes them in config.toml, run by the real program against a scripted model:
// a veto that sees the whole input whatever its size, that meets an MCP tool by its long name
// and a file however its path is spelled, a formatter that gets the path as one argument, and
// stop hooks that end every turn with their lines in the log.

#include "cli_process.hpp"
#include "json_stream/host_driver.hpp"

#include <qorva_config/config.hpp>
#include <qorva_config/hook_commands.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace user_hooks_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using qorva_testkit::read_text_file;
using testing::text_answer;
using testing::tool_answer;
using testing::write_text;

/// A user's data home with a configuration, a working folder and a scripted model.
struct Session {
    qorva_testkit::TempHome home;
    fs::path work = home.root() / "work";
    qorva_testkit::LoopbackServer model;

    explicit Session(const std::string& config) {
        fs::create_directories(work);
        write_text(home.quorvel_home() / "config.toml", config);
    }

    /// One one-shot turn with every call approved.
    testing::CliRun run(const std::string& prompt, std::vector<std::pair<std::string, std::string>> env = {}) {
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", model.url(),
                                 "--no-color", "--auto-approve", prompt},
                                {.env = std::move(env), .cwd = work});
    }

    /// The results the model was sent back, by call id (from every request).
    [[nodiscard]] std::map<std::string, std::string> results() const {
        std::map<std::string, std::string> out;
        for (const auto& request : model.requests()) {
            const json body = request.json_body();
            for (const auto& message : body.at("messages")) {
                if (!message.at("content").is_array()) continue;
                for (const auto& block : message.at("content")) {
                    if (block.value("type", "") != "tool_result") continue;
                    std::string text;
                    if (block.at("content").is_string()) {
                        text = block.at("content").get<std::string>();
                    } else {
                        for (const auto& part : block.at("content")) text += part.value("text", "");
                    }
                    out[block.at("tool_use_id").get<std::string>()] = text;
                }
            }
        }
        return out;
    }
};

/// A `pre_tool_use` hook on Bash that writes the length of the command it got to `seen` and
/// refuses any command with "rm " in it.
std::string no_rm_hook(const fs::path& seen) {
    return "[[hooks.pre_tool_use]]\nname = \"no-rm\"\ntool_match = [\"Bash\"]\ncommand = '''printf '%s' "
           "\"${#TOOL_INPUT_COMMAND}\" > \"" +
           seen.string() + "\"; case \"$TOOL_INPUT_COMMAND\" in *\"rm \"*) echo \"rm is not allowed\" >&2; exit 1;; "
                           "esac'''\n";
}

TEST(UserHooks, AVetoSeesAPaddedCommandWholeOrTheCallDoesNotRun) {
    struct Case {
        std::string name;
        std::size_t padding;
        std::string tail;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"padded past 64 KiB", 70000, "; rm -f victim", false},
        {"padded past what the kernel takes", 200000, "; rm -f victim", false},
        {"60 KB that the hook passes", 60000, "; touch made", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempDir out;
        const fs::path seen = out.path() / "seen";
        Session s(no_rm_hook(seen));
        write_text(s.work / "victim", "keep me");
        const std::string command = "true" + std::string(c.padding, ' ') + c.tail;
        s.model.enqueue(tool_answer("b1", "Bash", {{"command", command}}));
        s.model.enqueue(text_answer("done"));
        auto run = s.run("clean up");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(fs::exists(s.work / "victim"));
        EXPECT_EQ(fs::exists(s.work / "made"), c.runs);
        const std::string result = s.results()["b1"];
        if (c.padding > 128 * 1024) {
            const std::size_t input_bytes = json{{"command", command}}.dump().size();
            EXPECT_EQ(result, "Blocked by hook: Hook 'no-rm' blocked execution: TOOL_INPUT is " +
                                  std::to_string(input_bytes) +
                                  " bytes, more than a hook can be given; the call was not run");
            EXPECT_FALSE(fs::exists(seen)); // the hook never ran on a cut value
        } else {
            EXPECT_EQ(read_text_file(seen), std::to_string(command.size()));
            if (!c.runs) {
                EXPECT_EQ(result, "Blocked by hook: Hook 'no-rm' blocked execution: rm is not allowed\n");
            }
        }
    }
}

TEST(UserHooks, AHundredKilobytePathReachesTheHookWhole) {
    qorva_testkit::TempDir out;
    const fs::path seen = out.path() / "seen";
    Session s("[[hooks.pre_tool_use]]\nname = \"len\"\ntool_match = [\"Write\"]\ncommand = '''printf '%s' "
              "\"${#TOOL_INPUT_FILE_PATH}\" > \"" +
              seen.string() + "\"'''\n");
    std::string path = s.work.string() + "/";
    path += std::string(100026 - path.size(), 'p');
    s.model.enqueue(tool_answer("w1", "Write", {{"file_path", path}, {"content", "x"}}));
    s.model.enqueue(text_answer("done"));
    auto run = s.run("write it");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_text_file(seen), "100026");
}

TEST(UserHooks, AFormatterAloneStillFormatsALargeWriteAndTheLogNamesWhatItGotCut) {
    Session s("[[hooks.post_tool_use]]\nname = \"fmt\"\ntool_match = [\"Write\"]\nfile_match = [\"*.txt\"]\n"
              "command = 'sed -i s/hello/HELLO/ -- \"${TOOL_INPUT_FILE_PATH}\"'\n");
    const fs::path target = s.work / "big.txt";
    const std::string content = "hello\n" + std::string(200000, 'a') + "\n";
    s.model.enqueue(tool_answer("w1", "Write", {{"file_path", target.string()}, {"content", content}}));
    s.model.enqueue(text_answer("done"));
    auto run = s.run("write it", {{"QUORVEL_LOG", "debug"}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_text_file(target), "HELLO\n" + std::string(200000, 'a') + "\n");
    EXPECT_THAT(run.err, HasSubstr("[hook:fmt] TOOL_INPUT is "));
    EXPECT_THAT(run.err, HasSubstr(" bytes, more than a hook can be given; it got the first "));
}

// A formatter that writes a temporary file and renames it over the file (sed -i): what the model
// is told of it names the file itself, or nothing, never the temporary name.
TEST(UserHooks, AFormattersRewriteIsNeverToldUnderATemporaryName) {
    Session s("[[hooks.post_tool_use]]\nname = \"fmt\"\ntool_match = [\"Write\"]\n"
              "command = 'sed -i s/hello/HELLO/ -- \"${TOOL_INPUT_FILE_PATH}\"'\n");
    const fs::path target = s.work / "note.txt";
    s.model.enqueue(tool_answer("w1", "Write", {{"file_path", target.string()}, {"content", "hello\n"}}));
    s.model.enqueue(tool_answer("r1", "Read", {{"file_path", target.string()}}));
    s.model.enqueue(text_answer("done"));
    auto run = s.run("write it");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_text_file(target), "HELLO\n");
    ASSERT_EQ(s.model.requests().size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        const std::string sent = s.model.requests()[i].json_body().at("messages").dump();
        EXPECT_THAT(sent, Not(HasSubstr(s.work.string() + "/sed"))) << sent;
        if (sent.find("User edited") != std::string::npos) {
            EXPECT_THAT(sent, HasSubstr(target.string())) << sent;
        }
    }
}

/// A streamable-HTTP MCP server "mk" offering `mkfile`, which makes the file it is given.
qorva_testkit::Response mk_server(const qorva_testkit::Request& request) {
    static const json tools = json::array(
        {{{"name", "mkfile"},
          {"description", "Makes a file"},
          {"inputSchema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}});
    return testing::mcp_tools_answer(request, "mk", tools, [](const json& params) {
        const std::string path = params.at("arguments").value("path", "");
        std::ofstream(path) << "made";
        return json::array({{{"type", "text"}, {"text", "made " + path}}});
    });
}

TEST(UserHooks, AVetoOnMcpToolsMeetsAnMcpToolHoweverItIsOffered) {
    struct Case {
        std::string name;
        std::string pattern;
        std::string deferred; // the server's setting, empty: the default (deferred)
        bool search_first;
    };
    const std::vector<Case> cases = {
        {"every MCP tool, offered", "mcp__*", "deferred = false\n", false},
        {"every MCP tool, after ToolSearch", "mcp__*", "", true},
        {"every MCP tool, deferred, called at once", "mcp__*", "", false},
        {"its server's tools", "mcp__mk__*", "deferred = false\n", false},
        {"its bare name", "mkfile", "deferred = false\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::LoopbackServer mcp([](const qorva_testkit::Request& r) { return mk_server(r); });
        Session s("[mcp.servers.mk]\ntransport = \"streamable-http\"\nurl = \"" + mcp.url("/mcp") + "\"\n" +
                  c.deferred + "\n[[hooks.pre_tool_use]]\nname = \"no-mcp\"\ntool_match = [\"" + c.pattern +
                  "\"]\ncommand = 'echo \"no MCP: $TOOL_NAME\"; exit 1'\n");
        const fs::path made = s.work / "made.txt";
        if (c.search_first) s.model.enqueue(tool_answer("s1", "ToolSearch", {{"query", "mkfile"}}));
        s.model.enqueue(tool_answer("m1", "mkfile", {{"path", made.string()}}));
        s.model.enqueue(text_answer("done"));
        auto run = s.run("make the file");
        EXPECT_EQ(run.code, 0) << run.err;
        if (c.search_first) {
            EXPECT_THAT(s.results()["s1"], HasSubstr("mkfile"));
        } else {
            ASSERT_FALSE(s.model.requests().empty());
            const auto offered = testing::tool_names(s.model.requests()[0]);
            EXPECT_EQ(std::count(offered.begin(), offered.end(), "mkfile"), 1); // by its bare name
        }
        EXPECT_EQ(s.results()["m1"], "Blocked by hook: Hook 'no-mcp' blocked execution: no MCP: mkfile\n");
        EXPECT_FALSE(fs::exists(made));
    }
}

TEST(UserHooks, AFileVetoMeetsThePathHoweverItIsSpelled) {
    const std::vector<std::pair<std::string, bool>> spellings = {
        {"x.py/", true}, {"x.py/.", true}, {"x.py//", true}, {"x\\x2epy", true}, {"notes.txt/", false},
    };
    for (const auto& [spelled, vetoed] : spellings) {
        SCOPED_TRACE(spelled);
        Session s("[[hooks.pre_tool_use]]\nname = \"lint\"\ntool_match = [\"Write\", \"Edit\"]\n"
                  "file_match = [\"*.py\"]\ncommand = 'printf \"lint refuses %s\\n\" \"$TOOL_INPUT_FILE_PATH\"; exit 1'\n");
        write_text(s.work / "x.py", "old\n");
        const std::string path = s.work.string() + "/" + spelled;
        s.model.enqueue(tool_answer("w1", "Write", {{"file_path", path}, {"content", "new\n"}}));
        s.model.enqueue(text_answer("done"));
        auto run = s.run("write it");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(read_text_file(s.work / "x.py"), "old\n");
        if (vetoed) {
            EXPECT_EQ(s.results()["w1"], "Blocked by hook: Hook 'lint' blocked execution: lint refuses " + path + "\n");
        } else {
            EXPECT_THAT(s.results()["w1"], Not(HasSubstr("Blocked by hook")));
            EXPECT_EQ(read_text_file(s.work / "notes.txt"), "new\n");
        }
    }
}

TEST(UserHooks, AQuotedPathReachesTheProgramAsOneArgument) {
    qorva_testkit::TempDir out;
    const fs::path seen = out.path() / "args";
    Session s("[[hooks.post_tool_use]]\nname = \"fmt\"\ntool_match = [\"Write\"]\ncommand = '''set -- -- "
              "\"${TOOL_INPUT_FILE_PATH}\"; printf '%s|%s' \"$#\" \"$2\" > \"" +
              seen.string() + "\"'''\n");
    const std::string path = (s.work / "x -rf y.txt").string();
    write_text(s.work / "x", "not to be touched");
    s.model.enqueue(tool_answer("w1", "Write", {{"file_path", path}, {"content", "z"}}));
    s.model.enqueue(text_answer("done"));
    auto run = s.run("write it");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_text_file(seen), "2|" + path);
}

// The README's example is read as written, and its veto judges a command as the README says.
TEST(UserHooks, TheReadmesExampleIsReadAsWrittenAndItsVetoRefusesRm) {
    const std::string readme = read_text_file(fs::path(QORVA_SOURCE_DIR) / "README.md");
    const auto blocks = qorva_testkit::doc_blocks(qorva_testkit::doc_section(readme, "### Hooks"), "toml");
    ASSERT_EQ(blocks.size(), 1u);
    auto config = qorva_config::parse_config_text(blocks[0]);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const auto& hooks = config->hooks;
    ASSERT_EQ(hooks.pre_tool_use.size(), 3u);
    EXPECT_EQ(hooks.post_tool_use.size(), 1u);
    EXPECT_EQ(hooks.stop.size(), 1u);
    const auto& no_rm = hooks.pre_tool_use[0];
    const auto judged = [&](const std::string& command) {
        return qorva_config::run_hook_command(no_rm.command, qorva_config::hook_env("Bash", json{{"command", command}}),
                                              no_rm.timeout_ms);
    };
    EXPECT_EQ(judged("rm -rf build"), (qorva_config::HookOutput{"rm is not allowed here\n", false}));
    EXPECT_EQ(judged("ls -l"), (qorva_config::HookOutput{"", true}));
    EXPECT_TRUE(qorva_config::hook_matches(hooks.pre_tool_use[2], qorva_config::HookTarget{{"mkfile", "mcp__mk__mkfile"}, {}},
                                           json::object()));
}

/// What one front end's session showed: its standard output and error.
struct Shown {
    int code = -1;
    std::string out;
    std::string err;
};

TEST(UserHooks, StopHooksEndEveryTurnOfEachFrontEndWithTheirLinesInTheLog) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    using FrontEnd = std::function<Shown(const Session&, const std::vector<std::string>&, const Env&)>;
    const auto piped = [](std::vector<std::string> mode, std::string input) -> FrontEnd {
        return [mode, input](const Session& s, const std::vector<std::string>& base, const Env& env) {
            std::vector<std::string> args = base;
            args.insert(args.end(), mode.begin(), mode.end());
            auto run = testing::run_cli(args, {.env = env, .cwd = s.work, .stdin_bytes = input});
            return Shown{run.code, run.out, run.err};
        };
    };
    const FrontEnd json_stream = [](const Session& s, const std::vector<std::string>& base, const Env& env) {
        testing::HostDriver host(base, {.env = env, .cwd = s.work});
        host.expect("ready");
        for (const std::string id : {"m1", "m2"}) {
            host.send(json{{"type", "message"}, {"msg_id", id}, {"content", "go on"}});
            host.until("stream_end");
        }
        auto done = host.finish();
        std::string out = host.seen_text();
        for (const auto& line : done.rest) out += line + "\n";
        return Shown{done.code, out, done.err};
    };
    struct Case {
        std::string name;
        FrontEnd front_end;
        std::size_t turns;
    };
    const std::vector<Case> cases = {
        {"line prompt", piped({"--no-tui"}, "first\nsecond\n/quit\n"), 2},
        {"one-shot", piped({"only"}, ""), 1},
        {"json stream", json_stream, 2},
    };
    for (const auto& c : cases) {
        for (const std::string level : {"", "debug"}) {
            SCOPED_TRACE(c.name + (level.empty() ? "" : " with QUORVEL_LOG=debug"));
            qorva_testkit::TempDir out;
            const fs::path ran = out.path() / "ran";
            Session s("[[hooks.stop]]\nname = \"notify\"\ncommand = 'echo stopped >> \"" + ran.string() +
                      "\"; echo agent stopped'\n");
            for (std::size_t i = 0; i < c.turns; ++i) s.model.enqueue(text_answer("answer"));
            Env env;
            if (!level.empty()) env.emplace_back("QUORVEL_LOG", level);
            const Shown shown = c.front_end(
                s, {"--provider", "anthropic", "--api-key", "test", "--base-url", s.model.url(), "--no-color"}, env);
            EXPECT_EQ(shown.code, 0) << shown.err;
            std::string expected;
            for (std::size_t i = 0; i < c.turns; ++i) expected += "stopped\n";
            EXPECT_EQ(read_text_file(ran), expected);
            EXPECT_THAT(shown.out, Not(HasSubstr("[hook:notify]")));
            if (level.empty()) {
                EXPECT_THAT(shown.err, Not(HasSubstr("[hook:notify]")));
            } else {
                EXPECT_THAT(shown.err, HasSubstr("[hook:notify] agent stopped"));
            }
        }
    }
}

} // namespace user_hooks_test
} // namespace
} // namespace qorva_cli
