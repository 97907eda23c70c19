// Colour capability from the environment and the two themes.

#include <qorva_cli/tui/render/theme.hpp>

#include <gtest/gtest.h>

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
    EXPECT_EQ(dark_theme(Env{{"NO_COLOR", ""}, {"COLORTERM", "truecolor"}}), dark);
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"COLORFGBG", "0;15"}}), light_theme(Env{{"COLORFGBG", "0;15"}}));
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"COLORFGBG", "15;0"}}), dark_theme(Env{}));
    EXPECT_EQ(build_theme(ThemeMode::Auto, Env{{"TERM_PROGRAM", "Apple_Terminal"}}), light_theme(Env{}));
    EXPECT_EQ(build_theme(static_cast<ThemeMode>(7), Env{}), dark_theme(Env{}));
    EXPECT_EQ(theme_mode_name(ThemeMode::Light), "light");
}

} // namespace
} // namespace qorva_cli::tui
