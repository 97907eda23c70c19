#pragma once
// The command palette: an overlay in which the user finds a built-in slash command by typing
// part of its name or description and runs it with Enter. Commands are grouped by category;
// with an empty query each group is ordered by how often and how recently its commands ran,
// with a query by the fuzzy score plus a bonus for a name that equals or begins with it.
//
//     PaletteSurface palette(builtin_slash_commands(), FrecencyStore::load(), {});
//     palette.handle_key(Key{KeyCode::Char, U'c'}, app);   // query "c", rows refreshed
//     palette.handle_key(Key{KeyCode::Enter}, app);        // RunCommand{"/compact"} (say)
//
// A character that cannot be part of a command name hands "/<query><char>" to the composer.

#include <qorva_cli/tui/commands/frecency.hpp>
#include <qorva_cli/tui/commands/table.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>
#include <qorva_cli/tui/text/fuzzy.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli::tui {

/// A group header (`header` true: only `category` counts) or one command.
struct PaletteRow {
    bool header = false;
    SlashCategory category = SlashCategory::Session;
    SlashCommand entry;
    friend bool operator==(const PaletteRow&, const PaletteRow&) = default;
};

/// The palette box in an area: width W − 8 (at most 72) when W ≥ 9, else 1; height H − 4 when
/// H ≥ 8, else 3, never more than H or 20; centred, offsets rounded down.
[[nodiscard]] qorva_term::Rect palette_box(qorva_term::Rect area);

class PaletteSurface final : public Surface {
public:
    /// The palette over `entries` (the built-in commands), ranked with `frecency`; after a run
    /// the store is written to `frecency_file`, or to the data home's file when it is empty.
    PaletteSurface(std::vector<SlashCommand> entries, FrecencyStore frecency, std::filesystem::path frecency_file);
    /// The built-in commands and the data home's store.
    PaletteSurface();

    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Palette; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;

    /// Recomputes the rows and the selection from the query.
    void refresh_rows();

    [[nodiscard]] const std::string& query() const { return m_query; }
    [[nodiscard]] const std::vector<PaletteRow>& rows() const { return m_rows; }
    [[nodiscard]] std::size_t selected() const { return m_selected; }
    [[nodiscard]] const FrecencyStore& frecency() const { return m_frecency; }

private:
    std::vector<SlashCommand> m_entries;
    std::string m_query;
    std::vector<PaletteRow> m_rows;
    FuzzyMatcher m_matcher;
    FrecencyStore m_frecency;
    std::filesystem::path m_frecency_file;
    std::size_t m_selected = 0;
};

} // namespace qorva_cli::tui
