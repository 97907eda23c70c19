/*
 * Turns a tool call's JSON result into what a terminal card shows: a summary line, detail rows and
 * source links. The views for known tools read loosely typed fields through the small readers at
 * the top, which give a default for missing or wrongly typed values. row_for maps a tool name to
 * one shared view object, and names it does not know get DefaultView. render_tool_card_body and
 * collect_sources pass a card's raw output through card_result, which picks the view and shapes
 * the value, and then call that view. Finished card bodies are kept in a per-thread cache.
 */
#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_cli/tui/render/markdown.hpp>
#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/views/lines.hpp>
#include <qorva_cli/tui/views/tool_outputs.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

namespace qorva_cli::tui {

using qorva_json::Value;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// ---- member reading ------------------------------------------------------------------------------

const Value* member(const Value& v, std::string_view key) {
    // The pointer leads into v, so it is good only while v lives unchanged. A missing key gives
    // null, but a key that holds JSON null gives a valid pointer.
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}
std::optional<std::string> text_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}
// Negative, fractional and non-numeric values read as 0: 12 gives 12, while -3 and 12.5 give 0.
// The unsigned test comes first because values above the int64 maximum can only be read that way.
std::uint64_t count_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr) return 0;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return 0;
}
std::int64_t signed_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr) return 0;
    if (m->is_number_unsigned()) {
        const auto u = m->get<std::uint64_t>();
        // An unsigned value above the int64 maximum has no signed form, so 0 is returned rather
        // than a wrapped negative number.
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    return 0;
}
double number_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr || !m->is_number()) return 0;
    return m->get<double>();
}
std::size_t array_length(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    return m != nullptr && m->is_array() ? m->size() : 0;
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    return fmt::format("{:.1f}s", std::chrono::duration<double>(elapsed).count());
}

/// The host of a URL: after the first "://", up to the first "#", "/" or "?".
std::string host_of(std::string_view url) {
    if (const auto at = url.find("://"); at != std::string_view::npos) url = url.substr(at + 3);
    return std::string(url.substr(0, std::min(url.find_first_of("#/?"), url.size())));
}

Style colour(Colour c) { return Style{}.fg(c); }

std::vector<Line> one_line(std::string text, Colour c) { return {Line{{Span{std::move(text), colour(c)}}}}; }

// ---- the views -------------------------------------------------------------------------------------

class DefaultView final : public ToolResultView {
public:
    // Uses the first string member that is not blank, in the object's iteration order, and marks a
    // cut at 60 characters with an ellipsis. Numbers and nested values are passed over, so {"n":
    // 1, "msg": " hi "} gives "msg: hi".
    std::string summary_line(const Value& r, std::chrono::nanoseconds elapsed) const override {
        if (r.is_object())
            for (const auto& [key, value] : r.items()) {
                if (!value.is_string()) continue;
                const std::string_view trimmed = qorva_base::trim(value.get_ref<const std::string&>());
                if (trimmed.empty()) continue;
                return fmt::format("{}: {}{}", key, truncate_chars(trimmed, 60), char_count(trimmed) > 60 ? "…" : "");
            }
        // render_tool_card_body asks with zero elapsed time, recognises the resulting "completed
        // in 0.0s" and then draws nothing, so this wording and that test have to change together.
        return "completed in " + elapsed_text(elapsed);
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const std::string pretty = qorva_json::to_pretty(r);
        const auto lines = qorva_base::lines(pretty);
        std::vector<Line> out;
        // At most 30 rows of JSON are shown, plus one that counts the rest: 45 lines give 30 rows
        // and "... (15 more lines)".
        for (std::size_t i = 0; i < lines.size() && i < 30; ++i)
            out.push_back(Line{{Span{std::string(lines[i]), colour(theme.text_muted)}}});
        if (lines.size() > 30)
            out.push_back(Line{{Span{fmt::format("... ({} more lines)", lines.size() - 30), colour(theme.warning)}}});
        return out;
    }
};

class ShellView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        return fmt::format("Ran `{}` · exit {} · {} bytes", truncate_chars(text_member(r, "cmd").value_or("?"), 30),
                           signed_member(r, "exit_code"), text_member(r, "stdout").value_or("").size());
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto out = text_member(r, "stdout");
        if (!out) return {};
        return text_lines(*out, 20, colour(theme.text_muted));
    }
};

