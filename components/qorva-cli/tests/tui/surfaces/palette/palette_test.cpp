// The command palette: ranking (fuzzy score, name bonuses, frecency with a fake clock), the keys,
// the box sizes and the drawn overlay.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/palette/palette.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {
namespace palette_test {

using qorva_term::KeyCode;
using testing::chr;
using testing::code;

constexpr std::uint64_t kNow = 1'800'000'000;

struct Fixture {
    qorva_testkit::TempDir dir;
    App app{SurfaceKind::Workspace};
    std::uint64_t now = kNow;
    FrecencyStore store() {
        FrecencyStore s = FrecencyStore::load_from(dir.path() / "frecency.json");
        s.clock = [this] { return now; };
        return s;
    }
    PaletteSurface palette() { return PaletteSurface(builtin_slash_commands(), store(), dir.path() / "frecency.json"); }
    static void type(PaletteSurface& p, App& app, std::u32string_view text) {
        for (char32_t c : text) EXPECT_EQ(p.handle_key(chr(c), app), SurfaceOutcome{outcome::None{}});
    }
    static std::string selected_name(const PaletteSurface& p) {
        return p.rows().empty() || p.rows()[p.selected()].header ? "" : p.rows()[p.selected()].entry.name;
    }
    /// The rows as "#CATEGORY" headers and command names.
    static std::vector<std::string> names(const PaletteSurface& p) {
        std::vector<std::string> out;
        for (const auto& r : p.rows())
            out.push_back(r.header ? "#" + std::string(slash_category_title(r.category)) : r.entry.name);
        return out;
    }
};

TEST(Palette, OpensWithEveryCommandGroupedAndTheFirstSelected) {
    Fixture f;
    auto p = f.palette();
    const auto names = Fixture::names(p);
    ASSERT_EQ(names.size(), 27u + 6u);
    EXPECT_EQ(names[0], "#SESSION");
    EXPECT_EQ(names[1], "/resume");
    EXPECT_EQ(Fixture::selected_name(p), "/resume");
    EXPECT_EQ(p.selected(), 1u);
}

TEST(Palette, RankingTable) {
    struct Case {
        std::u32string query;
        const char* selected;
        std::vector<std::string> first_rows; ///< the first rows of the list
    };
    const Case cases[] = {
        // The exact bare name earns 1000000, leading "/" characters do not count.
        {U"compact", "/compact", {"#SESSION", "/compact"}},
        {U"/compact", "/compact", {"#SESSION", "/compact"}},
        {U"COMPACT", "/compact", {"#SESSION", "/compact"}},
        // A name prefix earns 500000 over commands that match only fuzzily: "/model" and "/mode"
        // head their groups, and the best one is selected though its group is not the first.
        {U"mo", "/model", {"#SESSION"}},
        {U"doc", "/doctor", {}},
        {U"zzzz", "", {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto p = f.palette();
        Fixture::type(p, f.app, c.query);
        EXPECT_EQ(Fixture::selected_name(p), c.selected) << std::string(c.query.begin(), c.query.end());
        const auto names = Fixture::names(p);
        for (std::size_t i = 0; i < c.first_rows.size(); ++i) EXPECT_EQ(names.at(i), c.first_rows[i]);
    }
    // "mo": inside each group the prefixed names come before the fuzzy matches.
    Fixture f;
    auto p = f.palette();
    Fixture::type(p, f.app, U"mo");
    const auto names = Fixture::names(p);
    const auto model = std::find(names.begin(), names.end(), "#MODEL & PROVIDER");
    ASSERT_NE(model, names.end());
    EXPECT_EQ(*(model + 1), "/model");
    const auto workflow = std::find(names.begin(), names.end(), "#WORKFLOW");
    ASSERT_NE(workflow, names.end());
    EXPECT_EQ(*(workflow + 1), "/mode");
    EXPECT_TRUE(std::find(names.begin(), names.end(), "/memory") != names.end());
    // Only the two names that begin with "mo" are above the prefix bonus.
    FuzzyMatcher m;
    for (const auto& command : builtin_slash_commands()) {
        const auto score = palette_entry_score(m, "mo", command.name, command.description);
        if (!score) continue;
        const bool prefixed = command.name == "/model" || command.name == "/mode";
        EXPECT_EQ(*score >= 500000u, prefixed) << command.name;
    }
}

TEST(Palette, FrecencyOrdersTheGroupsOfAnEmptyQuery) {
    Fixture f;
    {
        auto p = f.palette();
        Fixture::type(p, f.app, U"model");
        EXPECT_EQ(p.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::RunCommand{"/model"}});
    }
    // Run today, the others never: "/model" heads its group next time.
    auto p = f.palette();
    auto names = Fixture::names(p);
    auto group = std::find(names.begin(), names.end(), "#MODEL & PROVIDER");
    ASSERT_NE(group, names.end());
    EXPECT_EQ(*(group + 1), "/model");
    EXPECT_EQ(*(group + 2), "/provider"); // never used: table order after the used one

    // Frecency halves every three days: "/profile" run twice six days ago (score 0.5) falls
    // behind "/provider" run once a day ago (about 0.79), both behind "/model" run twice now.
    FrecencyStore s = f.store();
    s.entries["/profile"] = FrecencyStore::Entry{2, kNow - 6 * 86400};
    s.entries["/provider"] = FrecencyStore::Entry{1, kNow - 86400};
    s.entries["/model"] = FrecencyStore::Entry{2, kNow};
    PaletteSurface q(builtin_slash_commands(), s, f.dir.path() / "frecency.json");
    names = Fixture::names(q);
    group = std::find(names.begin(), names.end(), "#MODEL & PROVIDER");
    EXPECT_EQ(std::vector<std::string>(group + 1, group + 4),
              (std::vector<std::string>{"/model", "/provider", "/profile"}));
    // Twelve days later the same store ranks by what is left of each count.
    f.now = kNow + 12 * 86400;
    s.clock = [&f] { return f.now; };
    PaletteSurface later(builtin_slash_commands(), s, f.dir.path() / "frecency.json");
    names = Fixture::names(later);
    group = std::find(names.begin(), names.end(), "#MODEL & PROVIDER");
    EXPECT_EQ(*(group + 1), "/model");
    // The selection is the first command of the list, never a header.
    EXPECT_EQ(Fixture::selected_name(later), "/resume");
}

TEST(Palette, KeysTable) {
    Fixture f;
    auto p = f.palette();
    // Up on the first command stays; headers are never selected.
    (void)p.handle_key(code(KeyCode::Up), f.app);
    EXPECT_EQ(Fixture::selected_name(p), "/resume");
    for (int i = 0; i < 6; ++i) (void)p.handle_key(code(KeyCode::Down), f.app);
    EXPECT_EQ(Fixture::selected_name(p), "/model"); // passed the MODEL header
    for (int i = 0; i < 40; ++i) (void)p.handle_key(code(KeyCode::Down), f.app);
    EXPECT_EQ(Fixture::selected_name(p), "/help");
    // Characters that cannot be in a name hand the line to the composer.
    Fixture::type(p, f.app, U"model");
    EXPECT_EQ(p.handle_key(chr(U' '), f.app), SurfaceOutcome{outcome::PasteToActive{"/model "}});
    EXPECT_EQ(p.handle_key(chr(U'é'), f.app), SurfaceOutcome{outcome::PasteToActive{"/modelé"}});
    EXPECT_EQ(p.handle_key(chr(U'/'), f.app), SurfaceOutcome{outcome::PasteToActive{"/model/"}});
    Fixture::type(p, f.app, U"-_");
    EXPECT_EQ(p.query(), "model-_");
    // Backspace on an empty query keeps the palette and selects the first command again.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p.handle_key(code(KeyCode::Backspace), f.app), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(p.query(), "");
    EXPECT_EQ(Fixture::selected_name(p), "/resume");
    // Nothing matches: Enter does nothing, Esc closes.
    Fixture::type(p, f.app, U"qqqqq");
    EXPECT_TRUE(p.rows().empty());
    EXPECT_EQ(p.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(p.handle_key(code(KeyCode::Esc), f.app), SurfaceOutcome{outcome::CloseOverlay{}});
    EXPECT_EQ(p.handle_key(code(KeyCode::Left), f.app), SurfaceOutcome{outcome::None{}});
}

TEST(Palette, BoxSizes) {
    using qorva_term::Rect;
    const std::pair<Rect, Rect> cases[] = {
        {Rect{0, 0, 30, 12}, Rect{4, 2, 22, 8}},  {Rect{0, 0, 200, 60}, Rect{64, 20, 72, 20}},
        {Rect{0, 0, 40, 6}, Rect{4, 1, 32, 3}},   {Rect{0, 0, 8, 2}, Rect{3, 0, 1, 2}},
        {Rect{5, 3, 9, 8}, Rect{9, 5, 1, 4}},     {Rect{0, 0, 0, 0}, Rect{0, 0, 0, 0}},
    };
    for (const auto& [area, box] : cases) EXPECT_EQ(palette_box(area), box) << area.width << "x" << area.height;
}

TEST(Palette, Goldens) {
    Fixture f;
    auto p = f.palette();
    testing::expect_golden("palette_open", testing::draw_screen(p, f.app, 80, 16));
    Fixture::type(p, f.app, U"re");
    for (int i = 0; i < 2; ++i) (void)p.handle_key(code(KeyCode::Down), f.app);
    testing::expect_golden("palette_query", testing::draw_screen(p, f.app, 80, 16));
    Fixture::type(p, f.app, U"xyz");
    const std::string none = testing::screen_only(p, f.app, 80, 16);
    EXPECT_NE(none.find("no commands match"), std::string::npos) << none;
}

TEST(Palette, TheDispatcherOpensItWithItsOwnStoreAndRunsTheChoice) {
    Fixture f;
    Surfaces s(f.app, Surfaces::Options{false, f.dir.path() / "frecency.json"});
    s.frecency.clock = [&f] { return f.now; };
    s.frecency.entries["/theme"] = FrecencyStore::Entry{5, kNow};
    ASSERT_FALSE(s.apply_outcome(outcome::OpenOverlay{SurfaceKind::Palette}, f.app));
    auto* palette = dynamic_cast<PaletteSurface*>(s.overlay());
    ASSERT_NE(palette, nullptr);
    auto names = Fixture::names(*palette);
    auto group = std::find(names.begin(), names.end(), "#WORKFLOW");
    EXPECT_EQ(*(group + 1), "/theme");
    for (char32_t c : std::u32string(U"theme")) s.handle_key(chr(c), f.app);
    s.handle_key(code(KeyCode::Enter), f.app);
    EXPECT_EQ(s.overlay(), nullptr);
    EXPECT_EQ(s.frecency.entries.at("/theme").hits, 6u);
    // The file holds the runner's count: the palette's own write does not count the run twice.
    EXPECT_EQ(FrecencyStore::load_from(f.dir.path() / "frecency.json").entries.at("/theme").hits, 6u);
}

} // namespace palette_test
} // namespace
} // namespace qorva_cli::tui
