// Colour capability from the environment and the two themes.

#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_cli/terminal_output.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace qorva_cli::tui {
namespace {

using Env = qorva_base::MapEnvironment;

TEST(Theme, TrueColourDetection) {
    struct Case {
        Env env;
        bool rgb;
    };
    const Case cases[] = {
        {Env{{"COLORTERM", "truecolor"}}, true},
        {Env{{"COLORTERM", "TrueColor"}}, true},
        {Env{{"COLORTERM", "24bit"}}, true},
        {Env{{"COLORTERM", "24-bit"}}, false},
        {Env{{"COLORTERM", " truecolor"}}, false},
        {Env{{"COLORTERM", "nope"}, {"TERM_PROGRAM", "WezTerm"}}, true},
        {Env{{"TERM_PROGRAM", "iTerm.app"}}, true},
        {Env{{"TERM_PROGRAM", "Apple_Terminal"}, {"TERM", "xterm-direct"}}, true},
        {Env{{"TERM_PROGRAM", "Apple_Terminal"}}, false},
        {Env{{"TERM", "xterm-direct"}}, true},
        {Env{{"TERM", "XTERM-DIRECT"}}, false},
        {Env{{"TERM", "xterm-256color"}}, false},
        {Env{{"TERM", "direct"}}, false},
        {Env{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(supports_truecolor(c.env), c.rgb);
}

TEST(Theme, Builds) {
    const Env rgb{{"COLORTERM", "truecolor"}};
    const Theme dark = dark_theme(rgb);
    EXPECT_EQ(dark.accent, Colour::rgb(255, 107, 53));
    EXPECT_EQ(dark.bg, Colour::rgb(13, 13, 13));
    EXPECT_EQ(dark.blue, Colour::rgb(122, 162, 247));
    const Theme light256 = light_theme(Env{});
    EXPECT_EQ(light256.bg, Colour::indexed(231));
    EXPECT_EQ(light256.text_muted, light256.text_secondary);
    EXPECT_EQ(light256.teal, Colour::indexed(30));
    EXPECT_EQ(dark_theme(Env{{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}), Theme{});
    // NO_COLOR counts when set, to the empty value too, as for the line prompt.
    EXPECT_EQ(dark_theme(Env{{"NO_COLOR", ""}, {"COLORTERM", "truecolor"}}), Theme{});
    EXPECT_EQ(dark_theme(Env{{"NO_COLOR", "\xff"}, {"COLORTERM", "truecolor"}}), dark);
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"COLORFGBG", "0;15"}}), light_theme(Env{{"COLORFGBG", "0;15"}}));
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"COLORFGBG", "15;0"}}), dark_theme(Env{}));
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"TERM_PROGRAM", "Apple_Terminal"}}), light_theme(Env{}));
    EXPECT_EQ(build_theme(static_cast<ThemeMode>(7), Env{}), dark_theme(Env{}));
    EXPECT_EQ(theme_mode_name(ThemeMode::Light), "light");
}

namespace theme_test {

double channel(int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

/// The colour's red, green and blue: its own, or the xterm palette's for an index of 16 and up.
std::array<int, 3> rgb_of(const Colour& c) {
    if (c.kind == Colour::Kind::Rgb) return {c.r, c.g, c.b};
    if (c.index >= 232) {
        const int v = 8 + 10 * (c.index - 232);
        return {v, v, v};
    }
    static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
    const int i = c.index - 16;
    return {kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
}

/// The WCAG contrast ratio of two colours.
double contrast(const Colour& a, const Colour& b) {
    auto luminance = [](const Colour& c) {
        const auto [r, g, b] = rgb_of(c);
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace theme_test

TEST(Theme, TheLightThemeIsReadableOnEverySurface) {
    // Body text, the key hints and approval lines, the accent's labels and key glyphs (the user
    // message mark, the palette's keys) and the status colours reach 4.5:1, faint text (hints,
    // separators) 3:1, on the background, on panels and on raised panels (the palette, the
    // overlays); in true colour and in the 256-colour palette alike.
    for (const auto& [env, label] : {std::pair{Env{{"COLORTERM", "truecolor"}}, "rgb"}, std::pair{Env{}, "256"}}) {
        const Theme t = light_theme(env);
        const std::pair<const char*, const Colour*> surfaces[] = {
            {"bg", &t.bg}, {"surface", &t.surface}, {"surface_raised", &t.surface_raised}};
        const std::pair<const char*, const Colour*> body[] = {
            {"text", &t.text},       {"text_muted", &t.text_muted}, {"text_secondary", &t.text_secondary},
            {"accent", &t.accent},   {"warning", &t.warning},       {"error", &t.error},
            {"success", &t.success}};
        for (const auto& [surface, ground] : surfaces) {
            for (const auto& [name, colour] : body)
                EXPECT_GE(theme_test::contrast(*colour, *ground), 4.5) << name << " on " << surface << " " << label;
            EXPECT_GE(theme_test::contrast(t.text_faint, *ground), 3.0) << "text_faint on " << surface << " " << label;
        }
    }
    // The dark theme keeps its accent, faint text and status colours.
    const Theme dark = dark_theme(Env{{"COLORTERM", "truecolor"}});
    EXPECT_EQ(dark.accent, Colour::rgb(255, 107, 53));
    EXPECT_EQ(dark.text_faint, Colour::rgb(119, 119, 119));
    EXPECT_EQ(dark.warning, Colour::rgb(251, 191, 36));
    EXPECT_EQ(dark.success, Colour::rgb(52, 211, 153));
    EXPECT_EQ(dark.error, Colour::rgb(248, 113, 113));
    const Theme dark256 = dark_theme(Env{});
    EXPECT_EQ(dark256.accent, Colour::indexed(202));
    EXPECT_EQ(dark256.text_faint, Colour::indexed(243));
}

TEST(Theme, NoColorOptionBuildsTheColourlessThemeAsTheVariableDoes) {
    // `--no-color` and NO_COLOR are one test for the line prompt and the UI: every mode, every
    // terminal capability gives eighteen default colours.
    const Env truecolour{{"COLORTERM", "truecolor"}};
    for (const ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark, ThemeMode::Auto}) {
        EXPECT_EQ(build_theme(mode, truecolour, ColourOption::Off), Theme{}) << theme_mode_name(mode);
        EXPECT_EQ(build_theme(mode, Env{{"NO_COLOR", "1"}}), Theme{}) << theme_mode_name(mode);
        EXPECT_NE(build_theme(mode, truecolour), Theme{}) << theme_mode_name(mode);
    }
    struct Case {
        bool option;
        Env env;
        bool off;
    };
    const Case cases[] = {
        {true, Env{}, true},
        {false, Env{{"NO_COLOR", "1"}}, true},
        {false, Env{{"NO_COLOR", ""}}, true},
        {false, Env{{"NO_COLOR", "\xff"}}, false},
        {false, Env{{"COLORTERM", "truecolor"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colour_turned_off(c.option, c.env), c.off);
        EXPECT_EQ(dark_theme(c.env, c.option ? ColourOption::Off : ColourOption::FromEnvironment) == Theme{}, c.off);
    }
}

} // namespace
} // namespace qorva_cli::tui