class FileOpsView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        const std::string path = text_member(r, "path").value_or("?");
        std::string op;
        // An explicit action wins if it is one of the three known words; otherwise the fields
        // decide, in this order. Edit counts are tested before bytes and lines, so a result with
        // both added and bytes reads as an edit. Only presence is tested here, so a field of the
        // wrong type still picks its branch and prints as 0.
        if (auto action = text_member(r, "action"); action && (*action == "read" || *action == "edit" || *action == "write"))
            op = *action;
        else if (member(r, "added") || member(r, "removed")) op = "edit";
        else if (member(r, "bytes")) op = "write";
        else if (member(r, "lines")) op = "read";
        if (op == "read") return fmt::format("Read {} · {} lines", path, count_member(r, "lines"));
        if (op == "edit")
            return fmt::format("Edited {} · +{}/-{}", path, signed_member(r, "added"), signed_member(r, "removed"));
        if (op == "write") return fmt::format("Wrote {} · {} bytes", path, count_member(r, "bytes"));
        return "file_ops " + path;
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        return one_line(summary_line(r, {}), theme.text_muted);
    }
};

class WebSearchView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds elapsed) const override {
        return fmt::format("Found {} results in {}", array_length(r, "results"), elapsed_text(elapsed));
    }
    // Each entry takes two rows, so the six-row limit in render_tool_card_body leaves room for
    // three results. An entry without usable fields still gets its rows, filled with "(untitled)"
    // and "?".
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        std::vector<Line> out;
        const Value* results = member(r, "results");
        if (results == nullptr || !results->is_array()) return out;
        for (const auto& e : *results) {
            out.push_back(Line{{Span{text_member(e, "title").value_or("(untitled)"), colour(theme.text).add(Modifier::Bold)}}});
            std::string domain;
            // The entries that web_search_value passes on may carry only a url, so the host is
            // derived from it when domain is absent.
            if (auto d = text_member(e, "domain")) domain = *d;
            else if (auto u = text_member(e, "url")) domain = host_of(*u);
            else domain = "?";
            out.push_back(Line{{Span{fmt::format("  {} · {}", domain, truncate_chars(text_member(e, "snippet").value_or(""), 80)),
                                     colour(theme.text_muted)}}});
        }
        return out;
    }
    std::vector<std::string> source_links(const Value& r) const override {
        std::vector<std::string> out;
        const Value* results = member(r, "results");
        if (results == nullptr || !results->is_array()) return out;
        for (const auto& e : *results) {
            // The cap counts collected links, not entries, so an entry without a string url uses
            // up none of the ten places.
            if (out.size() >= 10) break;
            if (auto u = text_member(e, "url")) out.push_back(*u);
        }
        return out;
    }
};

class WebFetchView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        const auto url = text_member(r, "url");
        const std::string host = url ? host_of(*url) : "?";
        // The field itself is tested first because number_member would turn a missing score into a
        // printed 0.00.
        const Value* score = member(r, "readability_score");
        if (score != nullptr && score->is_number())
            return fmt::format("Fetched {} · {} bytes · readability {:.2f}", host, count_member(r, "bytes"),
                               number_member(r, "readability_score"));
        return fmt::format("Fetched {} · {} bytes", host, count_member(r, "bytes"));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto content = text_member(r, "content");
        if (!content || content->empty()) return {};
        return text_lines(*content, 25, colour(theme.text_muted));
    }
    std::vector<std::string> source_links(const Value& r) const override {
        if (auto u = text_member(r, "url"); u && !u->empty()) return {*u};
        return {};
    }
};

class GitHubView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        return fmt::format("{} {} #{}", text_member(r, "action").value_or("Did"), text_member(r, "repo").value_or("?"),
                           signed_member(r, "id"));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        std::vector<Line> out;
        if (auto t = text_member(r, "title")) out.push_back(Line{{Span{*t, colour(theme.text_muted)}}});
        if (auto u = text_member(r, "html_url")) out.push_back(Line{{Span{*u, colour(theme.text_muted)}}});
        return out;
    }
    std::vector<std::string> source_links(const Value& r) const override {
        if (auto u = text_member(r, "html_url"); u && !u->empty()) return {*u};
        return {};
    }
};

