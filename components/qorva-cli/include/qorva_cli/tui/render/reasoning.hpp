#pragma once
// Streamed answer text kept presentable while it arrives in pieces.
//
// `ReasoningFilter` takes the reasoning a model writes inline between <think>, <thinking> or
// <reasoning> tags (any case, attributes allowed, nested blocks counted) out of the answer and
// collects it; a tag cut between two deltas is held back until it can be decided, so a partial
// tag never shows. A possible tag still undecided after 255 bytes counts as text.
//
//     ReasoningFilter f;                       // fresh: the state of a stream start
//     std::string shown = f.push("Hi <th");   // "Hi "
//     shown += f.push("ink>plan</think>!");    // "!"
//     std::string reasoning = f.take_reasoning();   // "plan"
//
// `safe_split` finds how much of a partly streamed Markdown answer can be rendered without a
// construct (a fence, inline code, a link, a table row) still open at its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

enum class TagClass : std::uint8_t { Tag, SelfClosing, Incomplete, NotATag };

/// What the text after "<" (or after "</" when `closing`) makes of a reasoning tag.
[[nodiscard]] TagClass classify_reasoning_tag(std::string_view text, bool closing);
/// Tag when ">" closes the attribute part, SelfClosing for "/>", else Incomplete.
[[nodiscard]] TagClass scan_tag_end(std::string_view attributes);

struct ReasoningFilter {
    enum class State : std::uint8_t { Text, MaybeTag, Reasoning, MaybeTagInReasoning };

    std::string tag_buffer;
    std::string reasoning;
    State state = State::Text;
    std::uint32_t depth = 0;
    bool closed = true;

    /// The part of `delta` to show; reasoning text is collected.
    [[nodiscard]] std::string push(std::string_view delta);
    /// The stream's end: takes the collected reasoning (held-back tag characters are dropped).
    [[nodiscard]] std::string take_reasoning();
    /// The stream's start.
    void reset();
};

/// The byte length of the longest prefix of `text` that renders without an open construct:
/// the whole length, or the position just after a line feed.
[[nodiscard]] std::size_t safe_split(std::string_view text);

} // namespace qorva_cli::tui
