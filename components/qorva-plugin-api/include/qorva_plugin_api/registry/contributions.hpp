#pragma once
// What a plugin contributes, as plain records. The agent turns them into its own objects when
// it applies a registration (a tool adapter, agent definitions, the hook set, skills, prompt
// rules, MCP connections, browser and computer-use tools, user-model backends), so this
// component stays below the agent and every runtime can fill them.
//
//     qorva_plugin_api::PluginTool tool;
//     tool.name = "search";
//     tool.description = "Searches the index.";
//     tool.input_schema = {{"type", "object"}};
//     tool.handler = qorva_plugin_api::make_tool_handler([](qorva_plugin_api::PluginToolRequest request) {
//         request.log("searching");                   // reaches the engine's output sink
//         return qorva_plugin_api::PluginToolOutput::success("found");
//     });

#include <qorva_runtime/cancel.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_plugin_api {

// ---------------------------------------------------------------------------------------------
// Tools

/// The result of one plugin tool call: a text and whether it reports a failure.
struct PluginToolOutput {
    std::string output;
    bool is_error = false;

    [[nodiscard]] static PluginToolOutput success(std::string text) { return {std::move(text), false}; }
    [[nodiscard]] static PluginToolOutput error(std::string text) { return {std::move(text), true}; }
    friend bool operator==(const PluginToolOutput&, const PluginToolOutput&) = default;
};

/// The engine's tool context as a plugin call sees it.
struct PluginCallContext {
    std::string call_id;
    /// The engine's optional text beside the call id (the agent the call comes from).
    std::optional<std::string> source;
    /// Shares its state with the engine's token: cancelling the call is seen here.
    qorva_runtime::CancelToken cancel = qorva_runtime::CancelToken::never();
    /// Always 1.
    std::uint32_t marker = 1;
};

using PluginLogCallback = std::function<void(std::string_view line)>;
using PluginProgressCallback = std::function<void(float value, std::string_view message)>;

/// One call of a plugin tool, built afresh for every call.
struct PluginToolRequest {
    PluginCallContext context;
    nlohmann::json input;
    /// Both callbacks may be called from any thread while the handler runs; they hold their own
    /// reference to the engine's sink. Never empty in a request the engine builds.
    PluginLogCallback log;
    PluginProgressCallback progress;
};

/// Does the work of a plugin tool: a built-in plugin's own code, a WebAssembly call, a
/// subprocess request or an MCP bridge call. Blocking; it watches `request.context.cancel`.
/// Shared by every call of the tool, so it must accept concurrent calls.
using PluginToolHandler = std::function<PluginToolOutput(PluginToolRequest request)>;

[[nodiscard]] inline std::shared_ptr<const PluginToolHandler> make_tool_handler(PluginToolHandler handler) {
    return std::make_shared<const PluginToolHandler>(std::move(handler));
}

/// The engine's tool category a plugin tool runs under, which sets its time limit: Info and Edit
/// give 30 s, Exec 600 s, Mcp 120 s.
enum class TimeoutClass : std::uint8_t { Info = 0, Edit = 1, Exec = 2, Mcp = 3 };

/// What a call of a plugin tool may do to the world, which decides when it is asked about:
/// auto-edit passes Info and Edit calls and asks about Exec ones. Kept apart from the time-out
/// class, so that a tool's time limit never lets it run unasked.
enum class ApprovalCategory : std::uint8_t { Info = 0, Edit = 1, Exec = 2 };

/// Whether the engine offers a plugin tool to the model.
enum class ToolOffer {
    /// Registered in the engine's tool registry like a built-in tool.
    Model,
    /// Filed with the plugin's registrations only: the host carries the tool out itself (the
    /// browser and computer-use families), so a model call could only reach a refusal.
    HostOnly,
};