class ImageGenView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds elapsed) const override {
        return fmt::format("Generated image · {} · {}x{} · {}", text_member(r, "provider").value_or("?"),
                           count_member(r, "width"), count_member(r, "height"), elapsed_text(elapsed));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto url = text_member(r, "url");
        if (!url || url->empty()) return {};
        // A data: URL carries the image itself and can be very long, so only its first 80
        // characters are shown. For the same reason source_links leaves such URLs out: they hold
        // content, not a place to find it.
        if (url->starts_with("data:") && char_count(*url) > 80)
            return one_line(truncate_chars(*url, 80) + "...", theme.text_muted);
        return one_line(*url, theme.text_muted);
    }
    std::vector<std::string> source_links(const Value& r) const override {
        if (auto u = text_member(r, "url"); u && !u->empty() && !u->starts_with("data:")) return {*u};
        return {};
    }
};

class VisionView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds elapsed) const override {
        return fmt::format("Analyzed image {}x{} · {} · {}", count_member(r, "width"), count_member(r, "height"),
                           text_member(r, "provider").value_or("?"), elapsed_text(elapsed));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto t = text_member(r, "analysis");
        return t ? text_lines(*t, 25, colour(theme.text)) : std::vector<Line>{};
    }
};

class TranscriptionView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        // std::round takes halves away from zero, so 2.5 prints as 3. segments has to be a count
        // by now: transcription_value replaces the array by its size, since count_member reads an
        // array as 0.
        return fmt::format("Transcribed {:.0f}s · {} segments · {}", std::round(number_member(r, "seconds")),
                           count_member(r, "segments"), text_member(r, "language").value_or("?"));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto t = text_member(r, "text");
        return t ? text_lines(*t, 25, colour(theme.text)) : std::vector<Line>{};
    }
};

// The ellipsis appears inside the quotes, and only if text is longer than n characters: with n =
// 3, abcd gives "abc…" and abc stays "abc".
std::string quoted_cut(std::string_view text, std::size_t n) {
    return fmt::format("\"{}{}\"", truncate_chars(text, n), char_count(text) > n ? "…" : "");
}

class SpeechView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        std::string file = "?";
        if (auto p = text_member(r, "path"); p && !p->empty()) {
            // Both kinds of separator count, so the file name is found in Windows paths too;
            // detail_lines shows the whole path.
            const auto at = p->find_last_of("/\\");
            file = at == std::string::npos ? *p : p->substr(at + 1);
        }
        return fmt::format("Synthesized {} chars · {} · → {}", count_member(r, "chars"),
                           text_member(r, "provider").value_or("?"), file);
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        if (auto p = text_member(r, "path"); p && !p->empty()) return one_line(*p, theme.text_muted);
        return {};
    }
    std::optional<std::string> input_summary(const Value& input) const override {
        const auto t = text_member(input, "text");
        if (!t) return std::nullopt;
        const std::string_view trimmed = qorva_base::trim(*t);
        if (trimmed.empty()) return std::nullopt;
        return quoted_cut(trimmed, 50);
    }
};

class ChatPostView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        return fmt::format("Posted to #{} · {} chars", text_member(r, "channel_name").value_or("?"), count_member(r, "chars"));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        const auto t = text_member(r, "message");
        return t ? text_lines(*t, 10, colour(theme.text)) : std::vector<Line>{};
    }
    // Presence, not type, decides between channel_name and channel: a channel_name that is no
    // string ends the search and gives no summary.
    std::optional<std::string> input_summary(const Value& input) const override {
        const Value* channel = member(input, "channel_name");
        if (channel == nullptr) channel = member(input, "channel");
        if (channel == nullptr || !channel->is_string()) return std::nullopt;
        std::string message;
        // The first of these keys that exists settles the message. The break sits outside the type
        // test, so a numeric message is not replaced by text or content. A blank message leaves
        // only the channel, as in "#general".
        for (auto key : {"message", "text", "content"})
            if (const Value* m = member(input, key)) {
                if (m->is_string()) message = std::string(qorva_base::trim(m->get_ref<const std::string&>()));
                break;
            }
        const std::string& name = channel->get_ref<const std::string&>();
        if (message.empty()) return "#" + name;
        return fmt::format("#{} · {}", name, quoted_cut(message, 40));
    }
};

class HomeAutomationView final : public ToolResultView {
public:
    std::string summary_line(const Value& r, std::chrono::nanoseconds) const override {
        return fmt::format("Called {}.{} on {} entities", text_member(r, "domain").value_or("?"),
                           text_member(r, "service").value_or("?"), array_length(r, "entities"));
    }
    std::vector<Line> detail_lines(const Value& r, const Theme& theme) const override {
        std::vector<Line> out;
        const Value* entities = member(r, "entities");
        if (entities == nullptr || !entities->is_array()) return out;
        for (const auto& e : *entities)
            if (e.is_string()) out.push_back(Line{{Span{e.get<std::string>(), colour(theme.text_muted)}}});
        return out;
    }
};

