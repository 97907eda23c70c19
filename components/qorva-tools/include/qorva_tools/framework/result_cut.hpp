#pragma once
// The cut of a tool result to its result cap: the head, a marker saying how many characters were
// left out, and the tail.
//
//     qorva_tools::cut_result("abcdefg", 6);            // "abc\n\n... [truncated 1 chars] ...\n\nefg"
//
//     qorva_tools::ResultCutter cutter(100000);          // a result built in pieces
//     for (const auto& piece : pieces) cutter.append(piece);
//     std::string text = std::move(cutter).finish();      // the same text as cut_result of the whole
//
// A text of at most `cap` bytes is left whole. A longer one keeps its first and its last cap/2
// characters (whole UTF-8 characters, so text that is not ASCII may come out longer than `cap`
// bytes); the marker between them gives the number of characters left out, counting those the
// tool itself never kept (output read past a capture). A text that has no more than 2 · cap/2
// characters loses none of them and is left whole too.
//
// Neither road holds more than the text it is given and a few times the cap: `cut_result`
// walks in from each end without an index of the text, and `ResultCutter` keeps the head and a
// rolling tail of what it was given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorva_tools {

/// "\n\n... [truncated {n} chars] ...\n\n": what stands between the head and the tail.
[[nodiscard]] std::string truncation_marker(std::uint64_t dropped_chars);

/// `text` cut to `cap` as described above. `chars_left_out`: characters of the tool's output
/// that `text` already lacks; they count in the marker when the text is cut. Characters are
/// those of lossy decoding, so an ill-formed byte sequence counts as one.
[[nodiscard]] std::string cut_result(std::string_view text, std::size_t cap,
                                     std::uint64_t chars_left_out = 0);

/// Builds the cut of a text that arrives in pieces, holding the first cap/2 characters and a
/// rolling tail of at most a few times `cap` bytes. Every piece must be valid UTF-8 (whole
/// characters); the result is then byte for byte `cut_result` of the pieces joined.
class ResultCutter {
public:
    explicit ResultCutter(std::size_t cap);

    void append(std::string_view piece);
    /// Bytes given so far.
    [[nodiscard]] std::uint64_t size() const { return m_bytes; }
    /// The cut text (the whole text when it fits).
    [[nodiscard]] std::string finish() &&;

private:
    /// Keeps only the last cap/2 characters of the tail.
    void trim_tail();

    std::size_t m_cap;
    std::size_t m_half;
    std::string m_head;          ///< the first characters, up to m_half of them
    std::size_t m_head_chars = 0;
    std::string m_tail;          ///< what follows the head; its front is dropped once trimmed
    bool m_trimmed = false;      ///< the tail lost its front
    std::uint64_t m_bytes = 0;   ///< bytes given
    std::uint64_t m_chars = 0;   ///< characters given
};

} // namespace qorva_tools
