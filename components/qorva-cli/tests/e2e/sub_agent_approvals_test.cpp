// Whose approval an answer is, end to end on the line prompt: the real program in one-shot mode,
// its questions answered on standard input, against a loopback server in the Anthropic Messages
// format that plays the parent (the requests offering Delegate or Spawn) and its children.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace sub_agent_approvals_test {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_testkit::Request;
using qorva_testkit::Response;

bool is_parent(const Request& request) {
    const auto names = testing::tool_names(request);
    return std::find(names.begin(), names.end(), "Delegate") != names.end();
}

using testing::occurrences;
using testing::tool_result;

/// The parent answers its requests in turn from `parent`; a child calls `child_call` once and
/// then finishes.
struct Flow {
    qorva_testkit::TempHome home;
    std::mutex mutex;
    std::vector<std::function<Response()>> parent;
    std::optional<json> child_call; ///< {name, input}
    std::vector<Request> parents;
    std::vector<Request> children;
    qorva_testkit::LoopbackServer server;

    Flow()
        : server([this](const Request& request) {
              std::lock_guard lock(mutex);
              if (is_parent(request)) {
                  const std::size_t turn = parents.size();
                  parents.push_back(request);
                  return turn < parent.size() ? parent[turn]() : testing::text_answer("done.");
              }
              children.push_back(request);
              if (!tool_result(request, "toolu_c") && child_call)
                  return testing::tool_answer("toolu_c", child_call->at("name"), child_call->at("input"));
              return testing::text_answer("child finished");
          }) {
        fs::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml") << "[tools]\nallow_list = [\"Delegate\", \"Spawn\"]\n";
    }

    std::string path(const std::string& name) const { return (home.root() / name).string(); }
    json write_of(const std::string& name) const {
        return json{{"file_path", path(name)}, {"content", name + " body\n"}};
    }

    testing::CliRun run(std::string answers) {
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "hand the work out"},
                                {.cwd = home.root(), .stdin_bytes = std::move(answers)});
    }
};

// A Delegate child's "always" for Write is the child's: the parent's own Write is asked after it.
TEST(SubAgentApprovals, AChildsAlwaysDoesNotAnswerForItsParent) {
    Flow f;
    f.child_call = json{{"name", "Write"}, {"input", f.write_of("child.txt")}};
    f.parent = {[&] { return testing::tool_answer("toolu_d", "Delegate", json{{"goal", "write"}, {"toolsets", {"Write"}}}); },
                [&] { return testing::tool_answer("toolu_w", "Write", f.write_of("parent.txt")); }};
    const auto run = f.run("a\ny\n");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, "asks: Write("), 1u) << run.err;
    // The parent's Write was asked (its own question, not the child's).
    EXPECT_EQ(occurrences(run.err, "[tool] Write("), 1u) << run.err;
    EXPECT_TRUE(fs::exists(f.path("child.txt")));
    EXPECT_TRUE(fs::exists(f.path("parent.txt")));
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.parents.size(), 3u) << run.err;
    const auto result = tool_result(f.parents[2], "toolu_w");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
}

// The parent's "always" covers its children: the child's Write is not asked.
TEST(SubAgentApprovals, AParentsAlwaysCoversItsChild) {
    Flow f;
    f.child_call = json{{"name", "Write"}, {"input", f.write_of("child.txt")}};
    f.parent = {[&] { return testing::tool_answer("toolu_w", "Write", f.write_of("parent.txt")); },
                [&] { return testing::tool_answer("toolu_d", "Delegate", json{{"goal", "write"}, {"toolsets", {"Write"}}}); }};
    const auto run = f.run("a\n");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, "[tool] Write("), 1u) << run.err;
    EXPECT_EQ(occurrences(run.err, "asks: Write("), 0u) << run.err;
    EXPECT_TRUE(fs::exists(f.path("child.txt")));
    EXPECT_TRUE(fs::exists(f.path("parent.txt")));
}

// An anonymous Spawn child holds Read, Grep and Glob: its Write is not asked about and ends with
// "Unknown tool: Write".
TEST(SubAgentApprovals, AChildsCallOfAToolItLacksIsNotAsked) {
    Flow f;
    f.child_call = json{{"name", "Write"}, {"input", f.write_of("child.txt")}};
    f.parent = {[&] {
        return testing::tool_answer("toolu_s", "Spawn", json{{"tasks", {{{"name", "writer"}, {"prompt", "write it"}}}}});
    }};
    const auto run = f.run("y\n");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, "[tool]"), 0u) << run.err;
    EXPECT_FALSE(fs::exists(f.path("child.txt")));
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.children.size(), 2u) << run.err;
    const auto result = tool_result(f.children[1], "toolu_c");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, "Unknown tool: Write");
}

} // namespace sub_agent_approvals_test
} // namespace
} // namespace qorva_cli