// Row has to stay an aggregate: brace initialisation of the static table then gives the arrays
// behind the initializer_list members the table's own lifetime, whereas a constructor taking such
// a list would leave names pointing at a destroyed array.
struct Row {
    std::initializer_list<std::string_view> names;
    // card_result compares this text to choose how to reshape a result, so a name changed here but
    // not there sends that tool to the default view.
    std::string_view view_name;
    const ToolResultView* view;
};

// One object per view serves the whole program: the table holds their addresses, callers get
// references to them, and card_result recognises the fallback by its address. A second DefaultView
// would not be recognised.
const DefaultView kDefault;
const ShellView kShell;
const FileOpsView kFileOps;
const WebSearchView kWebSearch;
const WebFetchView kWebFetch;
const GitHubView kGitHub;
const ImageGenView kImageGen;
const VisionView kVision;
const TranscriptionView kTranscription;
const SpeechView kSpeech;
const ChatPostView kChatPost;
const HomeAutomationView kHomeAutomation;

// Names have to match exactly once normalised: " Web Search " becomes "web_search" and is found,
// while "web-search" returns null. Names in the table must therefore be lower case, with
// underscores for spaces.
const Row* row_for(std::string_view tool_name) {
    static const Row rows[] = {
        {{"sh", "bash", "shell"}, "shell", &kShell},
        {{"read", "edit", "write", "file_ops"}, "file operations", &kFileOps},
        {{"web", "web_search"}, "web search", &kWebSearch},
        {{"fetch", "webfetch", "web_fetch"}, "web fetch", &kWebFetch},
        {{"github", "github_api"}, "GitHub", &kGitHub},
        {{"image_gen", "image_generate", "generate_image"}, "image generation", &kImageGen},
        {{"vision", "analyze_image", "vision_analyze"}, "vision", &kVision},
        {{"stt", "transcribe", "transcribe_audio"}, "transcription", &kTranscription},
        {{"tts", "speak", "text_to_speech"}, "speech", &kSpeech},
        {{"discord", "discord_server"}, "chat post", &kChatPost},
        {{"ha", "homeassistant", "home_assistant"}, "home automation", &kHomeAutomation},
    };
    // Trimmed, ASCII capitals lowered, every remaining white-space character made "_".
    const std::string_view trimmed = qorva_base::trim(tool_name);
    std::string n;
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto d = qorva_base::decode_utf8_char(trimmed, i);
        // Taking at least one byte keeps the loop moving even if the decoder reports a length of
        // 0.
        const std::string_view ch = trimmed.substr(i, std::max<std::size_t>(d.length, 1));
        if (qorva_base::is_whitespace(d.code_point)) n += '_';
        else if (ch.size() == 1 && ch[0] >= 'A' && ch[0] <= 'Z') n += static_cast<char>(ch[0] - 'A' + 'a');
        else n += ch;
        i += ch.size();
    }
    for (const auto& row : rows)
        for (auto name : row.names)
            if (n == name) return &row;
    return nullptr;
}

} // namespace

const ToolResultView& tool_result_view_for(std::string_view tool_name) {
    const Row* row = row_for(tool_name);
    return row != nullptr ? *row->view : kDefault;
}

std::string_view tool_result_view_name(std::string_view tool_name) {
    const Row* row = row_for(tool_name);
    return row != nullptr ? row->view_name : "default";
}

// Tells three cases apart: no output gives JSON null, text that parses gives the parsed value, and
// other text becomes a JSON string. Output that merely happens to be valid JSON is parsed too, so
// 42 becomes a number.
Value tool_result_value(const std::optional<std::string>& output) {
    if (!output) return nullptr;
    auto parsed = Value::parse(*output, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Value(qorva_base::to_utf8_lossy(*output));
    return parsed;
}

// The view is asked first, then exact, case-sensitive tool names are tried: "Bash" gives its
// command, while "bash" goes on to the compact JSON. A name that matches but lacks its field
// yields an empty string and does not go on to the JSON.
std::string tool_call_summary(std::string_view tool_name, const Value& input) {
    if (auto s = tool_result_view_for(tool_name).input_summary(input)) return *s;
    if (tool_name == "Read" || tool_name == "Edit" || tool_name == "Write") return text_member(input, "file_path").value_or("");
    if (tool_name == "Bash") return text_member(input, "command").value_or("");
    if (tool_name == "Grep" || tool_name == "Glob") return text_member(input, "pattern").value_or("");
    std::string compact = qorva_json::to_compact(input);
    if (compact.size() <= 80) return compact;
    // The limit is in bytes: 77 plus three dots make 80. The loop steps back over UTF-8
    // continuation bytes so that no character is split. If a three-byte character starts at byte
    // 75, byte 77 is its last, so cut moves to 75 and the whole character is dropped.
    std::size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(compact[cut]) & 0xC0) == 0x80) --cut;
    return compact.substr(0, cut) + "...";
}

