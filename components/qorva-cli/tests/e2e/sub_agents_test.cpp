// Spawn and Delegate end to end: the real program in one-shot mode against a loopback server that
// speaks the Anthropic Messages format, answering the parent and its children alike. Children
// are told apart by their tool lists (they never hold Spawn or Delegate).

#include "cli_process.hpp"
#include "json_stream/host_driver.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_testkit::Request;
using qorva_testkit::Response;

using testing::tool_names;

// Each test builds a Scripted, which plays the model, then runs the program against its server and
// checks the recorded requests together with the output. A request that offers the tool under test
// is taken for the parent's; the others are taken for children's. The parent's first request
// carries no tool result and is answered with the tool call, and its second carries the children's
// outcome, which parent_result hands to the test. The child hook and the files under home have to
// be in place before the program starts.
bool offers(const Request& request, std::string_view tool) {
    const auto names = tool_names(request);
    return std::find(names.begin(), names.end(), tool) != names.end();
}

/// The content of the first tool_result in the request's last message, and its error flag.
std::optional<std::pair<std::string, bool>> last_result(const Request& request) {
    // The body stays in a named variable because content is a reference into it. Only the last
    // message is searched, so a result from an earlier turn does not count.
    const json body = request.json_body();
    const auto& content = body.at("messages").back().at("content");
    if (!content.is_array()) return std::nullopt;
    for (const auto& block : content) {
        if (block.value("type", "") != "tool_result") continue;
        std::string text;
        // A result's content may be one string or a list of parts; parts are joined without a
        // separator, and a part with no text adds nothing. A missing is_error counts as success.
        if (block.at("content").is_string()) text = block.at("content").get<std::string>();
        else
            for (const auto& part : block.at("content")) text += part.value("text", "");
        return std::pair{text, block.value("is_error", false)};
    }
    return std::nullopt;
}

/// The parent calls `tool` with `input` once, then answers "done."; each child answers with its
/// first user text (after `child_delay` when the text names "slow") unless `child` says otherwise.
struct Scripted {
    qorva_testkit::TempHome home;
    // Guards parents and children, which the server's handler appends to.
    std::mutex mutex;
    std::vector<Request> children;
    std::vector<Request> parents;
    std::function<Response(const Request&)> child;
    // Declared last, so the members its handler uses are built before it and destroyed after it.
    qorva_testkit::LoopbackServer server;

    // The handler copies tool and input, since it is called long after the constructor's arguments
    // may be gone.
    Scripted(const std::string& tool, const json& input)
        : server([this, tool, input](const Request& request) {
              if (offers(request, tool)) {
                  std::lock_guard lock(mutex);
                  parents.push_back(request);
                  if (!last_result(request)) return testing::tool_answer("toolu_p", tool, input);
                  return testing::text_answer("done.");
              }
              {
                  // The lock covers only the append. The child hook runs after it is released, so
                  // working out one child's answer does not hold up the recording of another's
                  // request.
                  std::lock_guard lock(mutex);
                  children.push_back(request);
              }
              if (child) return child(request);
              const std::string said = testing::user_texts(request);
              // Keeps the text up to the first bar; when there is none, find gives npos and substr
              // keeps it all.
              Response answer = testing::text_answer("child heard " + said.substr(0, said.find('|')));
              if (said.find("slow") != std::string::npos) answer.with_delay(std::chrono::milliseconds(400));
              return answer;
          }) {}

