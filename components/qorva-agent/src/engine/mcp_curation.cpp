/*
 * Limits the MCP tools sent with a request to the k that fit it best, and words a notice naming
 * the tools left out. The registry decides which tools are MCP tools; the rest pass unranked. The
 * score joins two signals: words of the user's latest own text found in a tool's description, and
 * recent calls of the tool reported by a usage source. The notice works on names alone, comparing
 * the offered list with the one sent.
 */
#include <qorva_agent/engine/mcp_curation.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_base/text.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <set>
#include <utility>
#include <variant>

namespace qorva_agent::engine {

using qorva_types::ToolDefinition;
using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;

namespace {

// Counted in bytes, not characters: "the" is dropped, while a two-letter Cyrillic word takes four
// bytes and stays.
constexpr std::size_t min_query_word_bytes = 4;
// One matching word weighs as much as twenty recent calls.
constexpr double match_weight = 10.0;
constexpr double usage_weight = 0.5;

/// A text block of the user's own: not one of the texts a compaction put in front of the
/// request, nor a reminder the engine put beside the user's words.
const qorva_types::TextBlock* user_text(const ContentBlock& block) {
    const auto* text = qorva_types::user_words(block);
    return text != nullptr && !qorva_agent::compact::is_compaction_text(text->text) ? text
                                                                                    : nullptr;
}

// Text made of whitespace alone does not count.
bool holds_user_text(const Message& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
        const auto* text = user_text(b);
        return text != nullptr && !qorva_base::trim(text->text).empty();
    });
}

} // namespace

// Goes by the registered tool, not by the name's prefix. Without a registry no tool counts as MCP,
// so none is left out.
bool is_mcp_tool(const qorva_tools::ToolRegistry* registry, const ToolDefinition& tool) {
    if (registry == nullptr) return false;
    auto found = registry->find(tool.name);
    return found != nullptr && qorva_mcp::mcp_server_tool(*found) != nullptr;
}

std::string mcp_server_of(std::string_view tool_name) {
    if (!tool_name.starts_with(mcp_tool_prefix)) return {};
    tool_name.remove_prefix(mcp_tool_prefix.size());
    // What follows the prefix is cut at the first "__": "files__read" gives "files". Without a
    // separator the whole rest is returned.
    return std::string(tool_name.substr(0, tool_name.find("__")));
}

std::vector<RankedMcpTool> rank_mcp_tools(std::uint64_t k, std::string_view query,
                                          std::span<const McpToolCandidate> candidates,
                                          const ToolUsageCounts& usage) {
    const std::string lowered_query = qorva_base::to_lowercase(query);
    // These are views into `lowered_query`, which has to outlive them.
    std::vector<std::string_view> words;
    for (auto word : qorva_base::split_whitespace(lowered_query))
        if (word.size() >= min_query_word_bytes) words.push_back(word);

    std::vector<RankedMcpTool> ranked;
    ranked.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const std::string description = qorva_base::to_lowercase(candidate.description);
        std::uint64_t matches = 0;
        // Matches substrings, so "file" is also found in "profile", and a word repeated in the
        // query counts each time. Two matches and three uses score 2 * 10 + 3 * 0.5 = 21.5.
        for (auto word : words)
            if (description.find(word) != std::string::npos) ++matches;
        const auto used = usage.find(candidate.name);
        const std::uint64_t uses = used == usage.end() ? 0 : used->second;
        ranked.push_back({candidate.server, candidate.name,
                          match_weight * static_cast<double>(matches) +
                              usage_weight * static_cast<double>(uses)});
    }
    // Equal scores keep the candidates' order, so with no matches and no usage the first k remain.
    std::stable_sort(
        ranked.begin(), ranked.end(),
        [](const RankedMcpTool& a, const RankedMcpTool& b) { return a.score > b.score; });
    if (k < ranked.size()) ranked.resize(static_cast<std::size_t>(k));
    return ranked;
}

// Searches backwards for the newest user message with text of the user's own and joins its texts
// with spaces. Gives an empty string if there is none.
std::string curation_query(std::span<const Message> messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != Role::User || !holds_user_text(*it)) continue;
        std::string query;
        for (const auto& block : it->content) {
            const auto* text = user_text(block);
            if (text == nullptr) continue;
            if (!query.empty()) query += ' ';
            query += text->text;
        }
        return query;
    }
    return {};
}