// Links from the answer come first, then those of the cards in order, and the first ten distinct
// ones are kept. A link in the answer is therefore never pushed out by a tool result.
std::vector<std::string> collect_sources(std::string_view answer, const std::vector<ToolCard>& cards) {
    std::vector<std::string> out;
    auto add = [&](const std::string& link) {
        if (out.size() < 10 && std::find(out.begin(), out.end(), link) == out.end()) out.push_back(link);
    };
    static const Theme kPlain{};
    // Only the links are wanted: read them from the cached rendering instead of a copy of it.
    const auto rendered = render_markdown_shared(answer, kNoWidthLimit, kPlain);
    for (const auto& link : rendered->links) add(link);
    for (const auto& card : cards) {
        // Stops before card_result parses another output once the list is full.
        if (out.size() >= 10) break;
        if (!card.output) continue;
        const CardResult shown = card_result(card.tool_name, card.input_json, card.output);
        for (const auto& link : shown.view->source_links(shown.result)) add(link);
    }
    return out;
}

// Gives no rows when the summary says nothing, one row when collapsed, and otherwise up to six
// detail rows under the summary, so at most seven.
std::vector<Line> render_tool_card_body(const ToolCard& card, const Theme& theme, bool collapsed) {
    // order lists the keys of entries by insertion, each once, so the two must change together. As
    // the cache is thread_local it needs no lock, and each thread fills its own.
    struct Cache {
        std::unordered_map<std::uint64_t, std::vector<Line>> entries;
        std::deque<std::uint64_t> order;
    };
    thread_local Cache cache;
    const bool failed = card.status == ToolCardStatus::Failed;
    // The key has to cover each input that changes the rows; a new one must be hashed as well, or
    // rows built for another state come back. Elapsed time needs no place in it because the
    // summary is requested with zero.
    qorva_base::SipHasher13 hasher;
    hasher.write_str(card.tool_name);
    // The card shows what the call's input says too (a shell call's command).
    hasher.write_str(card.input_json);
    // The flag keeps a card without output apart from one whose output is an empty text.
    hasher.write_u64_le(card.output ? 1 : 0);
    if (card.output) hasher.write_str(*card.output);
    hasher.write_u8(collapsed ? 1 : 0);
    hasher.write_u8(failed ? 1 : 0);
    palette_hash(theme, hasher);
    const std::uint64_t key = hasher.finish();
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    const CardResult shown =
        card_result(card.tool_name, card.input_json, card.output, failed ? CallOutcome::Failed : CallOutcome::Succeeded);
    const ToolResultView& view = *shown.view;
    const Value& result = shown.result;
    std::vector<Line> out;
    const std::string summary(qorva_base::trim(view.summary_line(result, std::chrono::nanoseconds(0))));
    // A result that says nothing beyond "completed" gets no rows at all, not even its body.
    if (!summary.empty() && summary != "completed" && summary != "completed in 0.0s") {
        out.push_back(Line{{Span{"    "}, Span{summary, colour(failed ? theme.error : theme.text_muted)}}});
        if (!collapsed) {
            auto body = view.detail_lines(result, theme);
            if (body.size() > 6) body.resize(6);
            for (auto& line : body) {
                Line row{{Span{"      "}}};
                for (auto& span : line.spans) row.spans.push_back(std::move(span));
                out.push_back(std::move(row));
            }
        }
    }
    // The lookup above missed, so this normally adds an entry. The key goes on order only for a
    // new entry, as it would otherwise be listed twice and evicted too early.
    if (cache.entries.insert_or_assign(key, out).second) {
        cache.order.push_back(key);
        // Evicts the entry inserted first, not the one least recently used, because a hit returns
        // earlier and leaves order alone. Each thread thus keeps at most 2048 bodies.
        if (cache.order.size() > 2048) {
            cache.entries.erase(cache.order.front());
            cache.order.pop_front();
        }
    }
    return out;
}

} // namespace qorva_cli::tui
