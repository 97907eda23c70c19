/*
 * Feeds hand-built trees and JSON strings to the aria code and compares the outline text, the node
 * list, the reader's messages and the snapshot JSON with fixed strings. Text and list come from
 * one render call, so both carry the same reference numbers, and a separate walk over the raw tree
 * must arrive at those numbers by itself. Spacing, key order and escaping are therefore part of
 * what is checked.
 */
#include <qorva_browser/aria/snapshot.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qorva_browser;

struct Shaped {
    std::string text;
    std::vector<AriaNode> nodes;
    std::string list;
};

Shaped shape(const RawAriaNode& root) {
    Shaped out;
    // The renderer advances this by reference through the whole walk, so numbers run on across
    // branches. Starting at 0 makes the first interactive node e1.
    std::uint32_t counter = 0;
    render_aria_tree(root, 0, out.text, out.nodes, counter);
    out.list = "[";
    for (std::size_t i = 0; i < out.nodes.size(); ++i) {
        if (i > 0) out.list += ',';
        write_aria_node(out.list, out.nodes[i]);
    }
    out.list += ']';
    return out;
}

RawAriaNode node(std::string role, std::string name, bool interactive = false, std::vector<RawAriaNode> children = {}) {
    return RawAriaNode{std::move(role), std::move(name), std::nullopt, false, interactive, std::move(children)};
}

TEST(AriaSnapshot, ExampleOutlineAndList) {
    auto textbox = node("textbox", "Query", true);
    textbox.value = "shoes";
    auto old = node("button", "Old", true);
    old.hidden = true;
    const auto root = node("WebArea", "Shop", false,
                           {node("navigation", "", false, {node("link", "Home", true)}), node("heading", "Welcome"),
                            textbox, old, node("button", "Send", true)});
    const auto shaped = shape(root);
    // The nameless navigation gets no line, yet its child keeps its true depth: Home is at depth 2
    // and indented four spaces, the heading at depth 1 two. The hidden button uses up no number,
    // so Send is e3, not e4.
    EXPECT_EQ(shaped.text, "WebArea \"Shop\"\n"
                           "    @e1 link \"Home\"\n"
                           "  heading \"Welcome\"\n"
                           "  @e2 textbox \"Query\" =shoes\n"
                           "  @e3 button \"Send\"\n");
    EXPECT_EQ(shaped.list, R"([{"element_ref":"e1","role":"link","name":"Home","children":[]},)"
                           R"({"element_ref":"e2","role":"textbox","name":"Query","value":"shoes","children":[]},)"
                           R"({"element_ref":"e3","role":"button","name":"Send","children":[]}])");
    std::vector<std::uint32_t> numbers;
    // This walk must skip the hidden button just as the renderer does, or a number would lead to
    // another node than the outline shows.
    for_each_referenced(root, [&](const RawAriaNode& n, std::uint32_t number) {
        EXPECT_TRUE(n.interactive);
        numbers.push_back(number);
    });
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(AriaSnapshot, EdgeLines) {
    auto hidden_root = node("WebArea", "x", true);
    hidden_root.hidden = true;
    EXPECT_EQ(shape(hidden_root).text, "");
    EXPECT_TRUE(shape(hidden_root).nodes.empty());

    auto empty_value = node("textbox", "", true);
    empty_value.value = "";
    const auto root = node("", "", false,
                           {node("", "", true), empty_value, node("para", "Say \"hi\"\nthere"),
                            RawAriaNode{"group", "", "v", false, false, {node("button", "Go", true)}}});
    const auto shaped = shape(root);
    // An interactive node is printed even with no role and no name, which leaves the space after
    // @e1. An empty value is left out here but kept in the list. The group's value alone earns it
    // no line, and quotes and newlines in names are not escaped.
    EXPECT_EQ(shaped.text, "  @e1 \n  @e2 textbox\n  para \"Say \"hi\"\nthere\"\n    @e3 button \"Go\"\n");
    EXPECT_EQ(shaped.list, R"([{"element_ref":"e1","role":"","name":"","children":[]},)"
                           R"({"element_ref":"e2","role":"textbox","name":"","value":"","children":[]},)"
                           R"({"element_ref":"e3","role":"button","name":"Go","children":[]}])");
}

TEST(AriaSnapshot, ReaderRulesAndNestingLimit) {
    // A node may also be an array with its fields in order. The child here stops after the fifth,
    // interactive, and its children are simply empty; a null value reads as none and the unknown
    // key is skipped.
    auto read = read_raw_aria_node(R"({"role":"a","value":null,"extra":1,"children":[["b","B",null,false,true]]})");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_FALSE(read->value.has_value());
    ASSERT_EQ(read->children.size(), 1u);
    EXPECT_EQ(read->children[0].name, "B");
    EXPECT_TRUE(read->children[0].interactive);

    EXPECT_EQ(read_raw_aria_node(R"({"name":"x"})").error().message(), "missing field `role`");
    EXPECT_EQ(read_raw_aria_node(R"({"role":"a","role":"b"})").error().message(), "duplicate field `role`");
    EXPECT_EQ(read_raw_aria_node("[]").error().message(), "invalid length 0, expected struct RawAriaNode with 6 elements");
    EXPECT_EQ(read_raw_aria_node("3").error().message(), "invalid type: integer `3`, expected struct RawAriaNode");
    EXPECT_FALSE(read_raw_aria_node(R"({"role":"a"} x)").has_value());

    // The root object is level 1 and each deeper node adds two: 63 levels below the root read
    // without a children array of their own, one more does not.
    auto nested = [](int depth, bool leaf_children) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += R"({"role":"n","children":[)";
        text += leaf_children ? R"({"role":"leaf","children":[]})" : R"({"role":"leaf"})";
        for (int i = 0; i < depth; ++i) text += "]}";
        return text;
    };
    EXPECT_TRUE(read_raw_aria_node(nested(63, false)).has_value());
    EXPECT_FALSE(read_raw_aria_node(nested(63, true)).has_value());
    EXPECT_FALSE(read_raw_aria_node(nested(64, false)).has_value());
}

TEST(AriaSnapshot, SnapshotJson) {
    AriaSnapshot snapshot{7, "", "", {AriaNode{"e1", "link", "Home", std::nullopt, {}}}, "@e1 link \"Home\"\n"};
    std::string out;
    write_aria_snapshot(out, snapshot);
    EXPECT_EQ(out, R"({"snapshot_id":7,"url":"","title":"","nodes":[{"element_ref":"e1","role":"link","name":"Home","children":[]}],"text":"@e1 link \"Home\"\n"})");
}

} // namespace
