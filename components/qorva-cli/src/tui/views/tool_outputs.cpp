/*
 * Reshapes what a tool returned into the fields its result view reads, so that the views need not
 * know the tools' own answer formats. card_result is the entry point: it parses output and input,
 * finds the view and calls the shaping function for that kind of view. A shaping function returns
 * nothing if the answer does not suit the view, and card_result then shows the answer with the
 * default view. parse_shell_answer feeds the same path by splitting the shell tool's plain text
 * into fields.
 */
#include <qorva_cli/tui/views/tool_outputs.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace qorva_cli::tui {

using qorva_json::Value;

namespace {

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// Only a string counts as an error: {"error": null} and {"error": false} pass as normal answers.
bool has_error(const Value& v) { return text_of(v, "error").has_value(); }

/// Lines as the file tools count them: a final line without its line feed counts too.
std::uint64_t line_count(std::string_view text) {
    // "a\nb" and "a\nb\n" both count 2, and an empty text counts 0.
    std::uint64_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

Value path_of(const Value& input) {
    if (auto p = text_of(input, "file_path")) return *p;
    if (auto p = text_of(input, "path")) return *p;
    return nullptr;
}

// An answer that is already an object is kept, with cmd added from the input only if it is absent.
// Text has to follow the layout parse_shell_answer expects, or nothing is returned.
std::optional<Value> shell_value(const Value& input, const Value& raw) {
    if (raw.is_object() && (member(raw, "exit_code") != nullptr || member(raw, "stdout") != nullptr)) {
        Value out = raw;
        if (!member(out, "cmd"))
            if (auto command = text_of(input, "command")) out["cmd"] = *command;
        return out;
    }
    if (!raw.is_string()) return std::nullopt;
    auto answer = parse_shell_answer(raw.get_ref<const std::string&>());
    if (!answer) return std::nullopt;
    Value out = Value::object();
    if (auto command = text_of(input, "command")) out["cmd"] = *command;
    out["exit_code"] = answer->exit_code;
    out["stdout"] = std::move(answer->stdout_text);
    out["stderr"] = std::move(answer->stderr_text);
    return out;
}

/// "Edited P: replaced N occurrence(s)" → N.
std::optional<std::uint64_t> replaced_count(std::string_view text) {
    constexpr std::string_view marker = ": replaced ";
    if (!text.starts_with("Edited ")) return std::nullopt;
    // The path stands before the marker and may contain it, so the last match is used. "Edited
    // a.txt: replaced 3 occurrence(s)" leaves "3 occurrence(s)" to parse. The digits must be
    // followed by exactly that ending, and a number too large for 64 bits is refused.
    const auto at = text.rfind(marker);
    if (at == std::string_view::npos || !text.ends_with(" occurrence(s)")) return std::nullopt;
    const std::string_view digits = text.substr(at + marker.size());
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || std::string_view(end, digits.data() + digits.size()) != " occurrence(s)") return std::nullopt;
    return n;
}

std::optional<Value> file_value(std::string_view tool, const Value& input, const Value& raw) {
    if (raw.is_object()) {
        // One known field is enough to pass an object through unchanged.
        for (const char* key : {"action", "added", "removed", "bytes", "lines", "path"})
            if (member(raw, key) != nullptr) return raw;
        return std::nullopt;
    }
    if (!raw.is_string()) return std::nullopt;
    const std::string& text = raw.get_ref<const std::string&>();
    Value out = Value::object();
    out["path"] = path_of(input);
    if (out["path"].is_null()) out.erase("path");
    if (tool == "read") {
        // The numbered lines of the file; the "unchanged since last read" notice and the
        // binary-file note are not lines of it.
        if (text.starts_with("File unchanged since last read.") || text.starts_with("(binary file, "))
            return std::nullopt;
        out["action"] = "read";
        out["lines"] = line_count(text);
        return out;
    }
    if (tool == "edit") {
        const auto n = replaced_count(text);
        if (!n) return std::nullopt;
        // Lines are counted once per replacement: a two-line old_string and a one-line new_string,
        // replaced 3 times, give +3/-6. An absent string counts 0.
        const auto lines_in = [&](std::string_view key) {
            const auto t = text_of(input, key);
            return static_cast<std::int64_t>(t ? line_count(*t) * *n : 0);
        };
        out["action"] = "edit";
        out["added"] = lines_in("new_string");
        out["removed"] = lines_in("old_string");
        return out;
    }
    if (tool == "write") {
        if (!text.starts_with("Created ") && !text.starts_with("Updated ")) return std::nullopt;
        out["action"] = "write";
        // The size is that of the content sent in the call; the answer's text only tells that the
        // write took place.
        out["bytes"] = static_cast<std::uint64_t>(text_of(input, "content").value_or("").size());
        return out;
    }
    return std::nullopt;
}

std::optional<Value> web_search_value(const Value& raw) {
    if (has_error(raw)) return std::nullopt;
    if (const Value* results = member(raw, "results"); results != nullptr && results->is_array()) return raw;
    // A search answers {"data": {"web": [{"title", "url", "snippet"}, …]}}.
    const Value* data = member(raw, "data");
    const Value* web = data != nullptr ? member(*data, "web") : nullptr;
    if (web == nullptr || !web->is_array()) return std::nullopt;
    // The inner braces make a key and value pair and the outer ones the object. A single pair of
    // braces would build the array ["results", […]] instead.
    return Value{{"results", *web}};
}

std::optional<Value> web_fetch_value(const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    Value out = raw;
    // A content field that is already there wins. Otherwise bytes and content are both set from
    // text, so the size shown belongs to the text shown.
    if (auto text = text_of(raw, "text"); text && !member(raw, "content")) {
        out["bytes"] = static_cast<std::uint64_t>(text->size());
        out["content"] = *text;
    }
    return out;
}

std::optional<Value> github_value(const Value& input, const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    const std::string operation = qorva_base::to_ascii_lowercase(text_of(input, "operation").value_or(""));
    std::string action;
    if (operation == "get_issue") action = "Read issue";
    else if (operation == "get_pull_request") action = "Read pull request";
    else if (operation == "create_comment") action = "Commented on";
    else return std::nullopt; // the other operations name no issue or pull request
    const auto owner = text_of(input, "owner");
    const auto repo = text_of(input, "repo");
    Value out = Value::object();
    out["action"] = action;
    // Both parts are needed; with one absent the field is left out and the view prints "?".
    if (owner && repo) out["repo"] = *owner + "/" + *repo;
    if (const Value* number = member(input, "number"); number != nullptr && number->is_number_integer())
        out["id"] = *number;
    else if (const Value* n = member(raw, "number"); n != nullptr && n->is_number_integer())
        out["id"] = *n;
    if (auto title = text_of(raw, "title")) out["title"] = *title;
    if (auto url = text_of(raw, "html_url")) out["html_url"] = *url;
    return out;
}

std::optional<Value> image_value(const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    Value out = raw;
    // Copies usedProvider and image to the names ImageGenView reads, without overwriting fields
    // already there.
    if (auto provider = text_of(raw, "usedProvider"); provider && !member(raw, "provider")) out["provider"] = *provider;
    if (auto image = text_of(raw, "image"); image && !member(raw, "url")) out["url"] = *image;
    return out;
}

std::optional<Value> vision_value(const Value& raw) {
    // The vision tool reports the analysis, not the image's size or the service: without them
    // the view's "0x0 · ?" would misstate the call.
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    for (const char* key : {"width", "height", "provider"})
        if (member(raw, key) != nullptr) return raw;
    return std::nullopt;
}

std::optional<Value> transcription_value(const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    Value out = raw;
    if (const Value* segments = member(raw, "segments"); segments != nullptr && segments->is_array()) {
        // The view needs a count here. The loop below walks the array in raw, because this line
        // has just replaced the one in out.
        out["segments"] = segments->size();
        // The audio's length as far as the segments reach.
        double seconds = 0;
        // Takes the largest end whatever the order: ends of 9.7 and 4.2 give 9.7, which the view
        // prints as 10s.
        for (const auto& segment : *segments)
            if (const Value* end = member(segment, "end_seconds"); end != nullptr && end->is_number())
                seconds = std::max(seconds, end->get<double>());
        if (!member(raw, "seconds")) out["seconds"] = seconds;
    }
    if (auto transcript = text_of(raw, "transcript"); transcript && !member(raw, "text")) out["text"] = *transcript;
    return out;
}

std::optional<Value> speech_value(const Value& input, const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    Value out = raw;
    if (auto path = text_of(raw, "file_path"); path && !member(raw, "path")) out["path"] = *path;
    // Counts code points of the input text, not bytes, so a letter that takes two bytes in UTF-8
    // counts once.
    if (auto text = text_of(input, "text"); text && !member(raw, "chars"))
        out["chars"] = static_cast<std::uint64_t>(qorva_base::code_point_count(*text));
    return out;
}

std::optional<Value> home_automation_value(const Value& input, const Value& raw) {
    if (!raw.is_object() || has_error(raw)) return std::nullopt;
    if (member(raw, "domain") != nullptr || member(raw, "entities") != nullptr) return raw;
    // Only a service call names a domain, a service and the entities it acted on.
    if (text_of(input, "operation").value_or("") != "call_service") return std::nullopt;
    Value out = Value::object();
    if (auto domain = text_of(input, "domain")) out["domain"] = *domain;
    if (auto service = text_of(input, "service")) out["service"] = *service;
    // Only a single string entity_id is taken over; without one the array stays empty and the view
    // reports 0 entities.
    out["entities"] = Value::array();
    if (auto entity = text_of(input, "entity_id")) out["entities"].push_back(*entity);
    return out;
}

/// The normalised name a view was chosen by, for the file tools that share one view.
std::string file_tool(std::string_view tool_name) {
    return qorva_base::to_ascii_lowercase(qorva_base::trim(tool_name));
}

} // namespace

