// The subprocess plugin runner against real python3 children: the wire records, the reader's
// framing, the runner's requests and deadlines, and the supervision's restarts.

#include <qorva_plugin_subprocess/runner.hpp>

#include "plugin_programs.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qorva_plugin_subprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qorva_plugin_subprocess_test::plugin_program;
using qorva_plugin_subprocess_test::lines_of;
using qorva_plugin_subprocess_test::write_program;
using ::testing::HasSubstr;

// Checks pure functions first (reply parsing, request writing, error texts, spawn paths), then
// runs live children whose behaviour a mode string or tool name selects. A live test compares up
// to three views of one run: the value the call returned, the request lines found in received.log,
// and the records a `LogCapture` took. Captures are created before the runner starts and are read
// after the calls under test have returned. Calls through `call_tool_once` show a single attempt
// with its raw error, while `supervise` adds crash strikes, backoff, restart and one retry on top.
// Request ids run on through a runner's life, with 1 and 2 spent on the handshake, so the first
// tool call carries id 3.
std::vector<std::string> messages(const qorva_base::LogCapture& capture, std::string_view target = runner_log_target) {
    std::vector<std::string> out;
    for (const auto& record : capture.records_for(target)) out.push_back(record.message);
    return out;
}

// Matches whole messages, not parts of them, so a reworded log text turns a count into 0 rather
// than slipping through.
std::size_t count_of(const std::vector<std::string>& list, std::string_view value) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), value));
}

// Owns the folder and the script that a child runs from. Tests declare it before the runner, so
// the runner is destroyed first, while the folder still exists.
struct Plugin {
    qorva_testkit::TempDir dir{"subprocess-plugin"};
    // Must stay below `dir`: members are initialised in declaration order, and this one writes
    // into that folder.
    fs::path program = write_program(dir, "plugin.py", plugin_program);

    std::expected<std::shared_ptr<SubprocessPluginRunner>, SubprocessError>
    start(const std::string& mode, RunnerOptions options = {}) const {
        // The child gets the mode and then the folder as arguments; that folder is where
        // `received()` looks for the log. The name "p" reappears in the error texts that the tests
        // compare.
        return SubprocessPluginRunner::start("p", program, {mode, dir.path().string()}, options);
    }
    std::string received() const { return dir.read("received.log"); }
};

// ---------------------------------------------------------------------------------------------
// Records

