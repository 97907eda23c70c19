#pragma once

#include <functional>
// The workspace's transcript view: the welcome screen before anything happened, otherwise the
// window of the rendered conversation that the scroll position selects, a scroll bar and the
// "↓ jump to latest" button. Rendered lines are cached and re-rendered only when the
// transcript, the cards, the stream or the width changed; while an answer streams into a view
// that follows it, each frame renders only a bounded tail of the streamed text.
//
//     draw_transcript(workspace, frame, rect, app, theme);   // records viewport and content heights

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/render/theme.hpp>

#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

class WorkspaceSurface;

/// The rows of the rendered lines (after wrapping) that the pending prompt needs on screen
/// before an answer may be given: its head (`head` to `head_last`: the title, with a file's
/// name and path), the line its answer is about, and its key hint.
struct PromptRows {
    std::string call_id;
    std::size_t head = 0;
    std::size_t head_last = 0;
    std::size_t subject = 0;
    std::size_t hint_first = 0;
    std::size_t hint_last = 0;
    bool every_row = false; ///< see `PromptPlacement`
    bool whole = true;
};

/// Which rows of a prompt that approves only once all of it was drawn (`PromptRows::every_row`)
/// the frames since it appeared have put on screen, counted from its head. A prompt whose rows
/// change (another call, expanded or collapsed, another width) starts again.
struct PromptRowsSeen {
    std::string call_id;
    bool whole = true;
    std::vector<bool> seen;

    /// Notes the rows of `rows` that `on_screen` places; whether every row has now been drawn and
    /// the body shows all it asks about. A prompt without the rule answers true.
    bool note(const PromptRows& rows,
              const std::function<std::optional<std::uint16_t>(std::size_t)>& on_screen);
};

/// What one frame of the transcript view did with the pending prompt: whether its needed rows
/// were all on screen (`shown`, with the screen rows they spanned), and whether the view was
/// tall enough for it at all (`fits`).
struct PromptView {
    std::string call_id;
    bool shown = false;
    bool fits = true;
    std::uint16_t top = 0;
    std::uint16_t bottom = 0;
    /// Every row of the prompt has been on screen (see `PromptRowsSeen`).
    bool all_rows_seen = true;
};

/// A prompt taller than the view counts as shown when its head and its hint are on screen (the
/// head drawn pinned over the view's top rows once it has scrolled above them) and the view has
/// at least this many rows.
constexpr std::uint16_t kSmallestPromptView = 6;

struct TranscriptCache {
    std::optional<std::vector<qorva_term::Line>> lines;
    /// The transcript's revision the lines were rendered from: any entry's change moves it,
    /// not only a new entry or a block added to the last one.
    std::optional<std::uint64_t> transcript_revision;
    std::size_t stream_len = 0;
    std::size_t thinking_len = 0;
    std::size_t card_count = 0;
    std::uint64_t generation = 0;
    std::uint64_t cards_hash = 0;
    std::uint16_t width = 0;
    Colour background;
    std::uint16_t line_count = 0;
    /// Where the pending prompt lies among the lines, when one is shown.
    std::optional<PromptRows> prompt_rows;
    /// The approval prompt's state the lines were rendered with (prefix being edited, selected
    /// answer, details shown): the prompt is part of the lines, so a keystroke in it re-renders.
    std::optional<std::string> prompt_prefix;
    std::size_t prompt_selection = 0;
    bool prompt_details = false;
    /// How many times the lines were rendered (for tests and measurements).
    std::uint64_t renders = 0;
};

/// FNV-1a over each card's call id, status byte and output length (8 bytes, little end first).
[[nodiscard]] std::uint64_t tool_cards_hash(const std::vector<ToolCard>& cards);

/// The part of a streamed text that a followed view of `width` × `height` can show: at most
/// height + 3 line feeds, and at most the last width × (height + 4) characters, begun at a line
/// start within the width × (height + 4) bytes before them.
[[nodiscard]] std::string_view stream_tail(std::string_view text, std::uint16_t width, std::uint16_t height);

/// Records in the workspace what became of the pending prompt (`prompt_view`).
void draw_transcript(WorkspaceSurface& workspace, qorva_term::Frame& frame, qorva_term::Rect area, App& app,
                     const Theme& theme);

/// The start screen of an empty conversation: the banner, and with room the description and
/// three example requests.
void draw_welcome(qorva_term::Buffer& buf, qorva_term::Rect area, const Theme& theme);

/// Paints `line` at (x, y) within `width` columns over `base`; a span that opens or closes an
/// OSC 8 hyperlink becomes the link of the cells between them.
void draw_styled_line(qorva_term::Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                      const qorva_term::Line& line, const qorva_term::Style& base);

} // namespace qorva_cli::tui