/// A tool a plugin contributes.
struct PluginTool {
    /// The name the model calls it by: the plugin's own short name (the registry files the tool
    /// under "{namespace}::{name}", but the engine registers it under this one).
    std::string name;
    std::string description;
    nlohmann::json input_schema = nlohmann::json::object();
    std::shared_ptr<const PluginToolHandler> handler;
    /// The executor's cap on the result, in bytes.
    std::size_t max_result_size = 50000;
    bool is_deferred = false;
    TimeoutClass timeout_class = TimeoutClass::Info;
    /// Set by the runtimes that load plugins from disk (a subprocess tool is Exec, a WebAssembly
    /// tool follows its manifest); absent for a compiled-in plugin's tools, whose category is
    /// their time-out class.
    std::optional<ApprovalCategory> approval;
    /// The plugin the tool comes from, as approval questions name it; filled when the engine
    /// applies the registration.
    std::string plugin;
    ToolOffer offer = ToolOffer::Model;
    /// For a tool an mcp-bridge plugin's server lists: that server (the plugin's name), so that
    /// hooks know the tool as "mcp__<server>__<name>" too; empty for other tools.
    std::string mcp_server{};
};

// ---------------------------------------------------------------------------------------------
// Agents, skills, rules, MCP servers

/// An agent definition, the fields of the agent's own definition record.
struct PluginAgent {
    std::string name;
    std::string description;
    std::optional<std::string> model;
    std::string system_prompt;
    std::vector<std::string> allowed_tools;
    std::optional<std::uint32_t> max_turns;

    friend bool operator==(const PluginAgent&, const PluginAgent&) = default;
};

/// A skill definition, filed member for member among the built-in skills.
struct PluginSkill {
    std::string name;
    std::string description;
    std::vector<std::string> allowed_tools;
    /// (relative path, content) of the files written beside the skill.
    std::vector<std::pair<std::string, std::string>> files;
    std::string body;
    std::optional<std::string> when_to_use;
    std::optional<std::string> argument_hint;
    std::optional<std::string> model;
    std::optional<std::string> context;
    std::optional<std::string> agent;
    bool hide_from_slash_command_tool = false;
    bool user_invocable = false;

    friend bool operator==(const PluginSkill&, const PluginSkill&) = default;
};

/// A system-prompt rule; a `project_only` rule applies only inside a project.
struct PluginRule {
    std::string name;
    std::string content;
    bool project_only = false;

    friend bool operator==(const PluginRule&, const PluginRule&) = default;
};

/// An MCP server the plugin wants connected (over stdio when `command` is given).
struct PluginMcpServer {
    std::string name;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;

    friend bool operator==(const PluginMcpServer&, const PluginMcpServer&) = default;
};

// ---------------------------------------------------------------------------------------------
// Browser, computer use, user models, providers

/// The browser tool the host builds from a plugin's registration.
struct BrowserToolSpec {
    /// The registration's namespace and name; the tool built from it is always "Browser".
    std::string name;
    /// "allow", "ask"; any other text denies by default.
    std::string default_action;
    std::vector<std::string> allowed_origins;
    std::vector<std::string> denied_origins;
    /// Two switches the host carries along unused.
    std::uint8_t first_flag = 0;
    std::uint8_t second_flag = 0;

    friend bool operator==(const BrowserToolSpec&, const BrowserToolSpec&) = default;
};

/// The computer-use tool the host builds from a plugin's registration.
struct CuaToolSpec {
    /// The name the tool is registered under.
    std::string name;
    std::vector<std::string> hitl_per_op_apps;
    std::vector<std::string> forbidden_apps;
    std::vector<std::string> forbidden_key_combos;
    std::uint8_t require_first_use_approval = 0;
    std::uint8_t reserved = 0;

    friend bool operator==(const CuaToolSpec&, const CuaToolSpec&) = default;
};

/// A user-model backend a plugin offers; "honcho" is the only known backend.
struct UserModelEntry {
    std::string name;
    std::string description;
    std::string backend;
    std::optional<std::string> base_url;
    /// The variable holding the backend's API key ("HONCHO_API_KEY" when absent).
    std::optional<std::string> api_key_env;

    friend bool operator==(const UserModelEntry&, const UserModelEntry&) = default;
};

/// A provider object a plugin registers; the bootstrap hands the registered objects, in
/// registration order, to the provider factory, which tells concrete types apart with
/// dynamic_cast.
class ProviderPlugin {
public:
    virtual ~ProviderPlugin() = default;
    /// The provider's own name ("ollama").
    [[nodiscard]] virtual std::string id() const = 0;
};

using SharedProviderPlugin = std::shared_ptr<const ProviderPlugin>;

} // namespace qorva_plugin_api