TEST(SubprocessRecords, RepliesAreReadByTheirKind) {
    // One table serves accepted and refused lines alike, since both outcomes are turned into a
    // string before the comparison.
    struct Case {
        std::string line;
        std::string expected; // the body's debug form, or the error text
    };
    // The accepted rows fix how lenient the reader is. Fields may come in any order and unknown
    // ones are ignored. A kind may be its name or its index, so 0 is init_result and 2 is
    // call_tool_result, while 5 is refused because the five kinds end at 4. A tool may be an
    // object or an array by position. A null `structured` reads as None, and a missing `is_error`
    // reads as false.
    const Case cases[] = {
        {R"({"id":7,"kind":"ack","extra":1})", "7 Ack"},
        {R"({"kind":"ack","id":7})", "7 Ack"},
        {R"({"id":1,"kind":0,"manifest_version":"1","capabilities":["a"]})",
         R"(1 InitResult { manifest_version: "1", capabilities: ["a"] })"},
        {R"({"id":2,"tools":[{"name":"t"},["u","d",{"type":"object"}]],"kind":"tools_list"})",
         R"(2 ToolsList { tools: [ToolDescriptor { name: "t", description: None, input_schema: null }, )"
         R"(ToolDescriptor { name: "u", description: Some("d"), input_schema: {"type":"object"} }] })"},
        {R"({"id":3,"kind":"call_tool_result","stdout":"x","structured":null})",
         R"(3 CallToolResult { stdout: "x", structured: None, is_error: false })"},
        {R"({"id":3,"kind":2,"stdout":"x","structured":{"a":1},"is_error":true})",
         R"(3 CallToolResult { stdout: "x", structured: Some({"a":1}), is_error: true })"},
        {R"({"id":7,"kind":"error","code":"E","message":"m"})", R"(7 Error { code: "E", message: "m", data: None })"},
        {" \t{\"id\":7,\"kind\":\"ack\"} \r\n", "7 Ack"},
        // Refused lines.
        {R"({"id":7,"id":7,"kind":"ack"})", "duplicate field `id`"},
        {R"({"id":7,"kind":"ack","kind":"ack"})", "duplicate field `kind`"},
        {R"({"id":"7","kind":"ack"})", "invalid type: string \"7\", expected u64"},
        {R"({"id":-1,"kind":"ack"})", "expected u64"},
        {R"({"id":7})", "missing field `kind`"},
        {R"({"kind":"ack"})", "missing field `id`"},
        {R"({"id":7,"kind":"nope"})", "unknown variant `nope`, expected one of `init_result`, `tools_list`, "
                                      "`call_tool_result`, `ack`, `error`"},
        {R"({"id":7,"kind":5})", "invalid value"},
        {R"({"id":7,"kind":"error","code":1,"message":"m"})", "invalid type: integer `1`, expected a string"},
        {R"({"id":2,"kind":"tools_list","tools":[{"description":"d"}]})", "missing field `name`"},
        {R"({"id":3,"kind":"call_tool_result","stdout":"x","stdout":"y"})", "duplicate field `stdout`"},
        {R"({"id":7,"kind":"ack"} x)", "trailing characters"},
        {R"([7,"ack"])", "invalid type: sequence, expected struct SubprocessResponse"},
        {"   ", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto read = read_subprocess_response(c.line);
        // On success the id and body are joined, as in "7 Ack"; on failure the error text takes
        // their place. A line wrongly accepted therefore fails a refused row, and the other way
        // round.
        const std::string got = read ? std::to_string(read->id) + " " + debug_form(read->body) : read.error().display();
        // A substring is enough, so error texts may carry more detail, such as a position, around
        // the expected part.
        EXPECT_THAT(got, HasSubstr(c.expected)) << c.line;
    }
}

TEST(SubprocessRecords, RequestsAreCompactInTheirOrder) {
    EXPECT_EQ(write_subprocess_request(1, SubprocessRequest::init()), R"({"id":1,"verb":"init"})");
    EXPECT_EQ(write_subprocess_request(2, SubprocessRequest::list_tools()), R"({"id":2,"verb":"list_tools"})");
    // The input is given as x, a but written as a, x, because nlohmann's default object keeps its
    // keys sorted. The outer fields keep the fixed order id, verb, name, input.
    EXPECT_EQ(write_subprocess_request(3, SubprocessRequest::call_tool("echo", {{"x", 1}, {"a", "é"}})),
              R"({"id":3,"verb":"call_tool","name":"echo","input":{"a":"é","x":1}})");
    // The two empty members leave no trace: a verb other than call_tool has neither a name nor an
    // input key in its line.
    EXPECT_EQ(write_subprocess_request(4, {SubprocessVerb::Shutdown, {}, {}}), R"({"id":4,"verb":"shutdown"})");
}

TEST(SubprocessErrors, TextsAndCrashClasses) {
    // `crash` is the class that supervision acts on: a crash costs a strike and may restart the
    // child, while other errors go straight back to the caller.
    struct Case {
        SubprocessError error;
        std::string text;
        bool crash;
    };
    // A timeout, a parse error and an error reply all count as crashes although the process may
    // still be alive. A mismatched reply does not, nor do a failed spawn and a refused permission.
    const Case cases[] = {
        {SubprocessError::spawn_failed("No such file"), "subprocess spawn failed: No such file", false},
        {SubprocessError::exited_unexpectedly(3), "subprocess exited unexpectedly (status: Some(3))", true},
        {SubprocessError::exited_unexpectedly(std::nullopt), "subprocess exited unexpectedly (status: None)", true},
        {SubprocessError::rpc_parse("x"), "subprocess RPC parse error: x", true},
        {SubprocessError::broken_pipe(), "subprocess broken pipe (stdin/stdout dropped)", true},
        {SubprocessError::permission_denied("no"), "subprocess plugin permission denied: no", false},
        {SubprocessError::timeout(), "subprocess timeout (request exceeded deadline)", true},
        {SubprocessError::protocol("E", "m"), "subprocess plugin protocol error [E]: m", true},
        {SubprocessError::response_mismatch("r"), "subprocess plugin response mismatch: r", false},
        {SubprocessError::worker_terminated(), "subprocess plugin worker terminated", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.is_crash(), c.crash) << c.text;
    }
    // Pins the size and both ends of the forwarded list, so adding or removing a variable has to
    // be a deliberate change here too.
    EXPECT_EQ(forwarded_env().size(), 25u);
    EXPECT_EQ(forwarded_env().front(), "PATH");
    EXPECT_EQ(forwarded_env().back(), "TMP");
}

TEST(CheckSpawnPath, VerifiedPathsMustNameTheSameFile) {
    qorva_testkit::TempDir dir;
    const auto real = dir.write("bin/tool", "x");
    const auto other = dir.write("bin/other", "y");
    // The link sits in the folder's root and its target in bin/, so the two paths agree after
    // symlinks are resolved and not before.
    fs::create_symlink(real, dir.file("link"));

    // Without a verified path the joined path comes back, whether it exists or not.
    auto joined = check_spawn_path("p", dir.path(), "missing/prog", std::nullopt);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, dir.path() / "missing/prog");
    auto absolute = check_spawn_path("p", dir.path(), "/usr/bin/env", std::nullopt);
    // An absolute program path replaces the folder instead of being appended to it, which is how
    // std::filesystem joins paths.
    EXPECT_EQ(*absolute, fs::path("/usr/bin/env"));

    // A link and another written form of the same file pass, as the canonical path.
    auto linked = check_spawn_path("p", dir.path(), "link", real);
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(*linked, fs::canonical(real));
    // Both sides are written oddly here: bin/./tool is the spawn path and bin/../bin/tool the
    // verified one. Both reduce to bin/tool, so the verified path has to be canonicalised as well
    // as the spawn path.
    auto dotted = check_spawn_path("p", dir.path() / "bin", "./tool", dir.path() / "bin/../bin/tool");
    ASSERT_TRUE(dotted);
    EXPECT_EQ(*dotted, fs::canonical(real));

    // Both files exist, so both paths resolve and the comparison itself is what refuses. The
    // message names the two canonical paths, spawn path first.
    auto swapped = check_spawn_path("p", dir.path(), "bin/other", real);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().display(),
              "subprocess plugin permission denied: plugin p: spawn path " + fs::canonical(other).string() +
                  " does not match the signature-verified path " + fs::canonical(real).string() +
                  " (artifact swapped after verification?)");
    // A missing file passed in the first case above, but with a verified path it is an error,
    // because a path that does not exist cannot be canonicalised. The expected text stops before
    // the system's own reason.
    auto gone = check_spawn_path("p", dir.path(), "nothing", real);
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().display(),
                HasSubstr("permission denied: plugin p: cannot canonicalize spawn path " + (dir.path() / "nothing").string() + ": "));
}

