// The one-shot prompt and the line prompt on a real terminal and through pipes: the answer stays
// on screen, and the run's stops and failures are reported once and as what they are.

#include "cli_process.hpp"
#include "tui/tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
// Named, so that the fixtures of the test files batched with this one do not clash.
namespace terminal_runs_test {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::occurrences;

// Drives the real program with scripted provider answers and checks what reaches the screen,
// standard output, standard error and the server. A test queues its answers, runs the program in a
// tmux pane, through pipes or under a shell that redirects its output, then matches the texts and
// often the number of requests, which shows whether anything was retried or sent needlessly.
// Answers are queued before the prompt that consumes them, and in the order the requests will
// come. A fixture owns its home and server, so configuration and leftover answers do not pass from
// one to another.
struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;

    std::vector<std::string> args(std::vector<std::string> rest = {}) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test",
                                     "--base-url", server.url()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    void write_config(const std::string& text) const {
        std::filesystem::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml") << text;
    }
};

/// A text answer in `pieces`, the first of them held back long enough for the spinner to draw
/// a few frames, the others following in chunks of their own.
qorva_testkit::Response slow_first_answer(const std::vector<std::string>& pieces,
                                          std::string_view stop_reason = "end_turn") {
    std::vector<qorva_testkit::Chunk> chunks;
    // The 300 ms sit on the message start, which carries no text, so the program is left waiting
    // with nothing to print. The 12 is the input token count that the statistics line later shows.
    chunks.push_back({testing::message_start(12), std::chrono::milliseconds(300)});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Only the first piece opens the content block; the later ones are further deltas to the
        // same block 0, so the pieces must come out as one continuous text.
        std::string data = i == 0 ? testing::block_start(0, json{{"type", "text"}, {"text", ""}}) : "";
        data += testing::delta(0, json{{"type", "text_delta"}, {"text", pieces[i]}});
        chunks.push_back({data, std::chrono::milliseconds(i == 0 ? 0 : 40)});
    }
    // The end of the message carries the stop reason and 7 output tokens, the other half of the
    // statistics line.
    chunks.push_back({testing::block_stop(0) + testing::message_end(stop_reason, 7)});
    return qorva_testkit::Response::sse(std::move(chunks));
}

// --- on a terminal -----------------------------------------------------------------------------

TEST(TerminalRuns, EveryOneShotAnswerStaysOnTheScreen) {
    if (auto missing = testing::missing_tmux(); !missing.empty()) GTEST_SKIP() << missing;
    const std::vector<std::string> pieces = {"Hello from the ", "scripted model. ", "All done."};
    // Each round has its own home, server and pane, so text left by an earlier round cannot
    // satisfy a later one.
    for (int run = 0; run < 20; ++run) {
        Fixture f;
        f.server.enqueue(slow_first_answer(pieces));
        testing::Tmux pane(f.home, f.args({"say hi"}));
        ASSERT_TRUE(pane.started());
        // The exit marker appears once the program has ended, so this screen already reflects
        // whatever it erased on its way out.
        const std::string screen = pane.wait_for("EXIT=");
        EXPECT_THAT(screen, HasSubstr("EXIT=0")) << screen;
        // The whole answer, on a line of its own: nothing cleared it, and the output ended its
        // line.
        EXPECT_THAT(screen, HasSubstr("\u23fa Hello from the scripted model. All done.\n"))
            << "run " << run << ":\n" << screen;
        EXPECT_THAT(screen, Not(HasSubstr("Thinking"))) << "run " << run << ":\n" << screen;
        EXPECT_THAT(screen, HasSubstr("[turns: 1 | tokens: 12 in / 7 out]")) << screen;
    }
}

TEST(TerminalRuns, EveryLineModeAnswerStaysOnTheScreen) {
    if (auto missing = testing::missing_tmux(); !missing.empty()) GTEST_SKIP() << missing;
    Fixture f;
    const std::vector<std::string> names = {"one", "two", "three", "four", "five"};
    // All five answers are queued up front and taken in order, which pairs answer n with question
    // n only as long as each question makes exactly one request; the count at the end of the test
    // checks that.
    for (const auto& name : names)
        f.server.enqueue(slow_first_answer({"Answer ", name, " is complete."}));
    testing::Tmux pane(f.home, f.args({"--no-tui"}));
    ASSERT_TRUE(pane.started());
    (void)pane.wait_for("> ");
    for (std::size_t turn = 0; turn < names.size(); ++turn) {
        pane.literal("question " + names[turn]);
        pane.keys({"Enter"});
        // The turn is over once its statistics (cumulative over the session) are shown.
        const std::string stats = "[turns: 1 | tokens: " + std::to_string(12 * (turn + 1)) +
                                  " in / " + std::to_string(7 * (turn + 1)) + " out]";
        // For the third question (turn 2) this waits for "[turns: 1 | tokens: 36 in / 21 out]".
        // Because the totals grow with every question, the statistics of an earlier one that are
        // still on screen cannot end the wait too soon.
        const std::string screen = pane.wait_for(stats);
        const std::string answer = "\u23fa Answer " + names[turn] + " is complete.\n";
        EXPECT_THAT(screen, HasSubstr(answer)) << "turn " << turn << ":\n" << screen;
        EXPECT_THAT(screen, Not(HasSubstr("Thinking"))) << screen;
    }
    pane.literal("/quit");
    pane.keys({"Enter"});
    EXPECT_THAT(pane.wait_for("EXIT="), HasSubstr("EXIT=0"));
    EXPECT_EQ(f.server.request_count(), names.size());
}

