// WebAssembly plugins end to end: a signed component under the plugins root becomes a tool of
// the real program; a one-shot run against the scripted model calls it.

#include "cli_process.hpp"
#include "guest_components.hpp"
#include "plugin_test_support.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using qorva_agent_test::write_bytes;

std::optional<std::string> tool_result(const qorva_testkit::Request& request, const std::string& id) {
    const json body = request.json_body();
    for (const auto& message : body.at("messages")) {
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id) continue;
            const auto& content = block.at("content");
            if (content.is_string()) return content.get<std::string>();
            std::string text;
            for (const auto& part : content) text += part.value("text", "");
            return text;
        }
    }
    return std::nullopt;
}

struct WasmPluginFixture : ::testing::Test {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    qorva_testkit::LoopbackServer server;
    qorva_agent_test::TestKey signer;

    void SetUp() override {
        auto component = qorva_plugin_wasm::testing::guest_component();
        if (!component) GTEST_SKIP() << component.error();
        write_bytes(keys.file("signer.pub"), signer.public_bytes());
        install("guest", std::string(component->begin(), component->end()),
                "allow_workspace_read = true\nallow_workspace_write = true\n");
    }

    void install(const std::string& name, const std::string& component, const std::string& permissions) {
        const std::string manifest = "[plugin]\nname = \"" + name +
                                     "\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n"
                                     "[permissions]\n" + permissions + "[runtime]\nkind = \"wasm\"\n";
        write_bytes(root.file(name + "/plugin.wasm"), component);
        write_bytes(root.file(name + "/plugin.toml"), manifest);
        write_bytes(root.file(name + "/quorvel-plugin.sig"), signer.sign(component));
        write_bytes(root.file(name + "/quorvel-manifest.sig"), signer.sign(manifest));
    }

    /// One run in which the model calls the guest's tool with each op in turn, then answers.
    std::vector<std::optional<std::string>> run(const std::vector<std::string>& ops) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            server.enqueue(testing::tool_answer("toolu_" + std::to_string(i), "guest_tool", json{{"op", ops[i]}}));
        }
        server.enqueue(testing::text_answer("All done."));
        auto result = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                        "--no-color", "--auto-approve", "use the tool"},
                                       {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                                {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}},
                                        .cwd = home.root()});
        EXPECT_EQ(result.code, 0) << result.err;
        EXPECT_THAT(result.out, ::testing::HasSubstr("All done.")) << result.err;
        std::vector<std::optional<std::string>> results;
        const auto& requests = server.requests();
        EXPECT_EQ(requests.size(), ops.size() + 1) << result.err;
        for (std::size_t i = 0; i < ops.size() && i + 1 < requests.size(); ++i) {
            results.push_back(tool_result(requests[i + 1], "toolu_" + std::to_string(i)));
        }
        last_err = result.err;
        return results;
    }

    std::string last_err;
};

TEST_F(WasmPluginFixture, TheComponentsToolAnswersTheModel) {
    auto results = run({"echo:hello"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "hello|toolu_0|-") << last_err;
    // The tool is offered with the schema its metadata gave.
    const json first = server.requests()[0].json_body();
    bool offered = false;
    for (const auto& tool : first.at("tools")) {
        if (tool.at("name") == "guest_tool") {
            offered = true;
            EXPECT_EQ(tool.at("input_schema"), json::parse(R"({"type":"object","properties":{"op":{"type":"string"}}})"));
        }
    }
    EXPECT_TRUE(offered);
}

TEST_F(WasmPluginFixture, AnEndlessLoopEndsTheCallAndTheRunGoesOn) {
    auto results = run({"loop", "echo:after"});
    ASSERT_EQ(results.size(), 2u);
    const std::string out_of_fuel = "wasm plugin 'guest' tool 'guest_tool': host error: wasm execution failed: "
                                    "call_execute; stopped: ran out of fuel after [0-9]+\\.[0-9] s";
    // Burning the fuel takes the interpreter ~20 s; on a loaded machine or under AddressSanitizer
    // the tool's 30-second limit may come first. Either limit ends the call.
    ASSERT_TRUE(results[0]);
    EXPECT_THAT(*results[0], ::testing::AnyOf(::testing::MatchesRegex(out_of_fuel),
                                              ::testing::StartsWith("Tool 'guest_tool' timed out after 30s")));
    EXPECT_EQ(results[1], "after|toolu_1|-");
}

TEST_F(WasmPluginFixture, NetworkIsRefusedWithoutThePermission) {
    auto results = run({"http:GET https://example.com/|{}"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], "err:permission denied: network");
}

TEST_F(WasmPluginFixture, AWorkspaceWriteLandsUnderTheHashedRootAndALaterCallReadsIt) {
    auto results = run({"write:notes/today.txt=remember the milk", "read:notes/today.txt"});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], "written");
    EXPECT_EQ(results[1], "ok:remember the milk");
    // FNV-1a 64 of "guest".
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : std::string("guest")) hash = (hash ^ c) * 0x100000001b3ull;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(hash));
    const fs::path file = home.root() / "xdg" / "data" / "quorvel" / "plugin-workspace" /
                          ("guest-" + std::string(suffix)) / "notes" / "today.txt";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "remember the milk");
}

TEST_F(WasmPluginFixture, ThePluginListSaysWhatASessionMakesOfEachComponent) {
    // 13 MiB of initial memory, above the 10 MiB every call may have: signed, and yet no session
    // can instantiate it.
    auto large = qorva_plugin_wasm::testing::guest_component({.flags = {"-Wl,--initial-memory=13631488"}});
    if (!large) GTEST_SKIP() << large.error();
    install("large", std::string(large->begin(), large->end()), "");
    const auto listed = testing::run_cli({"plugin", "list"}, {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                                                       {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}},
                                                              .cwd = home.root()});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_THAT(listed.out, ::testing::HasSubstr("  guest                0.1.0      signed: component and manifest verified\n"));
    EXPECT_THAT(listed.out, ::testing::HasSubstr(
                                "  large                0.1.0      not loaded: WasmPluginRunner::load: wasm instantiation "
                                "failed: instantiate_async: memory limit exceeded: initial memory of 13631488 bytes "
                                "refused\n"))
        << listed.out;
    // A session agrees: the large plugin's tool is not offered, the guest's is.
    server.enqueue(testing::text_answer("ok"));
    const auto ran = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "use the tool"},
                                      {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                               {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}},
                                       .cwd = home.root()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    std::vector<std::string> offered;
    const json first = server.requests().at(0).json_body();
    for (const auto& tool : first.at("tools")) offered.push_back(tool.at("name").get<std::string>());
    EXPECT_THAT(offered, ::testing::Contains("guest_tool")) << ran.err;
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "guest_tool"), 1);
}

} // namespace
} // namespace qorva_cli
