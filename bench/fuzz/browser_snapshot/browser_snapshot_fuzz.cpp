// The browser helper's answer to a snapshot: its accessibility tree, read and shaped into the
// outline the model sees. A tree read and written reads back equal, and the references of the
// outline are the ones the helper numbers with the same walk.

#include "support/fuzz.hpp"

#include <qorva_browser/aria/snapshot.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <functional>

namespace {

std::size_t referenced_in(const std::vector<qorva_browser::AriaNode>& nodes) {
    std::size_t n = 0;
    for (const auto& node : nodes) n += (node.element_ref.empty() ? 0 : 1) + referenced_in(node.children);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto root = qorva_browser::read_raw_aria_node(qorva_fuzz::text_of(data, size));
    if (!root) {
        (void)root.error().display();
        return 0;
    }
    const std::string written = qorva_json::to_compact(qorva_browser::raw_aria_node_json(*root));
    auto again = qorva_browser::read_raw_aria_node(written);
    qorva_fuzz::check(again && *again == *root, "a tree written by the helper's rules reads back equal");

    std::string text;
    std::vector<qorva_browser::AriaNode> nodes;
    std::uint32_t counter = 0;
    qorva_browser::render_aria_tree(*root, 0, text, nodes, counter);

    std::uint32_t numbered = 0;
    qorva_browser::for_each_referenced(*root, [&](const qorva_browser::RawAriaNode&, std::uint32_t number) {
        qorva_fuzz::check(number == numbered + 1, "references are numbered in walk order from 1");
        numbered = number;
    });
    qorva_fuzz::check(numbered == counter, "the outline and the helper number the same elements");
    qorva_fuzz::check(referenced_in(nodes) <= counter, "no element carries a reference the walk did not give");

    qorva_browser::AriaSnapshot snapshot{1, "https://example.com/", "t", std::move(nodes), std::move(text)};
    std::string out;
    qorva_browser::write_aria_snapshot(out, snapshot);
    qorva_fuzz::check(nlohmann::json::accept(out), "the snapshot is written as JSON");
    return 0;
}
