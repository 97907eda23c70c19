/*
 * Tests what the JSON-stream mode tells its host about itself. build_capabilities merges five
 * sources: the output sink, the engine's features, whether MCP is on, the current mode and the
 * boot flags. engine_features derives the second of these from an engine's settings, and
 * send_ready writes the result as the first event. Results are mostly compared as JSON text, so
 * key order and left-out keys are checked along with the values.
 */
#include <qorva_cli/json_stream/capabilities.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_protocol/events.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qorva_cli::json_stream {
namespace {

namespace qp = qorva_protocol;

// Serialises the capabilities inside a config_changed event and cuts away everything through the
// key, which is 15 characters long with its quotes and colon. The closing brace of the event
// remains, which is why the expected texts end in two braces.
std::string caps_json(const qp::ProtocolCapabilities& caps) {
    std::string line;
    qp::append_event_json(line, qp::event::ConfigChanged{.capabilities = caps});
    return line.substr(line.find(R"("capabilities":)") + 15, std::string::npos);
}

/// The mode's sink options: sub-agent traces on, structured traces as given.
qp::ProtocolOutputOptions sink_options(bool structured_traces) {
    qp::ProtocolOutputOptions options;
    options.structured_traces = structured_traces;
    options.sub_agent_traces = true;
    return options;
}

// Each case switches on a different group of sources, so a value taken from the wrong one shows up
// in the text.
TEST(BuildCapabilities, FillsEachFieldFromItsSource) {
    struct Case {
        std::string name;
        qp::ProtocolOutputOptions sink;
        std::string backend;
        EngineFeatures engine;
        bool mcp;
        std::string mode;
        BootFlags boot;
        std::string expected;
    };
    // Thinking, effort and the effort levels are written even when false or empty. Switches such
    // as cost_attribution or plugins appear only when on, so the first case has no trace of them.
    const std::string base_head =
        R"({"tool_approval":true,"thinking":false,"effort":false,"effort_levels":[],)"
        R"("modes":["default","auto_edit","force"],)";
    const std::vector<Case> cases = {
        {"nothing present",
         sink_options(false),
         "",
         {},
         false,
         "default",
         {},
         base_head + R"("current_mode":"default","mcp":false,"sub_agent_traces":true}})"},
        {"the engine's provider features and switches",
         sink_options(false),
         "",
         {.thinking = true,
          .effort = true,
          .effort_levels = {"low", "high"},
          .cost_attribution = true,
          .rpc_tool_script = true,
          .online_evolution = true},
         false,
         "force",
         {},
         R"({"tool_approval":true,"thinking":true,"effort":true,"effort_levels":["low","high"],)"
         R"("modes":["default","auto_edit","force"],"current_mode":"force","mcp":false,)"
         R"("sub_agent_traces":true,"cost_attribution":true,"rpc_tool_script":true,)"
         R"("online_evolution":true}})"},
        {"the sink's flags and backend, the bootstrap's flags, mcp",
         sink_options(true),
         "local",
         {},
         true,
         "auto_edit",
         {.plugins = true, .browser_suite = true, .computer_use = true},
         base_head + R"("current_mode":"auto_edit","mcp":true,"sub_agent_traces":true,)"
                     R"("structured_traces":true,"browser_suite":true,"computer_use":true,)"
                     R"("plugins":true,"user_model_backend":"local"}})"},
    };
    for (const auto& c : cases) {
        // Nothing is read from this memory output; it exists because the sink needs a writer.
        auto writer = std::make_shared<qp::ProtocolWriter>(std::make_shared<qp::MemoryOutput>());
        qp::ProtocolOutput sink(writer, c.sink);
        // Left unset when the case names no backend, and the expected text then has no
        // user_model_backend key at all.
        if (!c.backend.empty()) sink.set_user_model_backend(c.backend);
        EXPECT_EQ(caps_json(build_capabilities(sink, c.engine, c.mcp, c.mode, c.boot)), c.expected)
            << c.name;
    }
}

// Thinking, effort and its levels come from the provider's compatibility settings, while the tool
// script and evolution flags are switches of the engine itself.
TEST(EngineFeatures, ComeFromTheProvidersCompatibilityAndTheEnginesSwitches) {
    qorva_agent::engine::AgentSettings settings;
    settings.provider_compat.supports_thinking = true;
    settings.provider_compat.supports_effort = true;
    settings.provider_compat.effort_levels = std::vector<std::string>{"low", "medium"};
    settings.rpc_tool_script = true;
    settings.online_evolution = true;
    // The other three arguments are null, so the features found can come only from the settings.
    qorva_agent::engine::Engine engine(nullptr, settings, nullptr, nullptr);
    const auto features = engine_features(engine);
    EXPECT_TRUE(features.thinking);
    EXPECT_TRUE(features.effort);
    EXPECT_EQ(features.effort_levels, (std::vector<std::string>{"low", "medium"}));
    EXPECT_TRUE(features.rpc_tool_script);
    // The one switch not set above; it guards against a neighbour's value being copied into it.
    EXPECT_FALSE(features.cost_attribution);
    EXPECT_TRUE(features.online_evolution);

    // With default settings the effort levels come out as an empty list.
    qorva_agent::engine::Engine plain(nullptr, {}, nullptr, nullptr);
    const auto none = engine_features(plain);
    EXPECT_FALSE(none.thinking);
    EXPECT_FALSE(none.effort);
    EXPECT_TRUE(none.effort_levels.empty());
}

// Two events are sent that differ only in the session id. Without one the key is omitted, not
// written as null, so "capabilities" follows "version" directly.
TEST(SendReady, LeavesOutAnAbsentSessionId) {
    auto memory = std::make_shared<qp::MemoryOutput>();
    qp::ProtocolWriter writer(memory);
    qp::ProtocolCapabilities caps;
    caps.modes = {"default"};
    caps.current_mode = "default";
    send_ready(writer, std::nullopt, caps);
    send_ready(writer, std::string("abc123"), caps);
    const auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, as the content of the capabilities is covered by the tests
    // above.
    EXPECT_TRUE(lines[0].starts_with(R"({"type":"ready","version":"0.10.0","capabilities":{)"));
    EXPECT_TRUE(lines[1].starts_with(
        R"({"type":"ready","version":"0.10.0","session_id":"abc123","capabilities":{)"));
}

} // namespace
} // namespace qorva_cli::json_stream