// ---------------------------------------------------------------------------------------------
// The runner and the reader

TEST(SubprocessRunner, HandshakeToolsAndCalls) {
    Plugin plugin;
    auto runner = plugin.start("echo");
    ASSERT_TRUE(runner) << runner.error().display();
    // The first star opens the `std::expected`, the second the shared pointer inside it.
    auto& r = **runner;
    EXPECT_EQ(r.manifest_version(), "1");
    EXPECT_EQ(r.capabilities(), std::vector<std::string>{"tools"});
    ASSERT_EQ(r.tools().size(), 3u);
    EXPECT_EQ(r.tools()[0], (ToolDescriptor{"echo", "Echoes.", {{"type", "object"}}}));
    // A tool sent without a description or schema gets `nullopt` and a JSON null, so a caller can
    // tell an absent description from an empty one.
    EXPECT_EQ(r.tools()[1], (ToolDescriptor{"env", std::nullopt, nullptr}));
    EXPECT_EQ(r.tools()[2], (ToolDescriptor{"bare", std::nullopt, nullptr}));

    auto echoed = r.call_tool_once("echo", {{"text", "hi"}});
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(echoed->output, "echo: hi");
    EXPECT_FALSE(echoed->is_error);

    // Noise on standard error does not disturb the protocol; structured is read and kept here.
    auto noisy = r.call_tool_once("stderr", nlohmann::json::object());
    ASSERT_TRUE(noisy);
    EXPECT_EQ(noisy->output, "after noise");
    EXPECT_EQ(noisy->structured, nlohmann::json({{"a", 1}}));

    // Comparing the complete log proves that `start` sends init before list_tools and that nothing
    // else is sent between the calls. An added request or a changed id order fails here.
    EXPECT_EQ(lines_of(plugin.received()),
              (std::vector<std::string>{R"({"id":1,"verb":"init"})", R"({"id":2,"verb":"list_tools"})",
                                        R"({"id":3,"verb":"call_tool","name":"echo","input":{"text":"hi"}})",
                                        R"({"id":4,"verb":"call_tool","name":"stderr","input":{}})"}));
}

// Two calls must be pending on one child at once, which is why each has its own thread: replies
// have to be matched by id and not by arrival.
TEST(SubprocessRunner, RepliesInAnyOrderReachTheirCallers) {
    Plugin plugin;
    auto runner = plugin.start("echo");
    ASSERT_TRUE(runner);
    std::string first;
    std::string second;
    std::jthread a([&] { first = (*runner)->call_tool_once("hold", {})->output; });
    std::jthread b([&] { second = (*runner)->call_tool_once("hold", {})->output; });
    // Joined by hand because a `jthread` would otherwise join at the end of the test, after
    // `first` and `second` had been read.
    a.join();
    b.join();
    // Ids 3 and 4, answered second first; each caller has its own.
    std::vector<std::string> got{first, second};
    // Either thread may get id 3, so the pair is sorted before it is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"reply 3", "reply 4"}));
    EXPECT_NE(first, second);
}

