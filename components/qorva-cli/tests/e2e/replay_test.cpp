// The program's --replay output: the report on standard output, failures on standard error.
#include "cli_process.hpp"

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qorva_cli {
namespace {

using nlohmann::json;

// The text of a trace file: the recording version, the session id and the events.
std::string trace_file(std::string_view version, std::string_view session, json events) {
    return json{{"qorva_version", version}, {"session_id", session}, {"events", std::move(events)}}
        .dump();
}

const json user = {{"type", "UserMessage"}, {"ts_ms", 1}, {"text", "hi"}};
const json llm = {{"type", "LlmCall"},      {"ts_ms", 2},          {"provider", "anthropic"},
                  {"model", "m"},           {"prompt_tokens", 10}, {"completion_tokens", 3},
                  {"response", "yo"}};
const json session_end = {{"type", "SessionEnd"}, {"ts_ms", 9}, {"reason", "done"}};

struct ReplayFiles {
    qorva_testkit::TempHome home;
    std::string write(const std::string& name, const std::string& text) {
        return home.dir().write(name, text).string();
    }
};

TEST(ReplayProcess, TraceOkAndDiffReports) {
    ReplayFiles files;
    const std::string three =
        files.write("three.json", trace_file("0.10.0", "abc", {user, llm, session_end}));
    const std::string two = files.write("two.json", trace_file("0.9.0", "other", {user, llm}));
    const std::string empty = files.write("empty.json", trace_file("0.10.0", "e", json::array()));

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--replay", three}, 0, "trace ok: 3 events from session abc\n", ""},
        {{"--replay", three, "--replay-diff", three}, 0,
         "trace ok: 3 events from session abc\n3 diff entries (0 changed)\n", ""},
        {{"--replay", two, "--replay-force-version-skew", "--replay-diff", three}, 0,
         "trace ok: 2 events from session other\n3 diff entries (1 changed)\n"
         "  [Added] event #2: Some(SessionEnd { ts_ms: 9, reason: \"done\" })\n",
         ""},
        {{"--replay", three, "--replay-diff", empty}, 0,
         "trace ok: 3 events from session abc\n3 diff entries (3 changed)\n"
         "  [Removed] event #0: Some(UserMessage { ts_ms: 1, text: \"hi\" })\n"
         "  [Removed] event #1: Some(LlmCall { ts_ms: 2, provider: \"anthropic\", model: \"m\", "
         "prompt_tokens: 10, completion_tokens: 3, response: \"yo\" })\n"
         "  [Removed] event #2: Some(SessionEnd { ts_ms: 9, reason: \"done\" })\n",
         ""},
        {{"--replay", empty, "--replay-diff", empty}, 0,
         "trace ok: 0 events from session e\n0 diff entries (0 changed)\n", ""},
        {{"--replay", two}, 1, "",
         "Error: version skew: trace 0.9.0, runtime 0.10.0 (pass --replay-force-version-skew to "
         "override)\n"},
        {{"--replay", files.home.root().string() + "/missing.json"}, 1, "",
         "Error: failed to load trace from '" + files.home.root().string() +
             "/missing.json': trace io: No such file or directory (os error 2)\n"},
        {{"--replay", three, "--replay-diff", files.home.root().string() + "/missing.json"}, 1,
         "trace ok: 3 events from session abc\n",
         "Error: trace io: No such file or directory (os error 2)\n\nCaused by:\n    No such "
         "file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        auto run = testing::run_cli(c.args);
        EXPECT_EQ(run.code, c.code) << c.args[1];
        EXPECT_EQ(run.out, c.out) << c.args[1];
        EXPECT_EQ(run.err, c.err) << c.args[1];
    }
}

TEST(ReplayProcess, ChangedEntriesShowTheFirstTracesEvent) {
    ReplayFiles files;
    const json hello = {{"type", "UserMessage"}, {"ts_ms", 1}, {"text", "hello"}};
    const std::string a = files.write("a.json", trace_file("0.10.0", "a", {user, session_end}));
    const std::string b = files.write("b.json", trace_file("0.10.0", "b", {hello, session_end}));
    auto run = testing::run_cli({"--replay", a, "--replay-diff", b});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "trace ok: 2 events from session a\n2 diff entries (1 changed)\n"
                       "  [Changed] event #0: Some(UserMessage { ts_ms: 1, text: \"hi\" })\n");
}

} // namespace
} // namespace qorva_cli
