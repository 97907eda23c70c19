#pragma once
// The built-in companion plugin "quorvel-movu": the MOVU skill framework inside the agent. Its
// initialize registers, in this order, two tools that only answer with a fixed error (the
// framework's host runs them, this program has no such host), five hook markers, three agents,
// 22 skills, two system-prompt rules, and the framework's memory MCP server when npx answers.
//
//     // program start-up, before the plugin loader runs:
//     quorvel_movu::plugin::register_builtin_plugin(qorva_plugin_api::builtin_plugins());
//
// Everything but the MCP server is embedded data; no code of the plugin runs after initialize
// except the tools' fixed answer.

#include <quorvel_movu/mcp.hpp>

#include <qorva_plugin_api/plugin/builtin.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvel_movu::plugin {

inline constexpr std::string_view plugin_name = "quorvel-movu";

/// The embedded plugin.toml (558 bytes): [plugin] and [permissions], keys aligned.
[[nodiscard]] std::string_view movu_plugin_manifest_text();

/// The manifest, parsed and validated once per process (concurrent first calls parse once); a
/// failure stops the program with "quorvel-movu plugin.toml must parse and validate: <error>".
[[nodiscard]] const qorva_plugin_api::PluginSpec& movu_plugin_manifest();

/// "tool `{name}` is host-delegated and must be invoked through the host-reified tool path, not
/// the plugin closure".
[[nodiscard]] std::string host_delegated_message(std::string_view tool);

/// A handler holding only a copy of `tool`: every call, whatever its input, yields
/// `host_delegated_message(tool)` as an error result.
[[nodiscard]] std::shared_ptr<const qorva_plugin_api::PluginToolHandler>
host_delegated_handler(std::string tool);

/// The tool records: `movu_run` and `movu_update_apply`, input schema {"type":"object"}, result
/// cap 50000, not deferred, time-limit class 2.
[[nodiscard]] std::array<qorva_plugin_api::PluginTool, 2> movu_tools();

/// The hook events by their index in the engine's list of hook events.
enum class HookEvent : std::uint8_t {
    SessionStart = 0,
    OnSessionEnd = 1,
    PostToolUse = 5,
    PrePrompt = 6,
    PreCompact = 7,
};

struct HookMarker {
    HookEvent event;
    std::string_view name;
};

/// movu_memory_prelude (session start), movu_observation_capture (after a tool),
/// movu_pre_prompt_recall (before the prompt), movu_pre_compact_optimize (before compaction),
/// movu_session_summarize (session end).
[[nodiscard]] std::span<const HookMarker> movu_hooks();

/// {"movu-memory", `program`, no arguments, no variables}: `program` is the memory server's own
/// program inside the package that `mcp::find_memory_server_program` found.
[[nodiscard]] qorva_plugin_api::PluginMcpServer memory_server_entry(const std::filesystem::path& program);

using Step = std::expected<void, qorva_plugin_api::PluginApiError>;

/// The steps of initialize. Each fails with HostMisconfiguration {"quorvel-movu", surface} when
/// the context lacks its surface ("tools", "hooks", "rules"), and with the surface's first
/// refusal otherwise; what was registered before a failure stays registered.
[[nodiscard]] Step register_movu_tools(qorva_plugin_api::PluginContext& context);
[[nodiscard]] Step register_movu_hooks(qorva_plugin_api::PluginContext& context);
/// "MOVU-CLAUDE.md" (project only) and "universal/movu-rules.md", as written.
[[nodiscard]] Step register_movu_rules(qorva_plugin_api::PluginContext& context);

class MovuPlugin final : public qorva_plugin_api::Plugin {
public:
    explicit MovuPlugin(mcp::ProbeLimits limits = {}) : m_limits(limits) {}

    [[nodiscard]] const qorva_plugin_api::PluginSpec& manifest() const override { return movu_plugin_manifest(); }
    /// Tools, hooks, agents, skills, rules, then the memory server; stops at the first step that
    /// fails and returns its error.
    [[nodiscard]] Step initialize(qorva_plugin_api::PluginContext& context) const override;

private:
    mcp::ProbeLimits m_limits;
};

class MovuPluginEntry final : public qorva_plugin_api::BuiltinPluginEntry {
public:
    [[nodiscard]] std::string_view name() const override { return plugin_name; }
    [[nodiscard]] qorva_plugin_api::SharedPlugin create() const override {
        return std::make_shared<const MovuPlugin>();
    }
};

/// Adds the plugin's entry to `list`; false when it is listed already.
bool register_builtin_plugin(qorva_plugin_api::BuiltinPluginList& list);

} // namespace quorvel_movu::plugin