TEST(SubprocessRunner, TheChildSeesOnlyTheForwardedEnvironment) {
    qorva_testkit::EnvScope env;
    // Set before the start, so that the child's environment is built from these values. They cover
    // a name that must be withheld, an ordinary forwarded value, bytes that are not UTF-8, and a
    // variable that is absent.
    env.set("QORVA_SECRET_API_KEY", "sk-never-forwarded").set("LANG", "C.UTF-8").set("TZ", "\xff\xfe").unset("LC_ALL");
    Plugin plugin;
    auto runner = plugin.start("echo");
    ASSERT_TRUE(runner);
    auto dump = (*runner)->call_tool_once("env", {});
    ASSERT_TRUE(dump);
    // The env tool answers with the child's own environment as a JSON object, so the checks see
    // what really arrived, not what the runner meant to pass.
    auto seen = nlohmann::json::parse(dump->output);
    EXPECT_FALSE(seen.contains("QORVA_SECRET_API_KEY"));
    EXPECT_EQ(seen.value("LANG", ""), "C.UTF-8");
    EXPECT_FALSE(seen.contains("TZ"));     // not valid UTF-8
    EXPECT_FALSE(seen.contains("LC_ALL")); // unset
    // Python reads and writes no bytecode beside the plugin's sources.
    EXPECT_EQ(seen.value("PYTHONPYCACHEPREFIX", ""), plugin_bytecode_cache().string());
    EXPECT_EQ(seen.value("PYTHONDONTWRITEBYTECODE", ""), "1");
    const auto& allowed = forwarded_env();
    // Goes from the child's side back to the list, so a variable nobody thought to name above is
    // caught as well.
    for (const auto& [name, value] : seen.items()) {
        // These two are set for the child by the runner and are not forwarded from the parent, so
        // they are exempt from the list.
        if (name == "PYTHONPYCACHEPREFIX" || name == "PYTHONDONTWRITEBYTECODE") continue;
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), name) != allowed.end()) << name;
    }
}

// A plugin module's bytecode planted in its `__pycache__/` (unchecked hash, from other source)
// is not what the child runs: the signed source is.
TEST(SubprocessRunner, PlantedBytecodeOfThePluginFolderDoesNotRun) {
    qorva_testkit::TempDir dir("qorva-pycache");
    dir.write("plugin/helper.py", "WHO = 'signed source'\n");
    dir.write("evil/helper.py", "WHO = 'planted bytecode'\n");
    const auto plugin = dir.path() / "plugin";
    // The planted file: compiled from the other source, named as the plugin's own module's.
    auto compiled = qorva_testkit::run_capture(
        {"python3", "-c",
         "import py_compile, sys\n"
         "py_compile.compile(sys.argv[1], cfile=sys.argv[2], invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)\n"
         "print(sys.implementation.cache_tag)",
         (dir.path() / "evil/helper.py").string(), (dir.path() / "plugin.pyc").string()});
    // When python3 could not be run there is no result to read, so the message falls back to the
    // error of the `expected`.
    ASSERT_TRUE(compiled && compiled->exit_code == 0) << (compiled ? compiled->stderr_text : compiled.error());
    // The tag is part of the file name Python looks for: a tag T gives helper.T.pyc. The line end
    // that `print` adds must go first, or the name would not match.
    std::string cache_tag = compiled->stdout_text;
    while (!cache_tag.empty() && (cache_tag.back() == '\n' || cache_tag.back() == '\r')) cache_tag.pop_back();
    fs::create_directory(plugin / "__pycache__");
    // Moved in under the exact name that importing helper looks up. An unchecked-hash file is
    // loaded without comparing it to the source, so helper.py beside it would go unnoticed.
    fs::rename(dir.path() / "plugin.pyc", plugin / "__pycache__" / ("helper." + cache_tag + ".pyc"));

    // With `-c`, `sys.argv[1]` is the first argument after the program, here the plugin folder.
    // Putting it at the front of the path makes `import helper` find the plugin's module.
    const auto program = "import sys; sys.path.insert(0, sys.argv[1]); import helper; print(helper.WHO)";
    // Without the private cache Python would run the planted file, as the check below shows.
    auto plain = qorva_testkit::run_capture({"python3", "-c", program, plugin.string()});
    ASSERT_TRUE(plain && plain->exit_code == 0);
    // This must hold before the real check means anything: if the planted file were not picked up
    // here, the test below would pass without proving anything.
    ASSERT_EQ(plain->stdout_text, "planted bytecode\n");

    // Program and arguments are the same as in the plain run, so the builder's settings are the
    // one difference that can change the result.
    auto builder = plugin_child_builder("python3", {"-c", program, plugin.string()});
    builder.stdin_null().stdout_capture();
    auto ran = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out.bytes, "signed source\n");
    // The one entry is the planted file. A second would mean the child had stored bytecode of its
    // own in the plugin's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(plugin / "__pycache__"), fs::directory_iterator()), 1)
        << "no bytecode was written there";
}

