/*
 * Supplies the default behaviour of tools, the name and time limit of each category, and the texts
 * for timeouts and call summaries. The execution defaults form a chain from streaming with context
 * to plain streaming to execute(), each step dropping an argument, so a simple tool implements
 * only the last.
 */
#include <qorva_tools/framework/tool.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_types/tool_definition.hpp>
#include <qorva_tools/framework/activation.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <exception>

namespace qorva_tools {
namespace {

struct CategoryNames {
    std::string_view display;
    std::chrono::seconds timeout;
};

// Indexed by the category's value. `Edit` gets 30 s like `Info`, not longer.
constexpr std::array<CategoryNames, 4> category_table{{
    {"Info", std::chrono::seconds(30)},
    {"Edit", std::chrono::seconds(30)},
    {"Exec", std::chrono::seconds(600)},
    {"Mcp", std::chrono::seconds(120)},
}};

// The value is used as an index without a range check, so a new category needs a row at its own
// position in the table.
const CategoryNames& names_of(ToolCategory category) {
    return category_table[static_cast<std::size_t>(category)];
}

} // namespace

std::string_view display_name(ToolCategory category) {
    return names_of(category).display;
}

std::chrono::seconds category_timeout(ToolCategory category) {
    return names_of(category).timeout;
}

// Writes whole seconds without a fraction and otherwise drops trailing zeros: 2000 ms gives "2",
// 1500 ms gives "1.5".
std::string limit_seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    // Adding 1000 keeps leading zeros: for 1050 ms, 1050 loses its first digit to leave "050",
    // which is trimmed to "05" and gives "1.05". The remainder is not zero here, so the trimming
    // stops at a digit.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction;
}

std::string timed_out_text(std::string_view tool, std::chrono::milliseconds limit) {
    return "Tool '" + std::string(tool) + "' timed out after " + limit_seconds_text(limit) +
           "s and was cancelled. The operation may be hung; consider a narrower request.";
}

ToolOutput Tool::execute_with_context(nlohmann::json input, const ToolContext& /*context*/) const {
    return execute(std::move(input));
}

ToolOutput Tool::execute_streaming(nlohmann::json input, ToolStreamSink& /*sink*/) const {
    return execute(std::move(input));
}

// Continues with streaming and not with execute_with_context(), so a tool that needs both the
// context and the sink must override this method.
ToolOutput Tool::execute_streaming_with_context(nlohmann::json input,
                                                const ToolContext& /*context*/,
                                                ToolStreamSink& sink) const {
    return execute_streaming(std::move(input), sink);
}

std::optional<ContextOverride> Tool::context_override(const nlohmann::json& /*input*/) const {
    return std::nullopt;
}

std::optional<ActivationContributions>
Tool::activation_contributions(const nlohmann::json& /*input*/) const {
    return std::nullopt;
}

// Unless overridden, all calls of a tool share its one category.
ToolCategory Tool::category_for(const nlohmann::json& /*input*/) const {
    return category();
}

std::string Tool::tool_call_summary(const nlohmann::json& input) const {
    return default_tool_call_summary(name(), input);
}

// The input is not shortened: a tool "Read" with one field gives Read: {"a":1}. If the input
// cannot be written as JSON, the name and the colon remain.
std::string default_tool_call_summary(std::string_view name, const nlohmann::json& input) {
    std::string json;
    try {
        json = qorva_json::to_compact(input);
    } catch (const std::exception&) {
        // Only a value that is not well-formed JSON can get here; the summary then has no
        // JSON part rather than failing.
        json.clear();
    }
    std::string summary;
    summary.reserve(name.size() + 2 + json.size());
    summary.append(name);
    summary.append(": ");
    summary.append(json);
    return summary;
}

// Copies the name and description, so the definition does not depend on the tool's lifetime.
qorva_types::ToolDefinition definition_of(const Tool& tool) {
    return qorva_types::ToolDefinition{std::string(tool.name()), std::string(tool.description()),
                          tool.input_schema(), tool.is_deferred()};
}

} // namespace qorva_tools