    // Passing an empty list drops --auto-approve, which leaves approvals in force. The extra
    // options go in before the prompt, which has to stay the last argument.
    testing::CliRun run(std::vector<std::string> extra = {"--auto-approve"}) {
        std::vector<std::string> args{"--provider", "anthropic", "--api-key", "test", "--base-url",
                                      server.url(), "--no-color"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("hand the work out");
        return testing::run_cli(args, {.cwd = home.root()});
    }

    /// The parent's second request's tool result.
    std::pair<std::string, bool> parent_result() {
        std::lock_guard lock(mutex);
        // EXPECT is used because gtest's fatal assertions cannot appear in a function that returns
        // a value. With fewer than two requests an empty pair comes back instead of an index past
        // the end.
        EXPECT_EQ(parents.size(), 2U);
        if (parents.size() < 2) return {};
        auto result = last_result(parents[1]);
        EXPECT_TRUE(result.has_value());
        return result.value_or(std::pair<std::string, bool>{});
    }
};

TEST(SubAgentsEndToEnd, SpawnRunsTwoReadOnlyChildrenAndGathersBothSections) {
    Scripted s("Spawn", json{{"tasks", {{{"name", "alpha"}, {"prompt", "look at alpha"}},
                                        {{"name", "beta"}, {"prompt", "look at beta"}}}}});
    const auto run = s.run();
    ASSERT_EQ(run.code, 0) << run.err;
    const auto [text, is_error] = s.parent_result();
    EXPECT_FALSE(is_error);
    EXPECT_NE(text.find("## alpha [OK]\nchild heard look at alpha\n[turns: 1 | tokens: 10 in / 3 out]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\n---\n\n## beta [OK]\nchild heard look at beta"), std::string::npos) << text;
    ASSERT_EQ(s.children.size(), 2U);
    // The children's requests may arrive in either order, so the same checks are made on both
    // instead of picking one by index.
    for (const auto& child : s.children) {
        EXPECT_EQ(tool_names(child), (std::vector<std::string>{"Read", "Grep", "Glob"}));
        EXPECT_EQ(child.json_body()["max_tokens"], 4096);
    }
}

TEST(SubAgentsEndToEnd, TheParentSeesAChildStoppedByItsTurnLimitAsStopped) {
    // The scout may take two turns, and its model reads a file on every one.
    Scripted s("Spawn", json{{"tasks", {{{"name", "scout"}, {"prompt", "map it"}, {"agent", "scout"}}}}});
    fs::create_directories(s.home.quorvel_home() / "agents");
    std::ofstream(s.home.quorvel_home() / "agents" / "scout.toml")
        << "name = \"scout\"\ndescription = \"maps\"\nsystem_prompt = \"You map.\"\nmax_turns = 2\n";
    // The child never gives a final text, so only the limit can end it: turn one reads, turn two
    // reads again, and there is no third request.
    s.child = [](const Request&) {
        return testing::tool_answer("toolu_c", "Read", json{{"file_path", "/nonexistent"}});
    };
    const auto run = s.run();
    ASSERT_EQ(run.code, 0) << run.err;
    const auto [text, is_error] = s.parent_result();
    EXPECT_TRUE(is_error) << "no child finished";
    EXPECT_TRUE(text.starts_with("## scout [STOPPED]\nRun stopped: reached the configured max_turns limit (2).\n"))
        << text;
    EXPECT_EQ(s.children.size(), 2U);
}

TEST(SubAgentsEndToEnd, DelegateBatchKeepsTaskOrderWhenTheLastFinishesFirst) {
    // Only the first goal contains "slow", so its answer is held back 400 ms while the second
    // child's is sent at once.
    Scripted s("Delegate", json{{"tasks", {{{"goal", "slow survey of the tree"}},
                                           {{"goal", "quick check"}, {"toolsets", {"Bash"}}}}}});
    const auto run = s.run();
    ASSERT_EQ(run.code, 0) << run.err;
    const auto [text, is_error] = s.parent_result();
    EXPECT_FALSE(is_error);
    const json results = json::parse(text);
    ASSERT_EQ(results.at("results").size(), 2U) << text;
    // The name is built from the goal's first word: "slow survey of the tree" becomes
    // delegate-slow.
    EXPECT_EQ(results["results"][0]["name"], "delegate-slow");
    EXPECT_EQ(results["results"][0]["task_index"], 0);
    EXPECT_EQ(results["results"][0]["summary"], "child heard slow survey of the tree");
    EXPECT_EQ(results["results"][1]["name"], "delegate-quick");
    EXPECT_EQ(results["results"][1]["status"], "completed");
    // The quick child (which finished first) was offered only the tool it was granted.
    ASSERT_EQ(s.children.size(), 2U);
    // Arrival order is not fixed, so each request is recognised by its goal text. The slow task
    // names no toolsets and gets the three read-only tools.
    for (const auto& child : s.children) {
        const bool quick = testing::user_texts(child).starts_with("quick check");
        const std::vector<std::string> expected =
            quick ? std::vector<std::string>{"Bash"} : std::vector<std::string>{"Read", "Grep", "Glob"};
        EXPECT_EQ(tool_names(child), expected);
        EXPECT_NE(child.json_body().dump().find("You are a focused subagent"), std::string::npos);
    }
}

TEST(SubAgentsEndToEnd, AChildsBashIsDeniedWhenTheParentWouldAskAndNobodyCanAnswer) {
    Scripted s("Delegate", json{{"goal", "count things"}, {"toolsets", {"Bash"}}});
    s.child = [](const Request& request) {
        if (!last_result(request))
            return testing::tool_answer("toolu_c", "Bash", json{{"command", "echo child-ran-$((6*7))"}});
        return testing::text_answer("child finished");
    };
    // Delegate is allowed so that the parent's own call goes through; Bash is not listed, so the
    // child's call still needs an answer.
    std::ofstream(s.home.quorvel_home() / "config.toml") << "[tools]\nallow_list = [\"Delegate\"]\n";
    const auto run = s.run({});
    ASSERT_EQ(run.code, 0) << run.err;
    std::lock_guard lock(s.mutex);
    // There is a single child, so the order is certain: its first request leads to the Bash call
    // and its second brings back the refusal.
    ASSERT_EQ(s.children.size(), 2U) << run.err;
    const auto child_result = last_result(s.children[1]);
    ASSERT_TRUE(child_result.has_value());
    EXPECT_TRUE(child_result->second) << child_result->first;
    EXPECT_EQ(child_result->first,
              "Refused: this call needs the user's answer and no one can be asked.");
}

TEST(SubAgentsEndToEnd, OverJsonStreamTheChildrensEventsCarryTheirSpawnLabels) {
    Scripted s("Spawn", json{{"tasks", {{{"name", "alpha"}, {"prompt", "look at alpha"}},
                                        {{"name", "beta"}, {"prompt", "look at beta"}}}}});
    // Scripted::run passes the prompt as an argument, so the host driver is started directly here
    // and the prompt is sent as a message once the program is ready.
    testing::HostDriver host({"--provider", "anthropic", "--api-key", "test", "--base-url", s.server.url(),
                              "--auto-approve"},
                             {.cwd = s.home.root()});
    host.expect("ready");
    host.send({{"type", "message"}, {"msg_id", "m1"}, {"content", "hand the work out"}});
    const auto events = host.until("stream_end");
    // A set folds the many events of one child into one label, so neither their number nor their
    // interleaving matters.
    std::set<std::pair<std::string, std::string>> labels;
    for (const auto& event : events) {
        if (event.value("type", "") != "sub_agent_event") continue;
        labels.emplace(event.at("parent_call_id").get<std::string>(), event.at("agent_name").get<std::string>());
        EXPECT_TRUE(event.at("inner").is_object()) << event.dump();
    }
    // The number in the label is the task's position from zero: alpha is spawn:0:anon and beta is
    // spawn:1:anon.
    EXPECT_EQ(labels, (std::set<std::pair<std::string, std::string>>{{"spawn:0:anon", "alpha"}, {"spawn:1:anon", "beta"}}))
        << host.seen_text();
    const auto done = host.finish();
    EXPECT_EQ(done.code, 0) << done.err;
}

} // namespace
} // namespace qorva_cli
