#pragma once
// One rule for the names of tools that come from outside the program (MCP servers, plugins).
//
// Every built-in tool name is reserved, whether the tool is registered in this run or not,
// hidden or not: a tool of another source never takes one, so a grant keyed by a built-in's
// name (an "always" answer, an allow-list entry, a sub-agent's or agent's tool list) can only
// reach the built-in. A name sent to a vendor matches `^[A-Za-z_][A-Za-z0-9_-]{0,63}$`, the
// names every vendor takes (Gemini refuses a first digit or dash).
//
//     const auto reserved = qorva_tools::builtin_tool_names();
//     if (reserved.contains(name)) refuse();                       // a plugin tool named "Skill"
//     std::string offered = qorva_tools::outside_tool_name("mcp", "look", "Rеad", taken);
//     // "mcp__look__R_ad": namespaced, made vendor-safe, unique among `taken`, at most 64 bytes

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace qorva_tools {

using ToolNameSet = std::set<std::string, std::less<>>;

/// The longest tool name vendors accept.
inline constexpr std::size_t max_vendor_tool_name = 64;

/// Every built-in tool's name: the catalog's (the plan-mode, skill and search tools included)
/// and the host-built browser and computer-use tools.
[[nodiscard]] const ToolNameSet& builtin_tool_names();

/// Whether `name` matches `^[A-Za-z_][A-Za-z0-9_-]{0,63}$`.
[[nodiscard]] bool is_vendor_tool_name(std::string_view name);

/// The reserved name `name` equals ignoring ASCII case, if any (the first in byte order).
[[nodiscard]] const std::string* reserved_match_ignoring_case(const ToolNameSet& reserved,
                                                              std::string_view name);

/// Whether a tool of another source offered as `name` must be namespaced: it is outside the
/// vendor pattern or equals a name of `reserved` ignoring ASCII case.
[[nodiscard]] bool needs_namespace(const ToolNameSet& reserved, std::string_view name);

/// `kind` + "__" + `source` + "__" + `name` with every byte outside `[A-Za-z0-9_-]` replaced by
/// '_' (one '_' per code point), cut to 64 bytes; when `taken` answers true for that form, a
/// suffix "_2", "_3", … is put in place of its last bytes until it is free.
[[nodiscard]] std::string outside_tool_name(std::string_view kind, std::string_view source,
                                            std::string_view name,
                                            const std::function<bool(std::string_view)>& taken);

} // namespace qorva_tools
