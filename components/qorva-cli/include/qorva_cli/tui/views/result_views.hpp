#pragma once
// Tool result views: per family of tools, the one-line summary and detail lines of a finished
// call's card, the links it adds to the reply's Sources list and an optional short form of the
// call's input for the card's header. Views are pure and read any JSON leniently: a missing or
// mistyped member takes its fall-back, so null, a bare string or an array still summarise.
//
//     const ToolResultView& view = qorva_cli::tui::tool_result_view_for("Web Search");
//     std::string row = view.summary_line(result, std::chrono::nanoseconds(0));
//
// The name is trimmed, ASCII capitals lower-cased and inner white space made "_" before it is
// looked up; unknown names (MCP tools included) get the default view.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_json/value.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

class ToolResultView {
public:
    virtual ~ToolResultView() = default;
    [[nodiscard]] virtual std::string summary_line(const qorva_json::Value& result,
                                                   std::chrono::nanoseconds elapsed) const = 0;
    [[nodiscard]] virtual std::vector<qorva_term::Line> detail_lines(const qorva_json::Value& result,
                                                                     const Theme& theme) const = 0;
    [[nodiscard]] virtual std::vector<std::string> source_links(const qorva_json::Value&) const { return {}; }
    [[nodiscard]] virtual std::optional<std::string> input_summary(const qorva_json::Value&) const {
        return std::nullopt;
    }
};

/// The shared view of a tool name.
[[nodiscard]] const ToolResultView& tool_result_view_for(std::string_view tool_name);
/// The view's name ("default", "shell", "file operations", "web search", "web fetch", "GitHub",
/// "image generation", "vision", "transcription", "speech", "chat post", "home automation").
[[nodiscard]] std::string_view tool_result_view_name(std::string_view tool_name);

/// A card's result as the views see it: null for none, the parsed JSON, or a JSON string of the
/// whole text when it is not JSON (so an empty result is "").
[[nodiscard]] qorva_json::Value tool_result_value(const std::optional<std::string>& output);

/// The header summary of a call: the view's input summary, else the file path, command or
/// pattern of the file, shell and search tools, else compact JSON cut to 80 bytes.
[[nodiscard]] std::string tool_call_summary(std::string_view tool_name, const qorva_json::Value& input);

/// At most 10 distinct links for a reply's Sources: the reply's Markdown links, then each call's
/// view links.
[[nodiscard]] std::vector<std::string> collect_sources(std::string_view answer, const std::vector<ToolCard>& cards);

/// The body lines of a finished card: the summary row and, unless collapsed, the first six
/// detail lines behind six spaces; nothing at all when the summary says nothing beyond
/// "completed". Cached per thread (2048 bodies).
[[nodiscard]] std::vector<qorva_term::Line> render_tool_card_body(const ToolCard& card, const Theme& theme,
                                                                  bool collapsed);

} // namespace qorva_cli::tui