// "Exit code: 2\nSTDOUT:\nhi\nSTDERR:\nbad" gives 2, "hi" and "bad". The STDOUT marker must follow
// the number directly, and a number outside int64 is refused. Without a STDERR part the rest is
// all standard output.
std::optional<ShellAnswer> parse_shell_answer(std::string_view text) {
    constexpr std::string_view head = "Exit code: ";
    constexpr std::string_view out_marker = "\nSTDOUT:\n";
    constexpr std::string_view err_marker = "\nSTDERR:\n";
    if (!text.starts_with(head)) return std::nullopt;
    text.remove_prefix(head.size());
    std::int64_t code = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.starts_with(out_marker)) return std::nullopt;
    text.remove_prefix(out_marker.size());
    ShellAnswer answer;
    answer.exit_code = code;
    // The output's own text may hold the marker; the last one is the tool's.
    if (const auto at = text.rfind(err_marker); at != std::string_view::npos) {
        answer.stdout_text = std::string(text.substr(0, at));
        answer.stderr_text = std::string(text.substr(at + err_marker.size()));
    } else if (text.ends_with("\nSTDERR:")) {
        // Handles an empty STDERR part whose final line feed is absent; 8 is the length of
        // "\nSTDERR:".
        answer.stdout_text = std::string(text.substr(0, text.size() - 8));
    } else {
        answer.stdout_text = std::string(text);
    }
    return answer;
}

