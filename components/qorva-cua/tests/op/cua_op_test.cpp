#include <qorva_cua/op/cua_op.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cua {
namespace {

using nlohmann::json;

std::string read_error(const json& value) {
    auto op = read_cua_op(value);
    return op ? std::string("(read)") : op.error();
}

TEST(CuaOpReader, ObjectAndArrayForms) {
    auto op = read_cua_op(json{{"y", 2}, {"x", 1}, {"kind", "left_click"}});
    ASSERT_TRUE(op) << op.error();
    EXPECT_EQ(*op, CuaOp(op::LeftClick{1, 2, MouseButton::Left, KeyMods{}}));

    auto array = read_cua_op(json::array({"left_click", 10, 20}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, CuaOp(op::LeftClick{10, 20, MouseButton::Left, KeyMods{}}));

    auto shot = read_cua_op(json{{"kind", "screenshot"}});
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, CuaOp(op::Screenshot{region::Full{}, ScreenshotFormat::Png, false}));
    auto null_region = read_cua_op(json{{"kind", "screenshot"}, {"region", nullptr}, {"redact", true}});
    ASSERT_TRUE(null_region);
    EXPECT_EQ(*null_region, CuaOp(op::Screenshot{region::Full{}, ScreenshotFormat::Png, true}));
    auto rect = read_cua_op(
        json{{"kind", "screenshot"}, {"region", {{"x", -5}, {"y", 2}, {"width", 30}, {"height", 40}, {"z", 1}}}});
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, CuaOp(op::Screenshot{region::Rect{-5, 2, 30, 40}, ScreenshotFormat::Png, false}));

    auto mods = read_cua_op(json{{"kind", "key"}, {"keys", "t"}, {"mods", {{"ctrl", true}, {"cmd", true}}}});
    ASSERT_TRUE(mods);
    EXPECT_EQ(*mods, CuaOp(op::Key{"t", KeyMods{false, true, false, false}}));
    auto array_mods = read_cua_op(json{{"kind", "right_click"}, {"x", 1}, {"y", 1}, {"mods", json::array({true})}});
    ASSERT_TRUE(array_mods);
    EXPECT_EQ(*array_mods, CuaOp(op::RightClick{1, 1, KeyMods{true, false, false, false}}));
    auto middle = read_cua_op(json{{"kind", "double_click"}, {"x", 1}, {"y", 1}, {"button", {{"middle", nullptr}}}});
    ASSERT_TRUE(middle);
    EXPECT_EQ(*middle, CuaOp(op::DoubleClick{1, 1, MouseButton::Middle}));
    auto extra = read_cua_op(json{{"kind", "ax_tree"}, {"depth", "anything"}});
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, CuaOp(op::AxTree{}));
    auto negative = read_cua_op(json{{"kind", "mouse_move"}, {"x", -5}, {"y", 0}});
    ASSERT_TRUE(negative);
}

