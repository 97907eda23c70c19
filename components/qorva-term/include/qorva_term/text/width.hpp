#pragma once
// Display widths of text as a terminal shows it: grapheme clusters (a base with its combining
// marks, a ZWJ emoji sequence, a flag) and the columns each takes (0, 1 or 2). This is the one
// measure of the UI: layout, the filling of rows and the cursor's place all count with it.
//
//     for (const auto& g : qorva_term::graphemes("e\u0301漢")) ...   // {"é", 1}, {"漢", 2}
//     qorva_term::display_width("漢字") == 4
//
// Text that reaches the screen from outside may hold control characters that a terminal would
// obey (ESC starts a sequence, U+009B is a CSI of its own). `sanitize_grapheme` turns every C0
// and C1 control and DEL into U+FFFD, so cells never carry bytes the terminal acts on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_term {

struct Grapheme {
    std::string text;       ///< valid UTF-8, controls already replaced by U+FFFD
    std::uint8_t width = 1; ///< columns: 0 for a lone combining mark, 2 for wide characters
    friend bool operator==(const Grapheme&, const Grapheme&) = default;
};

/// The grapheme clusters of `text` in order; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::vector<Grapheme> graphemes(std::string_view text);

/// The number of bytes of `text` each of its clusters spans, in order: the same clusters as
/// `graphemes`, measured in the source (a line feed or a bad byte counts 1, where its shown
/// U+FFFD takes 3). Offsets into `text` come from these, never from `Grapheme::text`.
[[nodiscard]] std::vector<std::size_t> grapheme_lengths(std::string_view text);

/// One cluster as it lies in the source text: its bytes there and the columns it takes.
struct ClusterExtent {
    std::size_t length = 0;
    std::uint8_t width = 1;
    friend bool operator==(const ClusterExtent&, const ClusterExtent&) = default;
};
/// The clusters of `graphemes` as source lengths with their widths: what layout measures with.
[[nodiscard]] std::vector<ClusterExtent> grapheme_extents(std::string_view text);

/// Whether terminals may draw `cluster` (one cluster, as a cell holds it) in another number of
/// columns than `graphemes` counts: emoji, presentation selectors, flags, skin tones, joined
/// sequences, and anything joined to a base but a combining mark. Text after such a cluster is
/// placed by an explicit cursor move, never by where the terminal's cursor ended up.
[[nodiscard]] bool width_uncertain(std::string_view cluster);

/// Widths the terminal in use was seen to draw clusters in (`Terminal::measure_widths` asks): from
/// then on `graphemes`, `grapheme_extents` and `display_width` count such a cluster as the
/// terminal draws it, so that layout, the cursor and what follows the cluster agree with the
/// screen. Kept for the rest of the process; a later measure of the same cluster replaces it.
void remember_cluster_width(std::string_view cluster, std::uint8_t width);
/// The width remembered for `cluster`, if any.
[[nodiscard]] std::optional<std::uint8_t> remembered_cluster_width(std::string_view cluster);
/// Forgets every remembered width (a new terminal, or a test's own start).
void forget_cluster_widths();

/// The columns `text` takes on one line (the sum of its clusters' widths).
[[nodiscard]] std::size_t display_width(std::string_view text);

/// The columns one code point takes: 0 (combining, zero width), 1 or 2.
[[nodiscard]] std::uint8_t codepoint_width(char32_t cp);

/// Whether a code point is a C0 or C1 control or DEL.
[[nodiscard]] constexpr bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
}

} // namespace qorva_term
