#pragma once
// Tool-output compaction: shrinking a tool's result text before it enters the conversation,
// without a model call. Three levels:
//
//     using enum qorva_compact::OutputKind;
//     qorva_compact::fold_tool_output(text, CompactionMode::Off, ProcessTerminal);  // unchanged
//     qorva_compact::fold_tool_output(text, CompactionMode::Safe, ProcessTerminal); // cleaned
//     qorva_compact::fold_tool_output(text, CompactionMode::Full, ProcessTerminal); // + fold, re-lay
//     qorva_compact::fold_tool_output(text, CompactionMode::Safe, Content);         // unchanged
//
//     auto mode = qorva_compact::parse_compaction_mode("FULL");   // CompactionMode::Full
//     auto bad = qorva_compact::parse_compaction_mode(" safe");
//     // bad.error().display() == "unknown compaction level: ' safe' (expected: off, safe, full)"
//
// Every function is pure: no state, no failure. The texts are UTF-8; a line ends at LF, a CR
// directly before the LF belongs to the line end, and a final LF opens no further line.
//
// Only a process's terminal output is cleaned: there colours are noise and carriage returns
// redraw progress bars. A file's contents, a file name, a diff or a server's answer reach the
// model whole: with an escape sequence or a line's trailing blanks taken out, the text the model
// sees is not the text on disk, and the name or line it hands back (to Read, to Edit's
// `old_string`) would match nothing, or the wrong place. Resolving carriage returns there would
// hide the text before them ("ABC\rZZ" would read "ZZ").

#include <cstdint>
#include <expected>
#include <qorva_config/sections/compact.hpp>
#include <string>
#include <string_view>

namespace qorva_compact {

/// The level, as the configuration's `[compact]` `compaction` key holds it.
using CompactionMode = qorva_config::CompactionMode;

/// What a tool's result text is, for whether it is cleaned.
enum class OutputKind : std::uint8_t {
    Content,         ///< files, names, diffs and answers: never cleaned, every byte stays
    ProcessTerminal, ///< a process's terminal output: cleaned (`clean_tool_output`)
};

/// "off", "safe" or "full".
[[nodiscard]] std::string_view compaction_mode_name(CompactionMode mode);

/// A level name that is none of the three.
class CompactionModeError {
public:
    enum class Kind {
        /// Produced by `parse_compaction_mode`; the start-up option refuses to start with it,
        /// the host's run-time setting answers with it and keeps the current mode.
        UnknownLevel,
    };

    explicit CompactionModeError(std::string lowered) : m_lowered(std::move(lowered)) {}

    [[nodiscard]] Kind kind() const { return Kind::UnknownLevel; }
    /// "unknown compaction level: '<the lower-cased input>' (expected: off, safe, full)".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const CompactionModeError&, const CompactionModeError&) = default;

private:
    std::string m_lowered;
};

/// Lower-cases the whole text (full Unicode mapping) and accepts exactly "off", "safe" or
/// "full"; no trimming, so " safe" is refused.
[[nodiscard]] std::expected<CompactionMode, CompactionModeError>
parse_compaction_mode(std::string_view text);

/// Applies `mode`: Off gives the text unchanged, Safe the cleaned text, Full
/// `compact_json(fold_similar_lines(cleaned))` — except that a text which, from its first "[" or
/// "{", is one JSON document is re-laid without folding, so that no member of a pretty-printed
/// document is folded away. The cleaned text is `clean_tool_output(text)` for `ProcessTerminal`
/// and `text` itself for `Content`.
[[nodiscard]] std::string fold_tool_output(std::string_view text, CompactionMode mode,
                                           OutputKind kind);

/// The "safe" cleaning: `strip_ansi_sequences`, `apply_carriage_returns`, `trim_line_ends` and
/// `collapse_blank_lines` (the three outer steps are those of sanitize.hpp), each on the
/// previous one's result. Leading empty lines vanish; a run of blank lines elsewhere becomes one
/// empty line; a CR before an LF is part of the line end; a final LF stays.
[[nodiscard]] std::string clean_tool_output(std::string_view text);

/// `resolve_carriage_returns` of sanitize.hpp (the text after each line's last CR; a CR ending a
/// line overwrites nothing), then every line that comes out empty before the first line with
/// text is dropped together with its LF. A text with no line of text at all becomes empty.
[[nodiscard]] std::string apply_carriage_returns(std::string_view text);

/// Folds every run of at least three similar lines into the run's first line, a count line and
/// its last line. A line is similar to the run's first line when the characters they share from
/// their start, counted as code points, are at least half the byte length of the shorter of the
/// two; empty lines never join a run. The count line reads "[... N identical lines]" when every
/// folded line equals the first byte for byte, else "[... N similar lines]", N being the lines
/// left out. The lines are joined with LF, with no LF after the last one; an empty text stays
/// empty.
[[nodiscard]] std::string fold_similar_lines(std::string_view text);

/// Re-lays the JSON document that the trimmed text ends with, starting at its first "[" or "{",
/// when the new layout is shorter: containers whose compact form is at most 80 bytes stay on one
/// line, longer ones get one element or member per line, indented by two spaces a level; object
/// members come in byte order of their keys. Anything that is not exactly one document (at most
/// 127 levels deep) from that bracket on, or whose layout is not shorter, leaves the text as it
/// was; otherwise the text before the bracket (trimmed at its start) is kept in front.
[[nodiscard]] std::string compact_json(std::string_view text);

} // namespace qorva_compact
