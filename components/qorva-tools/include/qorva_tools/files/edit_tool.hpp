#pragma once
// `Edit`: the model replaces an exact piece of text in a file it has read.
//
//     qorva_tools::edit::EditTool edit(cache, guard);
//     edit.execute({{"file_path", "/srv/a.rs"}, {"old_string", "foo"}, {"new_string", "bar"}});
//     // {"Edited /srv/a.rs: replaced 1 occurrence(s)", false}
//
// With a read cache, a file must have been read (any window) or written through the file tools
// before it is edited, and must not have changed on disk since (its modification time). The
// piece must occur once, or `replace_all` must be set; matches are exact and do not overlap, and
// line endings are kept as stored. Without a context the new content replaces the file in one
// step (temporary file, flush, rename; the permission bits kept); with a context it is written
// through `context.fs` after the before-write hook. Only regular UTF-8 files of at most
// `max_file_read_bytes` are edited.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/read_cache.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_tools::edit {

/// Occurrences of `needle` in `text`, left to right, not overlapping; an empty needle occurs at
/// every character boundary (characters + 1).
[[nodiscard]] std::size_t count_occurrences(std::string_view text, std::string_view needle);

/// True when `text` has a line feed and every line feed in it follows a carriage return.
[[nodiscard]] bool all_lines_end_in_crlf(std::string_view text);

/// `text` with a carriage return put before every line feed that has none.
[[nodiscard]] std::string with_crlf_line_ends(std::string_view text);

/// `text` with the first occurrence of `needle` (or every one with `all`) replaced.
[[nodiscard]] std::string replace_occurrences(std::string_view text, std::string_view needle,
                                              std::string_view replacement, bool all);

class EditTool final : public CatalogTool {
public:
    /// `cache` may be null (the cache is disabled); a null `guard` means the default guard.
    explicit EditTool(std::shared_ptr<FileCache> cache,
                      std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Edit {file_path}", or "Edit unknown".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] std::optional<std::string> question_in_every_mode(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input, const ToolContext* context) const;

    std::shared_ptr<FileCache> m_cache;
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::edit