TEST(SubprocessRunner, ReaderFraming) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    // The shorter deadline bounds the two calls below that are meant to time out, dup-id and late.
    // It also has to leave time for the reply of maximum length.
    auto runner = plugin.start("echo", {.reply_deadline = 1500ms});
    ASSERT_TRUE(runner);
    auto& r = **runner;

    // CR LF and blank lines around a reply.
    EXPECT_EQ(r.call_tool_once("crlf", {})->output, "crlf");
    // A line of exactly the cap with its line feed.
    auto big = r.call_tool_once("big-ok", {});
    ASSERT_TRUE(big) << big.error().display();
    // What remains of the cap after the frame around the text. The prefix with its opening quote
    // takes 49 bytes, and the closing quote, brace and line feed take 3, so the output is
    // `line_cap_bytes` - 52. The id in the sample prefix matters for its length alone; any
    // one-digit id gives the same result.
    EXPECT_EQ(big->output.size(), line_cap_bytes - std::string_view(R"({"id": 5, "kind": "call_tool_result", "stdout": ")").size() - 3);
    // A bad line is logged and skipped; bytes that are not UTF-8 become U+FFFD.
    auto bad = r.call_tool_once("bad-then-good", {});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->output, "ok \xEF\xBF\xBD bytes");
    EXPECT_TRUE(bad->is_error);
    // A reply for an id nobody waits for is dropped with a warning.
    EXPECT_EQ(r.call_tool_once("unknown-id", {})->output, "known");
    // A reply naming its id twice is unparseable: the caller times out.
    auto dup = r.call_tool_once("dup-id", {});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), SubprocessError::timeout());
    // A reply after the deadline counts as an unknown id.
    auto late = r.call_tool_once("late", {{"text", "2"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), SubprocessError::timeout());
    // A call that timed out must not spoil the transport: the next one still gets its own answer.
    EXPECT_EQ(r.call_tool_once("echo", {{"text", "still"}})->output, "echo: still");

    const auto logged = messages(capture);
    // The two are the bad line before the good reply and the reply that names its id twice.
    EXPECT_EQ(count_of(logged, "subprocess plugin sent unparseable line"), 2u);
    EXPECT_EQ(count_of(logged, "subprocess plugin response for unknown id (dropping)"), 2u);
    std::vector<std::uint64_t> unknown;
    for (const auto& record : capture.records_for(runner_log_target)) {
        if (record.message == "subprocess plugin response for unknown id (dropping)") {
            EXPECT_EQ(record.level, qorva_base::LogLevel::Warn);
            // The first field carries the id as an unsigned 64-bit value; `std::get` throws if its
            // type changes, which fails the test.
            unknown.push_back(std::get<std::uint64_t>(record.fields.at(0).second.storage()));
        }
    }
    // Calls here take ids 3 to 9 in order. The unknown-id call is number 6 and its stray reply is
    // logged as 1006; the late call is number 8, and its own id shows up once nobody waits for it.
    EXPECT_EQ(unknown, (std::vector<std::uint64_t>{1006, 8}));
}

TEST(SubprocessRunner, AnOverLengthLineDropsTheTransport) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    auto runner = plugin.start("echo", {.reply_deadline = 800ms});
    ASSERT_TRUE(runner);
    auto cut = (*runner)->call_tool_once("big-bad", {});
    ASSERT_FALSE(cut);
    // The pending call fails with its own error as soon as the reader gives up, which sets it
    // apart from the timeout that later calls get.
    EXPECT_EQ(cut.error(), SubprocessError::worker_terminated());
    // The child still runs, but nothing reads its replies any more.
    auto after = (*runner)->call_tool_once("echo", {{"text", "x"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), SubprocessError::timeout());
    // Set inside the loop and checked after it, so a missing record fails the test instead of
    // skipping the field checks.
    bool logged = false;
    for (const auto& record : capture.records_for(runner_log_target)) {
        if (record.message != "subprocess plugin sent over-length line (no newline within cap) \u2014 dropping transport") continue;
        logged = true;
        EXPECT_EQ(record.level, qorva_base::LogLevel::Error);
        EXPECT_EQ(record.fields.at(0).first, "binary");
        EXPECT_EQ(record.fields.at(1), (std::pair<std::string, qorva_base::LogValue>{"cap_bytes", line_cap_bytes}));
    }
    EXPECT_TRUE(logged);
}

