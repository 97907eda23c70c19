#pragma once
// Small routines that other components call: reading the captions of a meeting transcript and
// turning regular-expression matches of a web-search result page into snippets and links.
// (The "output" filter of joined node outputs is `joined_outputs`, graph.hpp.)
//
//     auto segments = parse_transcript_segments(captions);   // skips what has no text
//     auto links = link_captures(matches, clean_result_html);

#include <functional>
#include <optional>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::orchestration {

/// One caption of a meeting transcript.
struct TranscriptSegment {
    std::optional<double> t_seconds; ///< "tSeconds" when it is a number
    std::string speaker;             ///< "speaker" when it is a string, else empty
    std::string text;                ///< "text"
    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

/// One segment per element that is an object whose "text" is a string, in order; other
/// elements are skipped.
[[nodiscard]] std::vector<TranscriptSegment>
parse_transcript_segments(const std::vector<qorva_json::Value>& captions);

/// The capture groups of one match (index 0 the whole match); a group that did not take part in
/// the match is absent.
using CaptureGroups = std::vector<std::optional<std::string_view>>;
/// Cleans a captured piece of result HTML (the web-search backend's `clean_result_html`).
using HtmlCleaner = std::function<std::string(std::string_view)>;

/// Group 1 of every match, cleaned; matches without group 1 are skipped.
[[nodiscard]] std::vector<std::string> snippet_captures(const std::vector<CaptureGroups>& matches,
                                                        const HtmlCleaner& clean);
/// (group 1 unchanged, group 2 cleaned) of every match, the link target and its title; matches
/// without either group are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
link_captures(const std::vector<CaptureGroups>& matches, const HtmlCleaner& clean);

} // namespace qorva_agent::orchestration