// --- the line prompt's commands ------------------------------------------------------------------

TEST(TerminalRuns, PluginAndSkillCommandsSeeTheSessionsRegistries) {
    Fixture f;
    // The four commands arrive through a pipe, one per line, as if typed at the line prompt. No
    // answer is queued, because none of them should reach the model.
    auto run = testing::run_cli(f.args({"--no-color", "--no-tui"}),
                                {.stdin_bytes = "/plugin list\n/plugin install foo\n/skill list\n/quit\n"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("/plugin list: no on-disk plugin runtime handles loaded in this "
                                   "session (built-in static plugins are wired directly into the "
                                   "engine and are not enumerated here)."));
    EXPECT_THAT(run.err, HasSubstr("/plugin install foo: install records live on disk and require a "
                                   "restart for this session to pick up the new plugin."));
    EXPECT_THAT(run.err, HasSubstr("Skills in catalog ("));
    EXPECT_THAT(run.err, Not(HasSubstr("needs the runtime")));
    EXPECT_EQ(f.server.request_count(), 0u);
}

// --- stops and their texts -----------------------------------------------------------------------

TEST(TerminalRuns, OnlyAnAnswerCutAtTheTokenLimitIsCalledTruncated) {
    // Three runs end early for different reasons, and only the one whose answer has the stop
    // reason max_tokens may carry this text. The other two must name their own limit.
    const std::string truncated = "[truncated] response stopped at the max_tokens budget";
    {
        Fixture f;
        f.server.enqueue(slow_first_answer({"cut"}, "max_tokens"));
        auto run = testing::run_cli(f.args({"--no-color", "go"}));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_THAT(run.err, HasSubstr(truncated));
    }
    {
        Fixture f;
        // The tool call calls for a second request to hand back its result, but the limit of one
        // turn stops the run first, so a single queued answer is enough.
        f.server.enqueue(testing::tool_answer("toolu_1", "Glob", json{{"pattern", "*.none"}}));
        auto run = testing::run_cli(f.args({"--no-color", "--auto-approve", "--max-turns", "1", "go"}));
        EXPECT_THAT(run.err, HasSubstr("Run stopped: reached the configured max_turns limit (1)."));
        EXPECT_THAT(run.err, Not(HasSubstr(truncated))) << run.err;
    }
    {
        Fixture f;
        f.write_config("[session_cap]\nmax_tokens_in = 1\n");
        // This one answer already takes the session past its cap of 1 input token. The notice
        // names the cap per_session_tokens, not the configuration key max_tokens_in.
        f.server.enqueue(testing::text_answer("spent", 40, 6));
        auto run = testing::run_cli(f.args({"--no-color", "go"}));
        EXPECT_THAT(run.err, HasSubstr("Run stopped: budget cap 'per_session_tokens' exceeded"));
        EXPECT_THAT(run.err, Not(HasSubstr(truncated))) << run.err;
    }
}

TEST(TerminalRuns, AWallTimeStopIsTheBudgetsStopNotAProviderFailure) {
    Fixture f;
    // Only the 2 second limit can end this run. The other two keys are there to draw the note
    // about caps that are not enforced.
    f.write_config("[budget]\nmax_wall_time_secs = 2\nmax_tokens_in = 10\nmax_cost_usd = 0.5\n");
    // The answer never comes: the budget's watchdog ends the run.
    f.server.enqueue(qorva_testkit::Response::sse({{testing::message_start(5)}, {"never"}}).stall_after(1));
    // The server sends the message start and then stalls, so this call returns only when the
    // program gives up by itself.
    auto run = testing::run_cli(f.args({"--no-color", "wait"}));
    // A time limit is said as one, not as a spend ceiling.
    EXPECT_THAT(run.err, ::testing::ContainsRegex("Run stopped: the run reached its wall-time limit \\(2 s; ran "
                                                  "[0-9]+\\.[0-9][0-9] s\\)\\."))
        << run.err;
    // Ending the run breaks off an open request, which could pass for a failed connection. The
    // absence of these words, and the single request counted below, show that it was neither
    // reported nor retried as one.
    EXPECT_THAT(run.err, Not(HasSubstr("spend ceiling"))) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("retrying"))) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Provider"))) << run.err;
    EXPECT_EQ(f.server.request_count(), 1u);
    // The caps that never stop a run are named once, at the start.
    EXPECT_EQ(occurrences(run.err, "note: [budget] max_tokens_in, max_cost_usd are not enforced and never "
                             "stop a run; only max_wall_time_secs does."),
              1u)
        << run.err;
    // With a single unenforced key the note changes to the singular: "is not enforced and never
    // stops" in place of "are not enforced and never stop".
    Fixture one;
    one.write_config("[budget]\nmax_tokens_out = 10\n");
    one.server.enqueue(testing::text_answer("fine"));
    auto single = testing::run_cli(one.args({"--no-color", "go"}));
    EXPECT_EQ(occurrences(single.err, "note: [budget] max_tokens_out is not enforced and never stops a run; only "
                                "max_wall_time_secs does."),
              1u)
        << single.err;
}