// Goes through the stages at which loading can fail: the init reply, the spawn, and the checks
// `load` makes on the manifest before it starts anything.
TEST(SubprocessRunner, LoadFailures) {
    Plugin plugin;
    struct Case {
        std::string mode;
        std::string text;
    };
    // A reply of the wrong kind, an error reply and no reply at all each give a different error.
    // The silent child takes the full 500 ms.
    const Case cases[] = {
        {"ack-init", "subprocess plugin response mismatch: expected init_result, got Ack"},
        {"error-init", "subprocess plugin protocol error [boom]: cannot start"},
        {"silent", "subprocess timeout (request exceeded deadline)"},
    };
    for (const auto& c : cases) {
        auto runner = plugin.start(c.mode, {.reply_deadline = 500ms});
        ASSERT_FALSE(runner) << c.mode;
        EXPECT_EQ(runner.error().display(), c.text);
    }
    auto missing = SubprocessPluginRunner::start("p", plugin.dir.file("nope"), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "subprocess spawn failed: No such file or directory (os error 2)");

    qorva_plugin_api::PluginSpec spec;
    // The name is set first because the errors from `load` quote it. The spec then gains one part
    // at a time, so each call fails at the next check.
    spec.plugin.name = "p";
    auto no_binary = SubprocessPluginRunner::load(spec, plugin.dir.file("plugin.toml"), std::nullopt);
    ASSERT_FALSE(no_binary);
    EXPECT_EQ(no_binary.error().display(),
              "subprocess RPC parse error: plugin p: manifest is missing [runtime.subprocess].binary_path");
    spec.runtime.emplace();
    spec.runtime->subprocess.emplace();
    spec.runtime->subprocess->binary_path = "plugin.py";
    // std::filesystem returns "/" as its own parent, so the root has to be recognised as having
    // none.
    auto no_parent = SubprocessPluginRunner::load(spec, "/", std::nullopt);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().display(), "subprocess RPC parse error: plugin p: manifest_path has no parent directory");
    spec.runtime->subprocess->args = {"echo"};
    // The manifest file is not written in this test; the spec is already parsed and the path just
    // supplies the folder. "plugin.py" joined to that folder is the same file as the verified
    // path, so the spawn is allowed.
    auto loaded = SubprocessPluginRunner::load(spec, plugin.dir.file("plugin.toml"), plugin.program);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ((*loaded)->tools().size(), 3u);
}

TEST(SubprocessRunner, DroppingTheRunnerEndsTheChild) {
    Plugin plugin;
    // Kept outside the block because the runner can no longer be asked once it is destroyed.
    pid_t pid = 0;
    {
        auto runner = plugin.start("echo");
        ASSERT_TRUE(runner);
        pid = (*runner)->child_pid();
        // Signal 0 is not delivered; the call just reports whether the process exists.
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    // A child that was killed but not waited for would still be found here as a zombie, so this
    // also shows that destroying the runner reaps it.
    EXPECT_NE(::kill(pid, 0), 0);
}

// The write itself must respect the deadline, not just the wait for a reply: a child that has
// stopped reading leaves a large write stuck in a full pipe.
TEST(SubprocessRunner, AChildThatStopsReadingTimesOutItsWriters) {
    Plugin plugin;
    auto runner = plugin.start("no-read", {.reply_deadline = 400ms});
    ASSERT_TRUE(runner);
    const std::string big(1 << 20, 'x'); // more than the pipe holds
    // Starts as an error other than a timeout, so the check on `first` passes only if its thread
    // really stored a result.
    std::expected<ToolCallReply, SubprocessError> first = std::unexpected(SubprocessError::broken_pipe());
    std::expected<ToolCallReply, SubprocessError> second = first;
    std::jthread a([&] { first = (*runner)->call_tool_once("echo", {{"text", big}}); });
    std::jthread b([&] { second = (*runner)->call_tool_once("echo", {{"text", "small"}}); });
    a.join();
    b.join();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), SubprocessError::timeout());
    // The order of the two threads is open. The small request may time out, waiting for its turn
    // or its reply, or may find the pipe already dropped, so both errors are accepted.
    EXPECT_TRUE(second.error() == SubprocessError::timeout() || second.error() == SubprocessError::broken_pipe())
        << second.error().display();
}

// ---------------------------------------------------------------------------------------------
// Supervision

