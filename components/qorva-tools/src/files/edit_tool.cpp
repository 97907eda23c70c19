/*
 * Replaces a piece of text in a file that has been read before, refusing when the piece is missing
 * or ambiguous. Both execute methods go through run, which checks the arguments, the path and the
 * read state, loads the file, counts matches, builds the new content in memory and then writes it
 * and updates the cache. Nothing is written until these checks have passed. Counting and replacing
 * are separate functions that must agree on what a match is. In files with CR LF line ends, a
 * piece with bare line feeds is converted and tried again.
 */
#include <qorva_tools/files/edit_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <optional>

namespace qorva_tools::edit {
namespace {

namespace support = file_tool_support;

bool has_bare_line_feed(std::string_view text) {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        // A line feed at position 0 has nothing before it, so it is bare; testing that first also
        // keeps `at - 1` from wrapping round.
        if (at == 0 || text[at - 1] != '\r') {
            return true;
        }
    }
    return false;
}

} // namespace

// False for a text without any line feed, as it shows no line-end style to follow. A last line
// without a terminator does not matter: "a\r\nb" qualifies.
bool all_lines_end_in_crlf(std::string_view text) {
    const auto first = text.find('\n');
    return first != std::string_view::npos && !has_bare_line_feed(text);
}

// Adds a CR just before bare line feeds, so a text already converted passes through unchanged and
// a mixed one is not doubled: "a\nb\r\n" becomes "a\r\nb\r\n".
std::string with_crlf_line_ends(std::string_view text) {
    std::string out;
    // Leaves room for about one added CR per 16 bytes; this is a size hint, and the string still
    // grows if there are more.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

// Counts matches from left to right without overlap, as replace_occurrences does: "aa" occurs once
// in "aaa". The two must step alike, because run reports this count as the number of replacements.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    // Handled apart because an empty needle is found at every position and the loop below would
    // never advance. The result is the number of places replace_occurrences fills: 3 for "ab".
    if (needle.empty()) {
        return qorva_base::code_point_count(text) + 1;
    }
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Replaces the first match, or all of them when `all` is set, and copies the rest unchanged. With
// an empty needle, "-" put into "ab" gives "-a-b-", or "-ab" without `all`.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
    std::string out;
    if (needle.empty()) {
        // Between every two characters, and at both ends.
        out.reserve(text.size() + replacement.size());
        out += replacement;
        if (!all) {
            out += text;
            return out;
        }
        std::size_t position = 0;
        while (position < text.size()) {
            // Steps by whole characters so that the replacement never lands inside a multi-byte
            // one. The loop needs a length above zero to advance; run has already refused content
            // that is not valid UTF-8.
            const auto length = qorva_base::decode_utf8_char(text, position).length;
            out.append(text.substr(position, length));
            out += replacement;
            position += length;
        }
        return out;
    }
    std::size_t position = 0;
    while (true) {
        const auto at = text.find(needle, position);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(text.substr(position, at - position));
        out += replacement;
        position = at + needle.size();
        if (!all) {
            break;
        }
    }
    // Copies what follows the last replacement, or the whole text when there was no match.
    out.append(text.substr(position));
    return out;
}

EditTool::EditTool(std::shared_ptr<FileCache> cache, std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Edit), m_cache(std::move(cache)), m_guard(std::move(guard)) {}

nlohmann::json EditTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
             {"old_string", {{"type", "string"}, {"description", "The text to replace"}}},
             {"new_string", {{"type", "string"}, {"description", "The replacement text"}}},
             {"replace_all",
              {{"type", "boolean"}, {"description", "Replace all occurrences (default false)"}}},
         }},
        {"required", nlohmann::json::array({"file_path", "old_string", "new_string"})},
    };
}

std::string EditTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* path = support::string_member(input, "file_path");
    return "Edit " + (path ? *path : std::string("unknown"));
}

// Looks at the same `file_path` member and uses the same guard as run, so the question concerns
// the path that run will check.
std::optional<std::string> EditTool::question_in_every_mode(const nlohmann::json& input) const {
    return support::write_question_of(input, "file_path", m_guard);
}

// With no context, run reads and writes the local disk directly, no before_write hook is called,
// and the guard is told that nobody was asked.
ToolOutput EditTool::execute(nlohmann::json input) const {
    return support::with_partly_written_note(input, run(input, nullptr));
}

ToolOutput EditTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    return support::with_partly_written_note(input, run(input, &context));
}