TEST(TerminalRuns, ARefusedKeyIsSaidToRestWithTheTimeLeft) {
    Fixture f;
    f.server.enqueue(qorva_testkit::Response::json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
    // Two lines make two turns, and the end of the input closes the session without a /quit. The
    // first turn uses up the only queued answer, the 401; the second has to be turned down
    // locally.
    auto run = testing::run_cli(f.args({"--no-color", "--no-tui"}), {.stdin_bytes = "first\nsecond\n"});
    EXPECT_THAT(run.err, HasSubstr("invalid x-api-key"));
    EXPECT_THAT(run.err, HasSubstr("The provider refused the API key (HTTP 401); it rests for another "));
    // A key was given on the command line, so saying that there is none would mislead the user; it
    // is only set aside for a time.
    EXPECT_THAT(run.err, Not(HasSubstr("No API key"))) << run.err;
    EXPECT_EQ(f.server.request_count(), 1u); // the resting key is not sent again
}

TEST(TerminalRuns, AnUnreachableEndpointsErrorIsShownOnce) {
    qorva_testkit::TempHome home;
    // No server is set up here: the address is port 1 on the loopback interface, where normally
    // nothing listens, so the connection itself fails and there is no HTTP status to report.
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                 "http://127.0.0.1:1", "--no-color", "hello"});
    EXPECT_NE(run.code, 0);
    // The request's own three attempts were made; the turn does not ask again on top of them.
    EXPECT_EQ(occurrences(run.err, "error: Provider error: Connection error: "), 1u) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("retrying (attempt"))) << run.err;
}

TEST(TerminalRuns, ACutOffAnswerIsShownOnceAndSaidToBeRetried) {
    Fixture f;
    // Builds an answer that breaks off: of its three chunks only the message start and "The first
    // half" are sent before the connection closes, so the client sees neither " and the rest." nor
    // an end of the message.
    const auto cut = [] {
        return qorva_testkit::Response::sse(
                   {{testing::message_start(9)},
                    {testing::block_start(0, json{{"type", "text"}, {"text", ""}}) +
                     testing::delta(0, json{{"type", "text_delta"}, {"text", "The first half"}})},
                    {testing::delta(0, json{{"type", "text_delta"}, {"text", " and the rest."}})}})
            .cut_after(2);
    };
    f.server.enqueue(cut());
    // The second answer starts again from the beginning, as a provider would, so its first delta
    // repeats text that is already printed. Without the program skipping it, standard output would
    // hold "The first half" twice.
    f.server.enqueue(qorva_testkit::Response::sse(
        {{testing::message_start(9)},
         {testing::block_start(0, json{{"type", "text"}, {"text", ""}}) +
          testing::delta(0, json{{"type", "text_delta"}, {"text", "The first half"}})},
         {testing::delta(0, json{{"type", "text_delta"}, {"text", " and the rest."}}) +
          testing::block_stop(0) + testing::message_end("end_turn", 4)}}));
    auto run = testing::run_cli(f.args({"--no-color", "tell me"}));
    EXPECT_EQ(run.code, 0) << run.err;
    // The retry's repetition of the shown text is left out, and the notes, on standard error
    // only, break no line of the answer.
    EXPECT_EQ(run.out, "The first half and the rest.\n");
    EXPECT_THAT(run.err, HasSubstr("retrying (attempt 1/2)"));
    EXPECT_THAT(run.err, HasSubstr("The answer was cut off and is asked for again; the text already "
                                   "shown is not repeated."));
    EXPECT_EQ(f.server.request_count(), 2u);
}