// The view does not own the registry or the conversation, so both must outlive it.
CurationView curation_view(const RunTools& tools, std::span<const Message> conversation,
                           const qorva_base::Clock& clock) {
    return CurationView{.policy = tools.mcp_curation,
                        .registry = tools.registry.get(),
                        .conversation = conversation,
                        .clock = clock};
}

// Counts calls of all tools, not just MCP ones. The result is always set; an empty map means no
// recent call.
std::optional<ToolUsageCounts> conversation_tool_usage(const CurationView& view) {
    const auto now = view.clock.now_system();
    const auto window = std::chrono::seconds(mcp_usage_window_secs);
    ToolUsageCounts counts;
    for (const auto& message : view.conversation) {
        // Without a timestamp a message's age is unknown, so its calls are not counted.
        if (message.role != Role::Assistant || !message.timestamp) continue;
        if (now - *message.timestamp > window) continue;
        for (const auto& block : message.content)
            if (const auto* call = std::get_if<qorva_types::ToolUseBlock>(&block))
                ++counts[call->name];
    }
    return counts;
}

std::vector<ToolDefinition> curate_mcp_tools(const CurationView& view,
                                             std::vector<ToolDefinition> tools,
                                             const ToolUsageSource& usage) {
    // Under any other policy the list goes back unchanged, order included.
    const auto* policy = std::get_if<qorva_config::McpCurationTopK>(&view.policy);
    if (policy == nullptr) return tools;

    std::vector<ToolDefinition> out;
    std::vector<ToolDefinition> mcp;
    out.reserve(tools.size());
    // Splitting moves the MCP tools behind the others, even when none is dropped afterwards.
    for (auto& tool : tools)
        (is_mcp_tool(view.registry, tool) ? mcp : out).push_back(std::move(tool));
    // With room for every MCP tool, neither the usage source nor the ranking is needed.
    if (policy->k >= mcp.size()) {
        out.insert(out.end(), std::make_move_iterator(mcp.begin()),
                   std::make_move_iterator(mcp.end()));
        return out;
    }

    ToolUsageCounts counts;
    // With no source, or none of its counts available, the words alone decide.
    if (usage)
        if (auto found = usage(view)) counts = std::move(*found);
    std::vector<McpToolCandidate> candidates;
    candidates.reserve(mcp.size());
    for (const auto& tool : mcp)
        candidates.push_back({mcp_server_of(tool.name), tool.name, tool.description});

    const auto ranked =
        rank_mcp_tools(policy->k, curation_query(view.conversation), candidates, counts);
    std::set<std::string_view> keep;
    for (const auto& entry : ranked)
        keep.insert(entry.name);
    // Walks the tools in their offered order, not by score: if c ranks above a among a, b, c and k
    // is 2, the result is a, c.
    for (auto& tool : mcp)
        if (keep.contains(tool.name)) out.push_back(std::move(tool));
    return out;
}

std::function<std::vector<ToolDefinition>(std::vector<ToolDefinition>, const CurationView&)>
mcp_tool_curator(ToolUsageSource usage) {
    return [usage = std::move(usage)](std::vector<ToolDefinition> tools, const CurationView& view) {
        return curate_mcp_tools(view, std::move(tools), usage);
    };
}

std::string left_out_tools_notice(std::span<const ToolDefinition> offered,
                                  std::span<const ToolDefinition> sent) {
    std::set<std::string_view> kept;
    for (const auto& tool : sent)
        kept.insert(tool.name);
    std::string names;
    for (const auto& tool : offered) {
        if (kept.contains(tool.name)) continue;
        if (!names.empty()) names += ", ";
        names += tool.name;
    }
    // Empty when nothing was left out, so the result can be appended without a check.
    if (names.empty()) return {};
    return "\n\n# Tools not in this request\n"
           "These tools are available but left out of this request's tool list to keep it short. "
           "To use one, call ToolSearch with its name to load its schema, then call it by that "
           "name: " +
           names;
}

} // namespace qorva_agent::engine
