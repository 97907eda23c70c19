/*
 * Lets tools held by shared pointer enter the registry, which takes unique ownership, by wrapping
 * each in an object that passes its calls on. Two functions use the wrapper to register browser
 * and computer-use tools from plugins, and both leave a name to the tool that already has it. A
 * virtual method that has a default in Tool must be forwarded here as well, or the wrapper would
 * silently answer with that default instead of asking the wrapped tool.
 */
#include <qorva_tools/framework/shared_tool.hpp>

#include <qorva_base/log.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/activation.hpp>
#include <nlohmann/json.hpp>

#include <cassert>

namespace qorva_tools {
namespace {

constexpr std::string_view browser_description_text =
    "Interactive browser (Camoufox / Chromium sidecar required): navigate, snapshot ARIA tree, "
    "read main content, click/fill/press by element-ref (@e1, @e2, ...), screenshot, "
    "network/console logs, tab management. No JavaScript evaluation. Use this ONLY when a page "
    "requires interaction (clicking, filling forms, multi-step navigation, screenshots). For a "
    "plain read of a URL, use `WebFetch` instead — it does not require any sidecar and is what "
    "every read-only page-fetch should call.";

constexpr std::string_view cua_description_text =
    "Computer-use tool: synthesized mouse + keyboard + screenshot + a11y tree against the host "
    "desktop. Background-clean: does not move the user cursor or steal focus. Per-sub-agent "
    "session isolation.";

constexpr std::string_view plugin_log_target = "qorva_tools::plugin_tools";

} // namespace

// The pointer must not be null, as every method dereferences it. The assertion vanishes in builds
// with NDEBUG, so callers have to test first, as both registration functions below do.
SharedTool::SharedTool(std::shared_ptr<const Tool> tool) : m_tool(std::move(tool)) {
    assert(m_tool != nullptr);
}

// The view comes from the wrapped tool, which this object helps to keep alive.
std::string_view SharedTool::name() const {
    return m_tool->name();
}
std::string_view SharedTool::description() const {
    return m_tool->description();
}
nlohmann::json SharedTool::input_schema() const {
    return m_tool->input_schema();
}
bool SharedTool::is_read_only(const nlohmann::json& input) const {
    return m_tool->is_read_only(input);
}
bool SharedTool::is_available() const {
    return m_tool->is_available();
}
ToolOutput SharedTool::execute(nlohmann::json input) const {
    return m_tool->execute(std::move(input));
}
// Each way of executing goes to the same one of the wrapped tool. The default in Tool would fall
// back to execute() and lose the context.
ToolOutput SharedTool::execute_with_context(nlohmann::json input,
                                            const ToolContext& context) const {
    return m_tool->execute_with_context(std::move(input), context);
}
ToolOutput SharedTool::execute_streaming(nlohmann::json input, ToolStreamSink& sink) const {
    return m_tool->execute_streaming(std::move(input), sink);
}
// Forwarded as a whole for the same reason: the default would drop the context and go on with
// execute_streaming().
ToolOutput SharedTool::execute_streaming_with_context(nlohmann::json input,
                                                      const ToolContext& context,
                                                      ToolStreamSink& sink) const {
    return m_tool->execute_streaming_with_context(std::move(input), context, sink);
}
bool SharedTool::supports_streaming() const {
    return m_tool->supports_streaming();
}
// Tool answers with no override by default, so without this method the wrapped tool's override
// would be lost unnoticed.
std::optional<ContextOverride> SharedTool::context_override(const nlohmann::json& input) const {
    return m_tool->context_override(input);
}
std::optional<ActivationContributions>
SharedTool::activation_contributions(const nlohmann::json& input) const {
    return m_tool->activation_contributions(input);
}
std::size_t SharedTool::max_result_size() const {
    return m_tool->max_result_size();
}
ToolCategory SharedTool::category() const {
    return m_tool->category();
}
// Must be forwarded besides category(): a wrapped tool may choose by input, whereas the default
// ignores the input.
ToolCategory SharedTool::category_for(const nlohmann::json& input) const {
    return m_tool->category_for(input);
}
ToolCategory SharedTool::approval_category(const nlohmann::json& input) const {
    return m_tool->approval_category(input);
}
std::optional<std::string> SharedTool::question_in_every_mode(const nlohmann::json& input) const {
    return m_tool->question_in_every_mode(input);
}
bool SharedTool::is_deferred() const {
    return m_tool->is_deferred();
}
std::vector<std::string> SharedTool::other_names() const {
    return m_tool->other_names();
}

std::optional<std::string> SharedTool::refusal_before_asking(const nlohmann::json& input) const {
    return m_tool->refusal_before_asking(input);
}

// Keeps a summary that the wrapped tool words itself; the default would print the name and the
// whole input.
std::string SharedTool::tool_call_summary(const nlohmann::json& input) const {
    return m_tool->tool_call_summary(input);
}

// The view refers to a string literal and so stays valid for the whole run.
std::string_view browser_tool_description() {
    return browser_description_text;
}

std::string_view cua_tool_description() {
    return cua_description_text;
}

// Takes the vector by value, so each pointer can be moved into its wrapper. Null entries are
// skipped without a log line. A tool that passes the name test can still be turned away by
// register_tool when it is not available.
void register_browser_tools(ToolRegistry& registry,
                            std::vector<std::shared_ptr<const Tool>> browser_tools) {
    for (auto& tool : browser_tools) {
        if (!tool) {
            continue;
        }
        // Every browser tool goes by the one fixed name, whatever its contribution called it.
        if (registry.contains(browser_tool_name)) {
            QLOG_WARN(plugin_log_target,
                      "browser plugin tool name collides with a builtin — skipping",
                      {{"tool", std::string(browser_tool_name)}});
            // Gives up this reference at once instead of holding it until the whole vector is
            // destroyed.
            tool.reset();
            continue;
        }
        registry.register_tool(std::make_unique<SharedTool>(std::move(tool)));
    }
}

// Failures are only logged and do not keep the tools that were built from being registered.
void register_cua_tools(ToolRegistry& registry, CuaReification outcome) {
    for (const auto& failure : outcome.failures) {
        QLOG_WARN(plugin_log_target, "cua tool reification failed",
                  {{"plugin", failure.plugin}, {"error", failure.error}});
    }
    for (auto& built : outcome.built) {
        if (!built.tool) {
            continue;
        }
        // A copy of its own, so that the name does not depend on the tool's lifetime.
        std::string name(built.tool->name());
        // The test is needed because register_tool accepts a second tool of a listed name, and
        // definitions() would then offer that name twice. It runs anew for each tool, so it also
        // catches two plugin tools of the same name once the first is listed.
        if (registry.contains(name)) {
            QLOG_WARN(plugin_log_target, "cua plugin tool name collides with a builtin — skipping",
                      {{"tool", name}, {"plugin", built.plugin}});
            built.tool.reset();
            continue;
        }
        registry.register_tool(std::make_unique<SharedTool>(std::move(built.tool)));
    }
}

} // namespace qorva_tools
