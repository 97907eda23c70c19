/*
 * Reads a page's accessibility tree from JSON, flattens it into indented text plus a list of
 * interactive nodes, and writes the result as JSON. Rendering numbers the interactive nodes e1, e2
 * and so on, parents before children, and a later walk over the same tree recounts them to get
 * from a number back to its raw node. Both walks must therefore skip and count alike. The writers
 * append to the caller's string and never clear it.
 */
#include <qorva_browser/aria/snapshot.hpp>

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_browser {

namespace qj = qorva_json;

const qj::Record<RawAriaNode>& json_schema(std::type_identity<RawAriaNode>) {
    // Built on the first call and kept for the program's run, so the returned reference stays
    // valid.
    static const auto r = qj::Record<RawAriaNode>("RawAriaNode")
                              .required("role", &RawAriaNode::role)
                              .defaulted("name", &RawAriaNode::name)
                              .optional("value", &RawAriaNode::value)
                              .defaulted("hidden", &RawAriaNode::hidden)
                              .defaulted("interactive", &RawAriaNode::interactive)
                              .defaulted("children", &RawAriaNode::children)
                              .strict_array(1);
    return r;
}

qj::Result<RawAriaNode> read_raw_aria_node(std::string_view text) {
    return qj::read<RawAriaNode>(text);
}

nlohmann::json raw_aria_node_json(const RawAriaNode& node) {
    nlohmann::json children = nlohmann::json::array();
    for (const auto& child : node.children) children.push_back(raw_aria_node_json(child));
    // An absent value becomes null here, whereas write_aria_node leaves the key out.
    return {{"role", node.role},
            {"name", node.name},
            {"value", node.value ? nlohmann::json(*node.value) : nlohmann::json(nullptr)},
            {"hidden", node.hidden},
            {"interactive", node.interactive},
            {"children", std::move(children)}};
}

// The caller's counter runs through the whole recursion, so numbers don't restart in a subtree.
// With depth and counter at 0, an unnamed main holding a button "Go" gives the single line `  @e1
// button "Go"`: main prints nothing, yet its child is still indented one level.
void render_aria_tree(const RawAriaNode& node, std::size_t depth, std::string& text, std::vector<AriaNode>& nodes,
                      std::uint32_t& counter) {
    // Drops the whole subtree, so interactive nodes below a hidden one get no number.
    if (node.hidden) return;
    if (node.interactive) {
        ++counter;
        std::string reference = "e" + std::to_string(counter);
        text.append(2 * depth, ' ');
        text += '@';
        text += reference;
        text += ' ';
        text += node.role;
        if (!node.name.empty()) {
            text += " \"";
            text += node.name;
            text += '"';
        }
        if (node.value && !node.value->empty()) {
            text += " =";
            text += *node.value;
        }
        text += '\n';
        // The list is flat: children stay empty, and nesting shows only in the text's indentation.
        nodes.push_back(AriaNode{std::move(reference), node.role, node.name, node.value, {}});
    } else if (!node.name.empty()) {
        text.append(2 * depth, ' ');
        text += node.role;
        text += " \"";
        text += node.name;
        text += "\"\n";
    }
    for (const auto& child : node.children) render_aria_tree(child, depth + 1, text, nodes, counter);
}

namespace {

// Must keep the hidden test, the interactive test and the parent-first order of render_aria_tree;
// otherwise a number would lead to a different element than the text shows.
void visit_referenced(const RawAriaNode& node, std::uint32_t& counter,
                      const std::function<void(const RawAriaNode&, std::uint32_t)>& visit) {
    if (node.hidden) return;
    if (node.interactive) visit(node, ++counter);
    for (const auto& child : node.children) visit_referenced(child, counter, visit);
}

void write_string(std::string& out, std::string_view text) {
    qj::Writer writer(out);
    writer.write_string(text);
}

} // namespace

void for_each_referenced(const RawAriaNode& root, const std::function<void(const RawAriaNode&, std::uint32_t)>& visit) {
    // Starts at 0 so that the first visited node gets 1, matching e1 when rendering also began at
    // 0.
    std::uint32_t counter = 0;
    visit_referenced(root, counter, visit);
}

void write_aria_node(std::string& out, const AriaNode& node) {
    out += "{\"element_ref\":";
    write_string(out, node.element_ref);
    out += ",\"role\":";
    write_string(out, node.role);
    out += ",\"name\":";
    write_string(out, node.name);
    if (node.value) {
        out += ",\"value\":";
        write_string(out, *node.value);
    }
    out += ",\"children\":[";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ',';
        write_aria_node(out, node.children[i]);
    }
    out += "]}";
}

void write_aria_snapshot(std::string& out, const AriaSnapshot& snapshot) {
    out += "{\"snapshot_id\":";
    out += std::to_string(snapshot.snapshot_id);
    out += ",\"url\":";
    write_string(out, snapshot.url);
    out += ",\"title\":";
    write_string(out, snapshot.title);
    out += ",\"nodes\":[";
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
        if (i > 0) out += ',';
        write_aria_node(out, snapshot.nodes[i]);
    }
    out += "],\"text\":";
    // The rendered text holds raw quotes and newlines, so it goes through the JSON string writer.
    write_string(out, snapshot.text);
    out += '}';
}

} // namespace qorva_browser