TEST(CuaOpReader, RefusalMessages) {
    const std::string kinds = "one of `left_click`, `right_click`, `double_click`, `mouse_move`, `scroll`, `type`, "
                              "`key`, `screenshot`, `ax_tree`, `wait`, `frontmost_app`";
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "invalid type: null, expected internally tagged enum CuaOp"},
        {"left_click", "invalid type: string \"left_click\", expected internally tagged enum CuaOp"},
        {json::object(), "missing field `kind`"},
        {json::array(), "missing field `kind`"},
        {json{{"kind", "Left_Click"}}, "unknown variant `Left_Click`, expected " + kinds},
        {json{{"kind", 3}}, "invalid type: integer `3`, expected variant identifier"},
        {json::array({"left_click", 10}), "invalid length 1, expected struct variant CuaOp::LeftClick with 4 elements"},
        {json::array({"mouse_move", 1, 2, 3}), "invalid length 3, expected 2 elements in sequence"},
        {json::array({"ax_tree", 1}), "invalid length 1, expected 0 elements in sequence"},
        {json{{"kind", "scroll"}, {"x", 1}, {"y", 1}, {"dx", 0}}, "missing field `dy`"},
        {json{{"kind", "scroll"}, {"y", 1}, {"dx", 0}}, "missing field `x`"},
        {json{{"kind", "left_click"}, {"x", 1.0}, {"y", 1}}, "invalid type: floating point `1.0`, expected i32"},
        {json{{"kind", "left_click"}, {"x", 3000000000LL}, {"y", 1}},
         "invalid value: integer `3000000000`, expected i32"},
        {json{{"kind", "wait"}, {"duration_ms", -1}}, "invalid value: integer `-1`, expected u64"},
        {json{{"kind", "type"}, {"text", 5}}, "invalid type: integer `5`, expected a string"},
        {json{{"kind", "screenshot"}, {"redact", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {json{{"kind", "screenshot"}, {"region", "Full"}}, "data did not match any variant of untagged enum Region"},
        {json{{"kind", "screenshot"}, {"region", json::array({0, 0, 1, 1})}},
         "data did not match any variant of untagged enum Region"},
        {json{{"kind", "screenshot"}, {"region", {{"x", 0}, {"y", 0}, {"width", 1}}}},
         "data did not match any variant of untagged enum Region"},
        {json{{"kind", "screenshot"}, {"format", "jpeg"}}, "unknown variant `jpeg`, expected `png`"},
        {json{{"kind", "key"}, {"keys", "a"}, {"mods", nullptr}}, "invalid type: null, expected struct KeyMods"},
        {json{{"kind", "key"}, {"keys", "a"}, {"mods", {{"shift", 1}}}}, "invalid type: integer `1`, expected a boolean"},
        {json{{"kind", "key"}, {"keys", "a"}, {"mods", json::array({true, true, true, true, true})}},
         "invalid length 5, expected 4 elements in sequence"},
        {json{{"kind", "left_click"}, {"x", 1}, {"y", 1}, {"button", "Middle"}},
         "unknown variant `Middle`, expected one of `left`, `right`, `middle`"},
        {json{{"kind", "left_click"}, {"x", 1}, {"y", 1}, {"button", nullptr}},
         "invalid type: null, expected string or map"},
        {json{{"kind", "left_click"}, {"x", 1}, {"y", 1}, {"button", json::object()}},
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& [value, message] : cases) EXPECT_EQ(read_error(value), message) << value.dump();
}

TEST(CuaResultWriter, KindsAndNodes) {
    EXPECT_EQ(write_cua_result(result::Ok{}), R"({"kind":"ok"})");
    EXPECT_EQ(write_cua_result(result::Screenshot{"QUJD", 3, 4, true, std::nullopt}),
              R"({"kind":"screenshot","format":"png","data_b64":"QUJD","width":3,"height":4,"redacted":true})");
    EXPECT_EQ(write_cua_result(result::FrontmostApp{}), R"({"kind":"frontmost_app","app_id":null})");
    EXPECT_EQ(write_cua_result(result::FrontmostApp{"xterm"}), R"({"kind":"frontmost_app","app_id":"xterm"})");
    AxTreeSnapshot tree;
    tree.root.role = "Application";
    EXPECT_EQ(write_cua_result(result::AxTree{tree}),
              R"({"kind":"ax_tree","tree":{"app_id":"","window_title":"","root":{"role":"Application","name":"","bounds":null,"children":[]}}})");
    AxNode node{"button", "OK", "pressed", std::array<std::int32_t, 4>{1, 2, 3, 4}, {AxNode{"text", "t", "", {}, {}}}};
    EXPECT_EQ(write_ax_node(node),
              R"({"role":"button","name":"OK","value":"pressed","bounds":[1,2,3,4],"children":[{"role":"text","name":"t","bounds":null,"children":[]}]})");
}

TEST(NormalizeKeyCombo, Examples) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ctrl - Shift + T", "ctrl+shift+t"}, {"\u2318Q", "cmd+q"},       {"Command-Option-Esc", "cmd+alt+esc"},
        {"Windows+L", "win+l"},               {"^c", "ctrl+c"},          {"optional", "altal"},
        {"+ + -", ""},                        {"", ""},                  {"\u21E7\u2325a", "shift+alt+a"},
        {"Ctrl\tAlt_Delete", "ctrl+alt+delete"}, {"\u00C9T\u00C9", "\u00e9t\u00e9"}, {"meta+super", "meta+super"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(normalize_key_combo(input), output) << input;
}

} // namespace
} // namespace qorva_cua
