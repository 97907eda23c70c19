/*
 * Turns loosely shaped input into typed lists: caption JSON into transcript segments, and capture
 * groups into cleaned snippets or pairs of target and title. Entries lacking a required part are
 * dropped without an error, so a result can be shorter than its input, though the order is kept.
 */
#include <qorva_agent/orchestration/shared_routines.hpp>

#include <nlohmann/json.hpp>

namespace qorva_agent::orchestration {
namespace {

// A group past the end reads the same as one that matched nothing, so callers need a single check.
std::optional<std::string_view> group(const CaptureGroups& match, std::size_t index) {
    return index < match.size() ? match[index] : std::nullopt;
}

} // namespace

std::vector<TranscriptSegment>
parse_transcript_segments(const std::vector<qorva_json::Value>& captions) {
    std::vector<TranscriptSegment> segments;
    for (const auto& caption : captions) {
        if (!caption.is_object()) continue;
        const auto text = caption.find("text");
        if (text == caption.end() || !text->is_string()) continue;
        TranscriptSegment segment;
        segment.text = text->get<std::string>();
        if (const auto speaker = caption.find("speaker");
            speaker != caption.end() && speaker->is_string()) {
            segment.speaker = speaker->get<std::string>();
        }
        // Optional like the speaker: a time of the wrong type, such as the string "12", leaves the
        // field at its default and keeps the segment.
        if (const auto time = caption.find("tSeconds");
            time != caption.end() && time->is_number()) {
            segment.t_seconds = time->get<double>();
        }
        segments.push_back(std::move(segment));
    }
    return segments;
}

std::vector<std::string> snippet_captures(const std::vector<CaptureGroups>& matches,
                                          const HtmlCleaner& clean) {
    std::vector<std::string> snippets;
    for (const auto& match : matches) {
        if (const auto text = group(match, 1)) snippets.push_back(clean(*text));
    }
    return snippets;
}

std::vector<std::pair<std::string, std::string>>
link_captures(const std::vector<CaptureGroups>& matches, const HtmlCleaner& clean) {
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& match : matches) {
        const auto target = group(match, 1);
        const auto title = group(match, 2);
        // Only the title is cleaned; the target is kept exactly as captured.
        if (target && title) links.emplace_back(std::string(*target), clean(*title));
    }
    return links;
}

} // namespace qorva_agent::orchestration
