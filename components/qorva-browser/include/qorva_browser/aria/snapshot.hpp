#pragma once
// Accessibility snapshots: the helper's tree (`RawAriaNode`) shaped into an indented outline in
// which every interactive element outside hidden subtrees carries a reference (@e1, @e2, ...),
// and the flat list of those elements.
//
//     auto root = qorva_browser::read_raw_aria_node(body);        // Result<RawAriaNode>
//     std::string text; std::vector<qorva_browser::AriaNode> nodes; std::uint32_t counter = 0;
//     qorva_browser::render_aria_tree(*root, 0, text, nodes, counter);
//
// The walk is depth first, a node before its children; a hidden node is skipped with its whole
// subtree; the helper numbers its references with the same walk, so "e3" names one node to both.

#include <qorva_json/error.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_browser {

struct RawAriaNode {
    std::string role;
    std::string name;
    std::optional<std::string> value;
    bool hidden = false;
    bool interactive = false;
    std::vector<RawAriaNode> children;

    friend bool operator==(const RawAriaNode&, const RawAriaNode&) = default;
};

struct AriaNode {
    std::string element_ref;
    std::string role;
    std::string name;
    std::optional<std::string> value;
    std::vector<AriaNode> children;

    friend bool operator==(const AriaNode&, const AriaNode&) = default;
};

struct AriaSnapshot {
    std::uint32_t snapshot_id = 0;
    std::string url;
    std::string title;
    std::vector<AriaNode> nodes;
    std::string text;

    friend bool operator==(const AriaSnapshot&, const AriaSnapshot&) = default;
};

/// The whole of `text` as one node (only whitespace after it; nesting at most 127 levels).
[[nodiscard]] qorva_json::Result<RawAriaNode> read_raw_aria_node(std::string_view text);
/// A node as the helper writes it: every field, `value` null when absent.
[[nodiscard]] nlohmann::json raw_aria_node_json(const RawAriaNode& node);

/// Appends the outline lines of `node` (at `depth`) and its subtree to `text`, and an entry per
/// referenced element to `nodes`; `counter` is the last reference number used.
void render_aria_tree(const RawAriaNode& node, std::size_t depth, std::string& text, std::vector<AriaNode>& nodes,
                      std::uint32_t& counter);

/// Calls `visit(node, number)` for every interactive node that receives a reference, in the
/// order of `render_aria_tree`, numbers from 1. The helper keeps its element map with this.
void for_each_referenced(const RawAriaNode& root, const std::function<void(const RawAriaNode&, std::uint32_t)>& visit);

/// Compact JSON of one list entry: element_ref, role, name, value (left out when absent),
/// children.
void write_aria_node(std::string& out, const AriaNode& node);
/// Compact JSON of a snapshot: snapshot_id, url, title, nodes, text.
void write_aria_snapshot(std::string& out, const AriaSnapshot& snapshot);

} // namespace qorva_browser