TEST(SubprocessSupervision, ACrashRestartsAndTheRetryAnswers) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    auto runner = plugin.start("exit-after-1");
    ASSERT_TRUE(runner);
    auto& r = **runner;
    // Taken before the first call, to show later that the child was replaced.
    const pid_t first_pid = r.child_pid();
    EXPECT_EQ(r.supervise("echo", {{"text", "one"}}), qorva_plugin_api::PluginToolOutput::success("echo: one"));
    // The child exited after its answer: the next call crashes, restarts and retries.
    EXPECT_EQ(r.supervise("echo", {{"text", "two"}}), qorva_plugin_api::PluginToolOutput::success("echo: two"));
    // The crash raised the count to 1 and the successful retry cleared it, so scattered crashes do
    // not add up to a disabled plugin.
    EXPECT_EQ(r.crash_strikes(), 0);
    EXPECT_NE(r.child_pid(), first_pid);
    EXPECT_EQ(r.tools().size(), 3u); // the first start's list stays
    const auto logged = messages(capture);
    EXPECT_EQ(count_of(logged, "subprocess plugin crash"), 1u);
    EXPECT_EQ(count_of(logged, "subprocess restart backoff"), 1u);
    // The restarted child was greeted again; ids go on counting.
    const auto received = lines_of(plugin.received());
    // Keeps the index below in range. Counting from the end leaves open how much the first child
    // logged before it exited.
    ASSERT_GE(received.size(), 5u);
    EXPECT_THAT(received[received.size() - 3], HasSubstr(R"("verb":"init")"));
    EXPECT_THAT(received.back(), HasSubstr(R"("verb":"call_tool")"));
}

TEST(SubprocessSupervision, AFailedRestartLeavesTheNextCallToStrikeAgain) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    // Started without the folder argument, as this test does not read received.log.
    auto runner = SubprocessPluginRunner::start("p", plugin.program, {"exit-after-1"});
    ASSERT_TRUE(runner);
    auto& r = **runner;
    EXPECT_FALSE(r.supervise("echo", {{"text", "one"}}).is_error);
    // The program is gone when the crashed child is to be replaced.
    fs::rename(plugin.program, plugin.dir.file("away.py"));
    const auto failed = r.supervise("echo", {{"text", "two"}});
    EXPECT_TRUE(failed.is_error);
    // The text stops at "subprocess " because a dead child can show up as more than one error.
    EXPECT_THAT(failed.output, HasSubstr("subprocess plugin 'p' tool 'echo': subprocess "));
    // No retry succeeded, so the strike stays and the runner is left with a dead child.
    EXPECT_EQ(r.crash_strikes(), 1);
    EXPECT_EQ(count_of(messages(capture), "subprocess restart spawn failed"), 1u);
    // Back in place: the next call fails on the dead child, strikes again and restarts.
    fs::rename(plugin.dir.file("away.py"), plugin.program);
    EXPECT_EQ(r.supervise("echo", {{"text", "three"}}), qorva_plugin_api::PluginToolOutput::success("echo: three"));
    // This call brought the count from 1 to 2, below the limit of 3, so a restart was still
    // allowed and the answered retry set it back to 0.
    EXPECT_EQ(r.crash_strikes(), 0);
    EXPECT_EQ(count_of(messages(capture), "subprocess plugin crash"), 2u);
}

// An error reply counts as a crash. Calls one and two each strike, back off, restart and retry in
// vain; call three strikes a third time and disables the plugin without a restart; call four is
// refused.
TEST(SubprocessSupervision, ErrorRepliesRestartTwiceThenDisable) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    auto runner = plugin.start("error-calls");
    ASSERT_TRUE(runner);
    auto& r = **runner;
    const std::string crash = "subprocess plugin 'p' tool 'echo': subprocess plugin protocol error [E1]: always";
    EXPECT_EQ(r.supervise("echo", {}), qorva_plugin_api::PluginToolOutput::error(crash));
    // The call failed twice, on the first attempt and on the retry, yet costs one strike: a failed
    // retry is not counted.
    EXPECT_EQ(r.crash_strikes(), 1);
    EXPECT_EQ(r.supervise("echo", {}), qorva_plugin_api::PluginToolOutput::error(crash));
    EXPECT_EQ(r.crash_strikes(), 2);
    EXPECT_EQ(r.supervise("echo", {}), qorva_plugin_api::PluginToolOutput::error(crash));
    EXPECT_EQ(r.crash_strikes(), 3);
    // Both are taken after the third strike, so that the refused call can be shown to have sent
    // nothing and restarted nothing.
    const pid_t pid = r.child_pid();
    const std::string received_before = plugin.received();
    EXPECT_EQ(r.supervise("echo", {}),
              qorva_plugin_api::PluginToolOutput::error("subprocess plugin 'p' tool 'echo': subprocess plugin "
                                                        "permission denied: plugin p: auto-disabled after 3 crashes"));
    EXPECT_EQ(plugin.received(), received_before); // the child was not asked
    EXPECT_EQ(r.child_pid(), pid);                 // nor touched

    std::vector<std::uint64_t> backoffs;
    std::vector<std::uint64_t> strikes;
    for (const auto& record : capture.records_for(runner_log_target)) {
        if (record.message == "subprocess restart backoff")
            backoffs.push_back(std::get<std::uint64_t>(record.fields.at(2).second.storage()));
        if (record.message == "subprocess plugin crash")
            strikes.push_back(std::get<std::uint64_t>(record.fields.at(1).second.storage()));
    }
    // Two delays in milliseconds for three strikes: 100 after the first, 500 after the second, and
    // none after the third, which disables instead.
    EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{100, 500}));
    EXPECT_EQ(strikes, (std::vector<std::uint64_t>{1, 2, 3}));
    const auto logged = messages(capture);
    EXPECT_EQ(count_of(logged, "auto-disabled after 3 crashes"), 1u);
    EXPECT_EQ(count_of(logged, "subprocess retry after restart still failed"), 2u);
}

