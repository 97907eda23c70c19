/*
 * Builds a map of a repository's symbols, renders it as text and returns the part that fits the
 * asked limits. Both entry points end in the same run: one passes a token that never cancels, the
 * other first asks the context's file system about the root and passes on its cancel token. The
 * text is narrowed by the query before it is cut, so matches late in the map are not lost to lines
 * that did not match. The two limits act together, as one total line budget.
 */
#include "files/file_tool_support.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/json.hpp>
#include <qorva_repomap/build.hpp>
#include <qorva_repomap/render.hpp>
#include <qorva_tools/files/repomap.hpp>

namespace qorva_tools::repomap {
namespace {

using nlohmann::json;

constexpr std::uint64_t default_file_limit = 100;
constexpr std::uint64_t default_symbol_limit = 50;

// The decoded input. An absent member stays empty until run puts the default in its place.
struct RepoMapInput {
    std::optional<std::string> query;
    std::optional<std::uint64_t> file_limit;
    std::optional<std::uint64_t> symbol_limit;

    static const qorva_json::Record<RepoMapInput>& record() {
        static const auto r = qorva_json::Record<RepoMapInput>("RepoMapInput")
                                  .optional("query", &RepoMapInput::query)
                                  .optional("file_limit", &RepoMapInput::file_limit)
                                  .optional("symbol_limit", &RepoMapInput::symbol_limit);
        return r;
    }
};

} // namespace

// Counts the symbols plus one line for each file, then one line more: the defaults make 100 * (50
// + 1) + 1 = 5101. The result is never 0, which cut_to_budget relies on, and it stops at the
// largest value instead of wrapping.
std::uint64_t line_budget(std::uint64_t file_limit, std::uint64_t symbol_limit) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // symbol_limit + 1 would wrap to 0 here, so this value is handled before the sum.
    if (symbol_limit == max) return file_limit == 0 ? 1 : max;
    const std::uint64_t per_file = symbol_limit + 1;
    // Dividing finds the overflow before the product is formed; max - 1 leaves room for the final
    // + 1, and the test for 0 protects the division.
    if (file_limit != 0 && per_file > (max - 1) / file_limit) return max;
    return file_limit * per_file + 1;
}

// Keeps the lines that contain the query in any letter case, joined by line feeds with none at the
// end: for foo, the lines Foo, bar, foo2 become Foo, foo2.
std::string filter_lines(std::string_view text, std::string_view query) {
    const std::string needle = qorva_base::to_lowercase(query);
    std::string out;
    bool any = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        if (qorva_base::to_lowercase(line).find(needle) != std::string::npos) {
            if (any) out += '\n';
            out += line;
            any = true;
        }
        start = end + 1;
    }
    return out;
}

std::string cut_to_budget(std::string text, std::uint64_t budget) {
    // A text of n bytes has at most n + 1 lines: a budget that large needs no count.
    if (budget > text.size()) return text;
    std::uint64_t lines = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        ++lines;
        if (lines > budget) {
            // `at` is where line budget + 1 begins: keep what came before, less its line feed.
            text.resize(at - 1);
            text += '\n';
            text += truncation_note;
            return text;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return text;
}

RepoMapTool::RepoMapTool(std::filesystem::path root, std::shared_ptr<const PathGuard> guard,
                         qorva_repomap::RepoMapOptions options)
    : CatalogTool(ToolKind::RepoMap), m_root(std::move(root)), m_guard(std::move(guard)),
      m_options(std::move(options)) {}

json RepoMapTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}}},
          {"file_limit", {{"type", "integer"}, {"minimum", 1}}},
          {"symbol_limit", {{"type", "integer"}, {"minimum", 1}}}}},
    };
}

ToolOutput RepoMapTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput RepoMapTool::execute_with_context(json input, const ToolContext& context) const {
    // An error refuses the call; an answer of false goes on to the build.
    if (auto exists = file_tool_support::fs_of(context).exists(m_root); !exists) {
        return ToolOutput::error("RepoMap refused: root " +
                                 qorva_base::to_utf8_lossy(m_root.native()) +
                                 " rejected by sandbox: " + exists.error().display());
    }
    return run(input, context.cancel);
}

ToolOutput RepoMapTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    // input → build (cancellable, the guard's rules applied) → render → filter → budget.
    auto read = qorva_json::from_value<RepoMapInput>(input);
    if (!read) return ToolOutput::error("invalid RepoMap input: " + read.error().display());

    // A credential file's first line is often its secret, which `Read` would refuse to show:
    // files the guard denies keep no first line. The rules are taken once for the whole build.
    auto options = m_options;
    const auto rules = file_tool_support::guard_or_default(m_guard).rules();
    // Holds rules by reference, so rules has to stay in scope until the build returns.
    options.withhold_first_line = [&rules](const std::filesystem::path& full) {
        return rules.denies(full);
    };
    auto index = qorva_repomap::build_repo_map(m_root, options, cancel);
    if (!index) {
        if (index.error().kind() == qorva_repomap::RepoMapError::Kind::Cancelled)
            return ToolOutput::error("RepoMap task join error: " + index.error().display());
        return ToolOutput::error("RepoMap::build failed: " + index.error().display());
    }
    std::string text = qorva_repomap::render_repo_map(*index);
    // The text owns its characters, so the index can go now; it must not be read after this move.
    qorva_repomap::release_repo_map(std::move(*index));
    if (read->query && !read->query->empty()) text = filter_lines(text, *read->query);
    return ToolOutput::success(cut_to_budget(
        std::move(text), line_budget(read->file_limit.value_or(default_file_limit),
                                     read->symbol_limit.value_or(default_symbol_limit))));
}

} // namespace qorva_tools::repomap