ToolOutput EditTool::run(const nlohmann::json& input, const ToolContext* context) const {
    // inputs → guard → read-before-edit → read → count → replace → write → cache.
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) {
        return support::missing_parameter("file_path");
    }
    const auto* old_string = support::string_member(input, "old_string");
    if (old_string == nullptr) {
        return support::missing_parameter("old_string");
    }
    const auto* new_string = support::string_member(input, "new_string");
    if (new_string == nullptr) {
        return support::missing_parameter("new_string");
    }
    const bool replace_all = support::true_member(input, "replace_all");

    auto guarded = support::guard_or_default(m_guard).check_write(
        *file_path, {.asked = context != nullptr && context->asked});
    if (!guarded) {
        return ToolOutput::error("Refused to edit " + *file_path + ": " +
                                 guarded.error().display());
    }
    const auto& path = *guarded;

    // Judged before the content is loaded, so an edit based on a stale or missing read stops here.
    // The cache is asked with the guard's path, the same one recorded after the write.
    const auto rule = support::read_rule(m_cache, path);
    if (rule == support::ReadRule::NeverRead) {
        return ToolOutput::error("You must Read " + *file_path +
                                 " before editing. Use the Read tool first so the file "
                                 "content is loaded into context.");
    }
    if (rule == support::ReadRule::ChangedOnDisk) {
        return support::changed_on_disk(*file_path);
    }

    std::string content;
    if (context != nullptr) {
        auto loaded = support::fs_of(*context).read(path);
        if (!loaded) {
            return ToolOutput::error("Failed to read file " + *file_path + ": " +
                                     loaded.error().display());
        }
        content = std::move(*loaded);
    } else {
        auto loaded = read_regular_file(path);
        if (!loaded) {
            return ToolOutput::error("Failed to read file " + *file_path + ": " +
                                     loaded.error().display());
        }
        content = std::move(*loaded);
    }
    if (!qorva_base::is_valid_utf8(content)) {
        return ToolOutput::error("Failed to read file " + *file_path +
                                 ": stream did not contain valid UTF-8");
    }

    // Read shows a CR LF file's lines without their CRs, so a piece copied from it has bare
    // line feeds: in a file whose every line ends in CR LF it means the same lines.
    std::string_view needle = *old_string;
    std::string_view replacement = *new_string;
    // Declared outside the `if` because `needle` and `replacement` are only views and may point
    // into these strings until the replacement is done.
    std::string crlf_needle;
    std::string crlf_replacement;
    auto count = count_occurrences(content, needle);
    // Tried only after the literal search finds nothing. With content "a\r\nb\r\n", the piece
    // "a\nb" has 0 matches and, turned into "a\r\nb", has 1. The replacement is converted as well,
    // so the edit brings no bare line feeds into the file.
    if (count == 0 && has_bare_line_feed(needle) && all_lines_end_in_crlf(content)) {
        crlf_needle = with_crlf_line_ends(needle);
        crlf_replacement = with_crlf_line_ends(replacement);
        needle = crlf_needle;
        replacement = crlf_replacement;
        count = count_occurrences(content, needle);
    }
    if (count == 0) {
        return ToolOutput::error("old_string not found in file");
    }
    // An empty old_string usually ends here, as it matches at every character boundary; in an
    // empty file it matches once, and new_string becomes the content.
    if (count > 1 && !replace_all) {
        return ToolOutput::error("Multiple matches found (" + std::to_string(count) +
                                 "). Use replace_all or provide more context.");
    }
    auto updated = replace_occurrences(content, needle, replacement, replace_all);
    // Frees the old content before the write, so that two copies of a large file are not held
    // longer than needed. The views point into the input or the converted strings, not into this
    // one.
    content = std::string();

    // Called after the last refusal and right before the write, so an edit that is turned down
    // does not trigger it.
    if (context != nullptr && context->before_write) {
        context->before_write->before_write(path);
    }
    if (context != nullptr) {
        if (auto written = support::fs_of(*context).write(path, updated); !written) {
            return ToolOutput::error("Failed to write file: " + written.error().display());
        }
    } else if (auto written = support::local_disk().write(path, updated); !written) {
        return ToolOutput::error("Failed to write file: " + written.error().io_text());
    }
    // Reached only after a successful write, so a failed one leaves the cache entry as it was.
    record_written_file(m_cache, path, updated);
    return ToolOutput::success("Edited " + *file_path + ": replaced " + std::to_string(count) +
                               " occurrence(s)");
}

} // namespace qorva_tools::edit
