#include <qorva_cua/op/cua_op.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

namespace qorva_cua {

namespace qj = qorva_json;

const qj::Enum<MouseButton>& json_schema(std::type_identity<MouseButton>) {
    static const auto e = qj::Enum<MouseButton>("MouseButton")
                              .value(MouseButton::Left, "left")
                              .value(MouseButton::Right, "right")
                              .value(MouseButton::Middle, "middle");
    return e;
}

const qj::Enum<ScreenshotFormat>& json_schema(std::type_identity<ScreenshotFormat>) {
    static const auto e = qj::Enum<ScreenshotFormat>("ScreenshotFormat").value(ScreenshotFormat::Png, "png");
    return e;
}

const qj::Record<KeyMods>& json_schema(std::type_identity<KeyMods>) {
    static const auto r = qj::Record<KeyMods>("KeyMods")
                              .defaulted("shift", &KeyMods::shift)
                              .defaulted("ctrl", &KeyMods::ctrl)
                              .defaulted("alt", &KeyMods::alt)
                              .defaulted("meta", &KeyMods::meta);
    return r;
}

namespace {

const qj::Record<region::Rect>& rect_record() {
    static const auto r = qj::Record<region::Rect>("Rect")
                              .required("x", &region::Rect::x)
                              .required("y", &region::Rect::y)
                              .required("width", &region::Rect::width)
                              .required("height", &region::Rect::height);
    return r;
}

/// The region is read whole first, so that a failure anywhere inside it gives the one message
/// of an untagged enum, whatever the inner cause.
struct RegionCodec {
    static qj::Status read(qj::Source& source, Region& out) {
        qj::Value value;
        if (auto s = source.capture(value); !s) return s;
        if (value.is_null()) {
            out = region::Full{};
            return {};
        }
        if (value.is_object()) {
            qj::ValueSource inner(value);
            region::Rect rect;
            if (rect_record().read(inner, rect)) {
                out = rect;
                return {};
            }
        }
        return std::unexpected(source.data_error("data did not match any variant of untagged enum Region"));
    }
    static void write(qj::Writer& writer, const Region& value) {
        if (const auto* rect = std::get_if<region::Rect>(&value)) {
            rect_record().write(writer, *rect);
        } else {
            writer.write_null();
        }
    }
};

const qj::Tagged<CuaOp>& op_schema() {
    using namespace op;
    static const auto t =
        qj::Tagged<CuaOp>("CuaOp", "kind")
            .variant<LeftClick>("left_click", qj::Record<LeftClick>("CuaOp::LeftClick")
                                                  .required("x", &LeftClick::x)
                                                  .required("y", &LeftClick::y)
                                                  .defaulted("button", &LeftClick::button)
                                                  .defaulted("mods", &LeftClick::mods))
            .variant<RightClick>("right_click", qj::Record<RightClick>("CuaOp::RightClick")
                                                    .required("x", &RightClick::x)
                                                    .required("y", &RightClick::y)
                                                    .defaulted("mods", &RightClick::mods))
            .variant<DoubleClick>("double_click", qj::Record<DoubleClick>("CuaOp::DoubleClick")
                                                      .required("x", &DoubleClick::x)
                                                      .required("y", &DoubleClick::y)
                                                      .defaulted("button", &DoubleClick::button))
            .variant<MouseMove>("mouse_move", qj::Record<MouseMove>("CuaOp::MouseMove")
                                                  .required("x", &MouseMove::x)
                                                  .required("y", &MouseMove::y))
            .variant<Scroll>("scroll", qj::Record<Scroll>("CuaOp::Scroll")
                                           .required("x", &Scroll::x)
                                           .required("y", &Scroll::y)
                                           .required("dx", &Scroll::dx)
                                           .required("dy", &Scroll::dy))
            .variant<Type>("type", qj::Record<Type>("CuaOp::Type").required("text", &Type::text))
            .variant<Key>("key",
                          qj::Record<Key>("CuaOp::Key").required("keys", &Key::keys).defaulted("mods", &Key::mods))
            .variant<Screenshot>("screenshot", qj::Record<Screenshot>("CuaOp::Screenshot")
                                                   .defaulted("region", &Screenshot::region, RegionCodec{})
                                                   .defaulted("format", &Screenshot::format)
                                                   .defaulted("redact", &Screenshot::redact))
            .variant<AxTree>("ax_tree", qj::Record<AxTree>("CuaOp::AxTree"))
            .variant<Wait>("wait", qj::Record<Wait>("CuaOp::Wait").required("duration_ms", &Wait::duration_ms))
            .variant<FrontmostApp>("frontmost_app", qj::Record<FrontmostApp>("CuaOp::FrontmostApp"));
    return t;
}

constexpr std::array<std::string_view, 11> kind_names = {
    "left_click", "right_click", "double_click", "mouse_move", "scroll",       "type",
    "key",        "screenshot",  "ax_tree",      "wait",       "frontmost_app"};

void write_node(qj::Writer& w, const AxNode& node) {
    w.begin_object();
    w.key("role");
    w.write_string(node.role);
    w.key("name");
    w.write_string(node.name);
    if (!node.value.empty()) {
        w.key("value");
        w.write_string(node.value);
    }
    w.key("bounds");
    if (node.bounds) {
        w.begin_array();
        for (const std::int32_t v : *node.bounds) w.write_int(v);
        w.end_array();
    } else {
        w.write_null();
    }
    w.key("children");
    w.begin_array();
    for (const auto& child : node.children) write_node(w, child);
    w.end_array();
    w.end_object();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
        const std::size_t found = text.find(from, at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        out.append(to);
        at = found + from.size();
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

} // namespace

std::string_view mouse_button_name(MouseButton button) {
    switch (button) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    }
    return "left";
}

std::string_view kind_name(const CuaOp& op) {
    return kind_names[op.index()];
}

std::expected<CuaOp, std::string> read_cua_op(const nlohmann::json& value) {
    qj::ValueSource source(value);
    CuaOp out;
    if (auto read = op_schema().read(source, out); !read) return std::unexpected(read.error().display());
    return out;
}

std::string write_ax_node(const AxNode& node) {
    std::string out;
    qj::Writer w(out, qj::Style::Compact);
    write_node(w, node);
    w.flush();
    return out;
}

std::string write_cua_result(const CuaResult& result) {
    std::string out;
    qj::Writer w(out, qj::Style::Compact);
    w.begin_object();
    w.key("kind");
    if (std::holds_alternative<result::Ok>(result)) {
        w.write_string("ok");
    } else if (const auto* shot = std::get_if<result::Screenshot>(&result)) {
        w.write_string("screenshot");
        w.key("format");
        w.write_string("png");
        w.key("data_b64");
        w.write_string(shot->data_b64);
        w.key("width");
        w.write_uint(shot->width);
        w.key("height");
        w.write_uint(shot->height);
        w.key("redacted");
        w.write_bool(shot->redacted);
        if (shot->scale) {
            w.key("scale");
            w.write_double(*shot->scale);
        }
    } else if (const auto* tree = std::get_if<result::AxTree>(&result)) {
        w.write_string("ax_tree");
        w.key("tree");
        w.begin_object();
        w.key("app_id");
        w.write_string(tree->tree.app_id);
        w.key("window_title");
        w.write_string(tree->tree.window_title);
        w.key("root");
        write_node(w, tree->tree.root);
        w.end_object();
    } else if (const auto* app = std::get_if<result::FrontmostApp>(&result)) {
        w.write_string("frontmost_app");
        w.key("app_id");
        if (app->app_id) {
            w.write_string(*app->app_id);
        } else {
            w.write_null();
        }
    }
    w.end_object();
    w.flush();
    return out;
}

std::string normalize_key_combo(std::string_view text) {
    std::string mapped;
    mapped.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const char c = static_cast<char>(byte);
            if (c == '\t' || c == ' ' || c == '-' || c == '_') {
                mapped += '+';
            } else if (c == '^') {
                mapped += "+ctrl+";
            } else if (c >= 'A' && c <= 'Z') {
                mapped += static_cast<char>(c - 'A' + 'a');
            } else {
                mapped += c;
            }
            ++i;
            continue;
        }
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        const std::string_view piece = text.substr(i, decoded.length);
        i += decoded.length;
        switch (decoded.code_point) {
        case U'\u2303': mapped += "+ctrl+"; break;
        case U'\u21E7': mapped += "+shift+"; break;
        case U'\u2318': mapped += "+cmd+"; break;
        case U'\u2325': mapped += "+alt+"; break;
        default:
            if (decoded.status == qorva_base::Utf8Status::Valid) {
                mapped += qorva_base::to_lowercase(piece);
            } else {
                mapped += qorva_base::kReplacementCharacterUtf8;
            }
        }
    }
    replace_all(mapped, "command", "cmd");
    replace_all(mapped, "option", "alt");
    replace_all(mapped, "windows", "win");

    std::string out;
    out.reserve(mapped.size());
    for (const char c : mapped) {
        if (c == '+' && (out.empty() || out.back() == '+')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '+') out.pop_back();
    return out;
}

} // namespace qorva_cua
