#pragma once
// One computer-use operation, read from the `op` member of a `Cua` call, and the result an
// operation produces, written back as compact JSON.
//
//     auto op = qorva_cua::read_cua_op(nlohmann::json{{"kind", "left_click"}, {"x", 640}, {"y", 360}});
//     // op: CuaOp{op::LeftClick{640, 360, MouseButton::Left, KeyMods{}}}
//     qorva_cua::write_cua_result(result::Ok{});                     // {"kind":"ok"}
//     qorva_cua::normalize_key_combo("Command-Option-Esc");          // "cmd+alt+esc"
//
// The reader follows the record rules of every record in the program: `kind` anywhere among
// the members, the array form (the kind, then the fields in declaration order), unknown members
// skipped, and the reader's messages ("missing field `x`", "unknown variant `…`, expected one
// of …", "invalid type: floating point `1.0`, expected i32", …).

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_cua {

/// Modifiers held during an operation.
struct KeyMods {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;

    [[nodiscard]] bool any() const { return shift || ctrl || alt || meta; }
    friend bool operator==(const KeyMods&, const KeyMods&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ScreenshotFormat : std::uint8_t { Png };

/// "left", "right", "middle".
[[nodiscard]] std::string_view mouse_button_name(MouseButton button);

namespace region {
/// The whole screen.
struct Full {
    friend bool operator==(const Full&, const Full&) = default;
};
/// The rectangle whose top-left corner is (x, y).
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};
} // namespace region

/// Untagged: JSON null (or an absent member) is `Full`, an object with x, y, width and height
/// is `Rect`; anything else reads "data did not match any variant of untagged enum Region".
using Region = std::variant<region::Full, region::Rect>;

namespace op {
struct LeftClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
    MouseButton button = MouseButton::Left;
    KeyMods mods;
    friend bool operator==(const LeftClick&, const LeftClick&) = default;
};
struct RightClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
    KeyMods mods;
    friend bool operator==(const RightClick&, const RightClick&) = default;
};
struct DoubleClick {
    std::int32_t x = 0;
    std::int32_t y = 0;
    MouseButton button = MouseButton::Left;
    friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};
struct MouseMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct Scroll {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Type {
    std::string text;
    friend bool operator==(const Type&, const Type&) = default;
};
struct Key {
    std::string keys;
    KeyMods mods;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Screenshot {
    Region region = region::Full{};
    ScreenshotFormat format = ScreenshotFormat::Png;
    bool redact = false;
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct AxTree {
    friend bool operator==(const AxTree&, const AxTree&) = default;
};
struct Wait {
    std::uint64_t duration_ms = 0;
    friend bool operator==(const Wait&, const Wait&) = default;
};
struct FrontmostApp {
    friend bool operator==(const FrontmostApp&, const FrontmostApp&) = default;
};
} // namespace op

/// The eleven kinds, in their declared order.
using CuaOp = std::variant<op::LeftClick, op::RightClick, op::DoubleClick, op::MouseMove, op::Scroll, op::Type,
                           op::Key, op::Screenshot, op::AxTree, op::Wait, op::FrontmostApp>;

/// The `kind` text of an operation ("left_click", …).
[[nodiscard]] std::string_view kind_name(const CuaOp& op);

/// Reads the JSON value of `op`; the error is the reader's message (without any prefix).
[[nodiscard]] std::expected<CuaOp, std::string> read_cua_op(const nlohmann::json& value);

/// One element of an accessibility tree.
struct AxNode {
    std::string role;
    std::string name;
    /// Not written when empty.
    std::string value;
    /// Written as null when absent.
    std::optional<std::array<std::int32_t, 4>> bounds;
    std::vector<AxNode> children;
    friend bool operator==(const AxNode&, const AxNode&) = default;
};

struct AxTreeSnapshot {
    std::string app_id;
    std::string window_title;
    AxNode root;
    friend bool operator==(const AxTreeSnapshot&, const AxTreeSnapshot&) = default;
};

namespace result {
struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
};
struct Screenshot {
    std::string data_b64;
    /// The captured area in desktop pixels.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool redacted = false;
    /// Image pixels per desktop pixel when the image was scaled down to fit the tool's result
    /// (written as "scale" after `redacted`); absent for an image at full size.
    std::optional<double> scale;
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct AxTree {
    AxTreeSnapshot tree;
    friend bool operator==(const AxTree&, const AxTree&) = default;
};
struct FrontmostApp {
    std::optional<std::string> app_id;
    friend bool operator==(const FrontmostApp&, const FrontmostApp&) = default;
};
} // namespace result

using CuaResult = std::variant<result::Ok, result::Screenshot, result::AxTree, result::FrontmostApp>;

/// Compact JSON: `kind` first, then the members in their order ({"kind":"screenshot",
/// "format":"png","data_b64":…,"width":…,"height":…,"redacted":…[,"scale":…]}).
[[nodiscard]] std::string write_cua_result(const CuaResult& result);
/// {"role":…,"name":…,["value":…,]"bounds":null|[a,b,c,d],"children":[…]}.
[[nodiscard]] std::string write_ax_node(const AxNode& node);

/// The normal form in which key combinations are compared: separators (tab, space, "-", "_")
/// become "+", the modifier signs their names, letters lower case, "command" / "option" /
/// "windows" become "cmd" / "alt" / "win", runs of "+" one "+", none at either end.
[[nodiscard]] std::string normalize_key_combo(std::string_view text);

} // namespace qorva_cua