CardResult card_result(std::string_view tool_name, std::string_view input_json,
                       const std::optional<std::string>& output, CallOutcome outcome) {
    // The empty name matches no table row, so this is the shared default view, and comparing
    // addresses tells whether the tool has a view of its own.
    const ToolResultView& fallback = tool_result_view_for("");
    Value raw = tool_result_value(output);
    const ToolResultView& view = tool_result_view_for(tool_name);
    if (&view == &fallback || !output) return {&fallback, std::move(raw)};
    auto input = Value::parse(input_json, nullptr, /*allow_exceptions=*/false);
    // Field lookups on null find nothing, so unreadable input only leaves derived fields out and
    // the answer is still shown.
    if (input.is_discarded()) input = nullptr;

    const std::string_view kind = tool_result_view_name(tool_name);
    std::optional<Value> shaped;
    // These names must match the view_name texts in row_for's table letter for letter. Shell
    // answers are shaped for failed calls too, so the exit code still shows.
    if (kind == "shell") shaped = shell_value(input, raw);
    else if (kind == "file operations" && outcome == CallOutcome::Succeeded)
        shaped = file_value(file_tool(tool_name), input, raw); // a failure's text is no file's lines
    else if (kind == "web search") shaped = web_search_value(raw);
    else if (kind == "web fetch") shaped = web_fetch_value(raw);
    else if (kind == "GitHub") shaped = github_value(input, raw);
    else if (kind == "image generation") shaped = image_value(raw);
    else if (kind == "vision") shaped = vision_value(raw);
    else if (kind == "transcription") shaped = transcription_value(raw);
    else if (kind == "speech") shaped = speech_value(input, raw);
    else if (kind == "home automation") shaped = home_automation_value(input, raw);
    // The chat post view is about posting a message, which no action of the chat server
    // tool does: its answers read best as they are.
    if (shaped) return {&view, std::move(*shaped)};
    // DefaultView looks for its summary only in an object's string members, so bare failure text
    // is wrapped: "no such file" then reads "error: no such file".
    if (outcome == CallOutcome::Failed && raw.is_string()) return {&fallback, Value{{"error", std::move(raw)}}};
    return {&fallback, std::move(raw)};
}

} // namespace qorva_cli::tui