TEST(TerminalRuns, AnAnswerRetriedAfterACutLandsInAFileAsOneLine) {
    Fixture f;
    const std::vector<std::string> pieces = {"Scripted answer ", "marker-9q2 finished ", "here."};
    // Makes the same answer whole or cut: 0 leaves it complete, any other value is the number of
    // chunks sent before the connection closes. There are four chunks, the message start and one
    // for each piece.
    const auto answer = [&pieces](std::size_t cut_after) {
        std::vector<qorva_testkit::Chunk> chunks{{testing::message_start(9)}};
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string data = i == 0 ? testing::block_start(0, json{{"type", "text"}, {"text", ""}}) : "";
            data += testing::delta(0, json{{"type", "text_delta"}, {"text", pieces[i]}});
            // The closing events travel with the last piece, so a cut after 3 chunks loses "here."
            // together with the end of the message.
            if (i + 1 == pieces.size()) data += testing::block_stop(0) + testing::message_end("end_turn", 4);
            chunks.push_back({data});
        }
        auto response = qorva_testkit::Response::sse(std::move(chunks));
        // The message start and the first two pieces of the text, then the connection closes.
        return cut_after == 0 ? std::move(response) : std::move(response).cut_after(cut_after);
    };
    f.server.enqueue(answer(3));
    f.server.enqueue(answer(0));
    const auto file = f.home.root() / "answer.txt";
    // After -c and the script, sh takes the next argument as $0, here the program, and the rest as
    // "$@". Because of exec the program replaces the shell, so the exit status and standard error
    // collected below are its own.
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" > \"$QORVA_ANSWER_FILE\"", testing::cli_exe()};
    for (auto& arg : f.args({"--no-color", "tell me"})) args.push_back(arg);
    qorva_runtime::ProcessBuilder shell("/bin/sh");
    // The path reaches the script as a variable and is expanded inside quotes, so spaces or other
    // special characters in the temporary folder's name need no escaping.
    shell.args(args).env("QORVA_ANSWER_FILE", file.string());
    // The child would otherwise inherit these from whoever runs the tests, and a provider, key or
    // model set there could change the run.
    for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "NO_COLOR", "QUORVEL_LOG",
                             "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
        shell.env_remove(name);
    shell.stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    auto child = shell.spawn();
    ASSERT_TRUE(child.has_value()) << child.error().display();
    // This token never cancels, which leaves the 60 second timeout as the only bound on the wait.
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value()) << output.error().display();
    // A process that ended without an exit code, for instance by a signal, counts as -1 and fails
    // the check.
    EXPECT_EQ(output->status.code().value_or(-1), 0) << output->err.bytes;
    EXPECT_EQ(f.server.request_count(), 2u);
    std::ifstream in(file, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The file holds the answer alone: no bullet of the screen's.
    EXPECT_EQ(written, "Scripted answer marker-9q2 finished here.\n");
    EXPECT_THAT(output->err.bytes, HasSubstr("retrying (attempt 1/2)"));
}

TEST(TerminalRuns, AModelThePriceTableLacksIsSaidOnceAndAnIdItKnowsIsPriced) {
    // The prefix stops before the model name, so the negative check further down catches a miss
    // reported under any name for this provider.
    const std::string miss = "cost-catalog miss for anthropic/";
    {
        // Two requests in one run, and still one line.
        Fixture f;
        f.server.enqueue(testing::tool_answer("toolu_1", "Glob", json{{"pattern", "*.none"}}));
        f.server.enqueue(testing::text_answer("done"));
        auto run = testing::run_cli(f.args({"--no-color", "--auto-approve", "--model", "claude-unknown-9", "go"}));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(occurrences(run.err, miss + "claude-unknown-9 \xE2\x80\x94 billing at compat-fallback rate"), 1u)
            << run.err;
    }
    // Neither id may be reported as a miss, whether its date suffix is joined by "@" or by "-".
    for (const char* model : {"claude-sonnet-4-6@20250514", "claude-sonnet-4-5-20250929"}) {
        Fixture f;
        f.server.enqueue(testing::text_answer("done"));
        auto run = testing::run_cli(f.args({"--no-color", "--model", model, "go"}));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_THAT(run.err, Not(HasSubstr(miss))) << model << "\n" << run.err;
    }
}

} // namespace terminal_runs_test
} // namespace
} // namespace qorva_cli
