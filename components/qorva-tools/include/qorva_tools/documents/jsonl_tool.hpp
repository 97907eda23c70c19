#pragma once
// `Jsonl`: the model pages, counts, filters and validates JSON Lines files without the file ever
// being held whole.
//
//     qorva_tools::jsonl::JsonlTool tool(50000, 2000, 2000, guard);   // qorva_tools::jsonl_limits
//     tool.execute({{"file_path", "/data/events.jsonl"}, {"operation", "count"}});   // {"10000",
//     false} tool.execute({{"file_path", "/data/events.jsonl"}, {"operation", "filter"},
//                   {"key", "level"}, {"value", "error"}});   // the matching lines, one a line
//
// Operations: "head" and "slice" (a window of `limit` lines from `offset`, head always from 0),
// "count", "filter" (lines whose top-level object has `key` equal to `value`: a string by its
// content, any other value by its compact JSON text), "validate" (1-based numbers of the lines
// that are not one JSON value; blank lines are skipped). Lines end at a line feed, one carriage
// return before it is dropped, and every line must be valid UTF-8 or the call fails.
//
// Memory stays flat whatever the file: the file is read in fixed blocks; head, slice and count
// keep at most `max_line_bytes` (+1) of a line and stream past the rest; filter and validate look
// at lines up to 64 MiB (a longer line does not match and is malformed); at most `max_lines`
// results are kept, the rest only counted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace qorva_tools::jsonl {

/// The longest line filter and validate parse; a longer one counts as not matching (filter) or
/// malformed (validate).
inline constexpr std::size_t max_parsed_line_bytes = std::size_t{64} << 20;

/// Whether the line counter may take its AVX2 and POPCNT form here: the processor has both and
/// the system keeps the AVX registers.
[[nodiscard]] bool avx2_and_popcnt_usable();

class JsonlTool final : public CatalogTool {
public:
    /// The registry's three values, in `jsonl_limits` order: the first is accepted for that form
    /// and governs nothing; `max_lines` bounds the lines one call returns and the line numbers
    /// validate lists; `max_line_bytes` is the longest line returned whole. A null `guard` means
    /// the default guard.
    JsonlTool(std::uint64_t unused_limit, std::uint64_t max_lines, std::uint64_t max_line_bytes,
              std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// "Jsonl {operation} {file_path}" ("head" and "unknown" for values that are not strings).
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

    [[nodiscard]] std::uint64_t max_lines() const { return m_max_lines; }
    [[nodiscard]] std::uint64_t max_line_bytes() const { return m_max_line_bytes; }

private:
    std::uint64_t m_max_lines;
    std::uint64_t m_max_line_bytes;
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::jsonl
