#pragma once
// Helpers of the terminal UI tests: styled lines as text, drawn at a fixed width, and golden
// files under tests/fixtures/tui (QORVA_UPDATE_GOLDENS=1 rewrites them).

#include <qorva_term/buffer/buffer.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <array>
#include <optional>

namespace qorva_cli::tui::testing {

inline std::string line_text(const qorva_term::Line& line) {
    std::string s;
    for (const auto& span : line.spans) s += span.text;
    return s;
}

inline std::vector<std::string> texts(const std::vector<qorva_term::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(line_text(l));
    return out;
}

inline std::string joined(const std::vector<qorva_term::Line>& lines) {
    std::string out;
    for (const auto& l : lines) out += line_text(l) + "\n";
    return out;
}

/// The buffer's rows with trailing spaces removed, one "\n" after each.
inline std::string screen_text(const qorva_term::Buffer& buf) {
    std::string text = buf.to_text(), out;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row + "\n";
    }
    return out;
}

inline std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(QORVA_SOURCE_DIR) / "components/qorva-cli/tests/fixtures/tui" / (name + ".txt");
}

/// The bytes of the file at `path`; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// Compares `actual` with the golden file byte for byte.
inline void expect_golden(const std::string& name, const std::string& actual) {
    const auto path = golden_path(name);
    if (const char* update = std::getenv("QORVA_UPDATE_GOLDENS"); update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), actual) << "golden " << name;
}

} // namespace qorva_cli::tui::testing

#include <qorva_cli/tui/render/theme.hpp>

namespace qorva_cli::tui::testing {

/// A theme whose eighteen slots are distinct indexed colours 1..18, so that styles can be read
/// back as slot names.
inline Theme slot_theme() {
    Theme t;
    std::array<Colour*, 18> slots = {&t.accent, &t.accent_bright, &t.accent_dim, &t.accent_soft, &t.bg, &t.surface,
                                     &t.surface_raised, &t.border, &t.border_strong, &t.text, &t.text_muted,
                                     &t.text_faint, &t.text_secondary, &t.success, &t.warning, &t.error, &t.teal, &t.blue};
    for (std::size_t i = 0; i < 18; ++i) *slots[i] = Colour::indexed(static_cast<std::uint8_t>(i + 1));
    return t;
}

inline std::string colour_name(const std::optional<Colour>& c) {
    static const char* kNames[] = {"accent", "accent_bright", "accent_dim", "accent_soft", "bg", "surface",
                                   "surface_raised", "border", "border_strong", "text", "text_muted", "text_faint",
                                   "text_secondary", "success", "warning", "error", "teal", "blue"};
    if (!c) return "";
    if (c->kind == Colour::Kind::Indexed && c->index >= 1 && c->index <= 18) return kNames[c->index - 1];
    if (c->kind == Colour::Kind::Rgb) return "#" + std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
    if (c->kind == Colour::Kind::Reset) return "default";
    return "i" + std::to_string(c->index);
}

/// One line per styled line: each span as «text» with {fg,bg,modifiers,link} when set.
inline std::string styled(const std::vector<qorva_term::Line>& lines) {
    using qorva_term::Modifier;
    std::string out;
    for (const auto& line : lines) {
        for (const auto& s : line.spans) {
            out += "«" + s.text + "»";
            std::string attrs;
            auto add = [&](const std::string& a) { attrs += (attrs.empty() ? "" : ",") + a; };
            if (s.style.foreground) add("fg=" + colour_name(s.style.foreground));
            if (s.style.background) add("bg=" + colour_name(s.style.background));
            if (has(s.style.modifiers, Modifier::Bold)) add("b");
            if (has(s.style.modifiers, Modifier::Italic)) add("i");
            if (has(s.style.modifiers, Modifier::Underlined)) add("u");
            if (has(s.style.modifiers, Modifier::CrossedOut)) add("x");
            if (!s.link.empty()) add("link=" + s.link);
            if (!attrs.empty()) out += "{" + attrs + "}";
        }
        out += "\n";
    }
    return out;
}

} // namespace qorva_cli::tui::testing
