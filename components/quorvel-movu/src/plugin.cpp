/*
 * Describes the plugin to the host and fills the registries of a PluginContext with its tools,
 * hooks, agents, skills, rules and MCP server. The manifest is text built into the program, parsed
 * on first use and then shared. MovuPlugin::initialize runs the registration steps in a fixed
 * order and stops at the first error; what earlier steps registered is not taken back here. The
 * tools carry a handler that answers with an error, because the host runs them by its own path.
 */
#include <quorvel_movu/plugin.hpp>
#include <qorva_base/log.hpp>

#include <quorvel_movu/agents.hpp>
#include <quorvel_movu/documents.hpp>

#include <qorva_plugin_api/registry/surfaces.hpp>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel_movu::plugin {

namespace {

namespace api = qorva_plugin_api;

// Keys padded to one column per table; the text is part of the program and always validates.
constexpr std::string_view manifest_text =
    "[plugin]\n"
    "name        = \"quorvel-movu\"\n"
    "version     = \"0.1.0\"\n"
    "description = \"MOVU anchor plugin \xE2\x80\x94 tools + hooks + agents + skills + rules + MCP server\"\n"
    "entry       = \"builtin:quorvel_movu\"\n"
    "authors     = [\"Quorvel-Core\"]\n"
    "license     = \"MIT\"\n"
    "\n"
    "[permissions]\n"
    "register_tools      = true\n"
    "tool_namespace      = \"movu\"\n"
    "register_hooks      = true\n"
    "register_providers  = false\n"
    "register_agents     = true\n"
    "register_skills     = true\n"
    "register_rules      = true\n"
    "register_mcp_server = true\n"
    "memory_partitions_writable = [\"P2\"]\n"
    "memory_partitions_readable = [\"P2\", \"P3\", \"P4\"]\n";

// The array size has to follow the entries: a larger count would leave default markers at the end,
// which register_movu_hooks would register too.
constexpr std::array<HookMarker, 5> hook_markers = {{
    {HookEvent::SessionStart, "movu_memory_prelude"},
    {HookEvent::PostToolUse, "movu_observation_capture"},
    {HookEvent::PrePrompt, "movu_pre_prompt_recall"},
    {HookEvent::PreCompact, "movu_pre_compact_optimize"},
    {HookEvent::OnSessionEnd, "movu_session_summarize"},
}};

// Turns a null registry pointer in the context into an error naming this plugin and the surface.
api::PluginApiError missing(std::string_view surface) {
    return api::PluginApiError::host_misconfiguration(std::string(plugin_name), std::string(surface));
}

api::PluginTool delegated_tool(std::string name, std::string description) {
    api::PluginTool tool;
    // The handler takes its own copy of the name, so it must be made before the name is moved away
    // below.
    tool.handler = host_delegated_handler(name);
    tool.name = std::move(name);
    tool.description = std::move(description);
    // The schema names no properties, so an object with arbitrary members fits it.
    tool.input_schema = nlohmann::json{{"type", "object"}};
    tool.max_result_size = 50000;
    tool.is_deferred = false;
    tool.timeout_class = qorva_plugin_api::TimeoutClass::Exec;
    return tool;
}

} // namespace

std::string_view movu_plugin_manifest_text() { return manifest_text; }

// The static is set up once, on the first call, even when several threads arrive together; later
// calls return the same spec.
const api::PluginSpec& movu_plugin_manifest() {
    static const api::PluginSpec spec = [] {
        auto parsed = api::validate_plugin_manifest(manifest_text);
        if (!parsed) {
            const std::string message =
                "quorvel-movu plugin.toml must parse and validate: " + parsed.error().debug() + "\n";
            // The function returns a reference and cannot report an error, so a text that fails to
            // validate ends the process, with the reason written first.
            qorva_base::write_standard_error(message);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return spec;
}

std::string host_delegated_message(std::string_view tool) {
    std::string text = "tool `";
    text += tool;
    text += "` is host-delegated and must be invoked through the host-reified tool path, not the plugin closure";
    return text;
}

// The closure owns the tool name and ignores the request, so a direct call gets the same error
// whatever its input.
std::shared_ptr<const api::PluginToolHandler> host_delegated_handler(std::string tool) {
    return api::make_tool_handler([tool = std::move(tool)](api::PluginToolRequest) {
        return api::PluginToolOutput::error(host_delegated_message(tool));
    });
}

// Builds a new array on each call, which lets register_movu_tools move the tools out of it.
std::array<api::PluginTool, 2> movu_tools() {
    return {delegated_tool("movu_run", "Route a query through the configured MOVU mode pipeline."),
            delegated_tool("movu_update_apply", "Apply an MOVU update diff.")};
}

std::span<const HookMarker> movu_hooks() { return hook_markers; }

api::PluginMcpServer memory_server_entry(const std::filesystem::path& program) {
    api::PluginMcpServer server;
    server.name = "movu-memory";
    // The package's own program, found where the user installed or cached it: started through
    // npx from the workspace, npm would prefer the workspace's node_modules and read its .npmrc.
    server.command = program.string();
    return server;
}

Step register_movu_tools(api::PluginContext& context) {
    if (!context.tools) return std::unexpected(missing("tools"));
    for (auto& tool : movu_tools()) {
        if (auto done = api::register_tool(*context.tools, std::move(tool)); !done) return done;
    }
    return {};
}

Step register_movu_hooks(api::PluginContext& context) {
    if (!context.hooks) return std::unexpected(missing("hooks"));
    // Only the event's number and the name are handed over; no callback is attached here.
    for (const auto& marker : hook_markers) {
        if (auto done = api::register_hook(*context.hooks, static_cast<std::uint8_t>(marker.event),
                                           std::string(marker.name));
            !done) {
            return done;
        }
    }
    return {};
}

Step register_movu_rules(api::PluginContext& context) {
    if (!context.rules) return std::unexpected(missing("rules"));
    for (const auto& rule : documents::embedded_rules()) {
        // The record gets its own strings, so it does not depend on the embedded texts.
        api::PluginRule record{std::string(rule.name), std::string(rule.content), rule.project_only};
        if (auto done = api::register_rule(*context.rules, std::move(record)); !done) return done;
    }
    return {};
}

// The MCP step comes last and may start child processes, with waits bounded by m_limits. A missing
// npx or a server that does not start is logged and still counts as success, while a null registry
// is an error in that step as in the others.
Step MovuPlugin::initialize(api::PluginContext& context) const {
    if (auto done = register_movu_tools(context); !done) return done;
    if (auto done = register_movu_hooks(context); !done) return done;
    if (auto done = agents::register_movu_agents(context); !done) return done;
    if (auto done = agents::register_movu_skills(context); !done) return done;
    if (auto done = register_movu_rules(context); !done) return done;
    return mcp::register_memory_server(context, m_limits);
}

bool register_builtin_plugin(api::BuiltinPluginList& list) {
    return list.add(std::make_shared<const MovuPluginEntry>());
}

} // namespace quorvel_movu::plugin