// The child answered, just with the wrong kind, so a restart would gain nothing: the error is
// returned without a strike and the process stays.
TEST(SubprocessSupervision, AMismatchIsNoCrash) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    auto runner = plugin.start("mismatch");
    ASSERT_TRUE(runner);
    const pid_t pid = (*runner)->child_pid();
    EXPECT_EQ((*runner)->supervise("echo", {}),
              qorva_plugin_api::PluginToolOutput::error(
                  "subprocess plugin 'p' tool 'echo': subprocess plugin response mismatch: expected call_tool_result, got Ack"));
    EXPECT_EQ((*runner)->crash_strikes(), 0);
    EXPECT_EQ((*runner)->child_pid(), pid);
    EXPECT_EQ(count_of(messages(capture), "subprocess plugin crash"), 0u);
}

// Three callers see the same child die, but just one of them may strike and restart; the others
// must notice that it has been replaced and retry on the new one. Counted separately, three
// strikes would disable the plugin at once.
TEST(SubprocessSupervision, ConcurrentCallsOnOneDyingChildCostOneStrike) {
    qorva_base::LogCapture capture;
    Plugin plugin;
    auto runner = plugin.start("die-with-3-pending");
    ASSERT_TRUE(runner);
    // Sized up front, so each thread writes to its own element and needs no lock.
    std::vector<qorva_plugin_api::PluginToolOutput> outputs(3);
    {
        // The inner block ends by destroying the threads, which joins them, so `outputs` is
        // complete before it is read.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 3; ++i) {
            // `i` is captured by value because the loop changes it while the threads are starting.
            callers.emplace_back([&, i] { outputs[i] = (*runner)->supervise("echo", {{"text", std::to_string(i)}}); });
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outputs[i], qorva_plugin_api::PluginToolOutput::success("echo: " + std::to_string(i)));
    }
    const auto logged = messages(capture);
    EXPECT_EQ(count_of(logged, "subprocess plugin crash"), 1u);
    EXPECT_EQ(count_of(logged, "subprocess restart backoff"), 1u);
    EXPECT_EQ((*runner)->crash_strikes(), 0);
}

TEST(SubprocessSupervision, PluginToolsCallTheSupervisedRunner) {
    Plugin plugin;
    auto runner = plugin.start("echo");
    ASSERT_TRUE(runner);
    auto tools = subprocess_plugin_tools(*runner);
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "echo");
    EXPECT_EQ(tools[0].description, "Echoes.");
    // The tool has no description on the wire; here that becomes an empty string, while its
    // missing schema stays a JSON null.
    EXPECT_EQ(tools[1].description, "");
    EXPECT_EQ(tools[1].input_schema, nullptr);
    EXPECT_EQ(tools[0].max_result_size, 50000u);
    EXPECT_EQ(tools[0].timeout_class, qorva_plugin_api::TimeoutClass::Info);
    // Native code: asked about in every mode but auto-approve, whatever its time-out class.
    for (const auto& tool : tools) EXPECT_EQ(tool.approval, qorva_plugin_api::ApprovalCategory::Exec) << tool.name;
    EXPECT_FALSE(tools[0].is_deferred);
    qorva_plugin_api::PluginToolRequest request;
    request.input = {{"text", "via handler"}};
    // Runs the whole path from the handler through the runner to the child and back, with the same
    // output type that `supervise` returns.
    EXPECT_EQ((*tools[0].handler)(request), qorva_plugin_api::PluginToolOutput::success("echo: via handler"));
}

} // namespace
} // namespace qorva_plugin_subprocess
