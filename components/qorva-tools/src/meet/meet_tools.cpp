/*
 * Runs meeting tools that join a call, report its state, read its captions, speak in it and leave
 * it. The two execute methods differ in the cancel token they hand to run; each run method reads
 * its arguments, makes one backend call and turns the outcome into JSON. Bad arguments are refused
 * before the backend is called, while backend errors go through MeetError's text. An optional node
 * name is passed to the backend and repeated in the answer, on success and on backend failure
 * alike.
 */
#include <qorva_tools/meet/meet_tools.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace qorva_tools {

namespace {

using nlohmann::json;

// The guest_name description in the join schema spells this name out as well, so the two must
// change together.
constexpr std::string_view default_guest_name = "Quorvel Agent";

// The closing slash ends the host name; without it, a longer host that merely begins the same way
// would pass the prefix test.
std::string meet_link_prefix() {
    return "https://" + std::string(meet_join_service_host) + "/";
}

/// A text member, trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_member(const json& input, std::string_view key) {
    if (!input.is_object()) return std::nullopt;
    auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return std::nullopt;
    // This view points into the input's own string, so the result is copied out before it is
    // returned.
    std::string_view trimmed = qorva_base::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A blank or non-text node counts as absent, which the join schema describes as running locally.
std::optional<std::string> node_argument(const json& input) {
    return trimmed_member(input, "node");
}

// An absent node leaves the key out instead of writing null.
void add_node(json& object, const std::optional<std::string>& node) {
    if (node) object["node"] = *node;
}

// Compares plain ranges, so the result does not depend on the locale and accented letters are
// refused.
bool is_lower_ascii(char c) {
    return c >= 'a' && c <= 'z';
}

/// A finite number, or null.
json number_or_null(double value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// A caption without a time has no t_seconds key, while one whose time is not finite has the key
// with null.
json caption_json(const CaptionLine& line) {
    json object = {{"speaker", line.speaker}, {"text", line.text}};
    if (line.t_seconds) object["t_seconds"] = number_or_null(*line.t_seconds);
    return object;
}

// The properties are closed to further names, and without a list the required key is left out
// altogether.
json schema(json properties, std::optional<std::vector<std::string>> required = std::nullopt) {
    json out = {{"type", "object"}, {"additionalProperties", false},
                {"properties", std::move(properties)}};
    if (required) out["required"] = *required;
    return out;
}

json node_property() {
    return {{"type", "string"}};
}

} // namespace

// The kind picks a fixed prefix and the detail follows it unchanged. A new kind needs its own case
// here, or its text would start without a prefix.
std::string MeetError::display() const {
    std::string_view prefix;
    switch (m_kind) {
    case Kind::NotConfigured: prefix = "google_meet backend is not configured: "; break;
    case Kind::NoActiveSession: prefix = "no active google_meet session: "; break;
    case Kind::RealtimeRequired: prefix = "realtime mode required for meet_say: "; break;
    case Kind::DependencyMissing: prefix = "google_meet dependency missing: "; break;
    case Kind::Other: prefix = "google_meet error: "; break;
    }
    return std::string(prefix) + m_detail;
}

// Accepts the link prefix, three groups of three or four lowercase letters joined by hyphens, and
// an optional query. After the prefix, "abc-defg-hij?x=1" moves at to 3, 8 and 12 at the ends of
// the groups, so the code is "abc-defg-hij" and the rest is "?x=1".
std::optional<std::string> extract_meeting_code(std::string_view link) {
    std::string_view text = qorva_base::trim(link);
    const std::string prefix = meet_link_prefix();
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::size_t at = 0;
    for (int group = 0; group < 3; ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '-') return std::nullopt;
            ++at;
        }
        std::size_t letters = 0;
        // The scan stops after four letters. A fifth letter then fails the hyphen test of the next
        // group or, after the last group, the question mark test.
        while (at < text.size() && is_lower_ascii(text[at]) && letters < 4) {
            ++at;
            ++letters;
        }
        if (letters < 3) return std::nullopt;
    }
    std::string code(text.substr(0, at));
    std::string_view rest = text.substr(at);
    if (rest.empty()) return code;
    // A slash, a fragment or further letters directly after the code make the whole link invalid.
    if (rest.front() != '?') return std::nullopt;
    rest.remove_prefix(1);
    // The query may hold neither a fragment nor white space.
    std::size_t i = 0;
    // Walks by code point and not by byte, so white space outside ASCII is found too. An empty
    // query passes.
    while (i < rest.size()) {
        auto decoded = qorva_base::decode_utf8_char(rest, i);
        // A length of zero would leave i where it is and the loop would not end, so such input is
        // refused.
        if (decoded.length == 0) return std::nullopt;
        if (decoded.code_point == U'#' || qorva_base::is_whitespace(decoded.code_point)) {
            return std::nullopt;
        }
        i += decoded.length;
    }
    return code;
}

// Case and outer blanks do not matter: " Realtime " gives Realtime. The error shows the trimmed,
// lowercased text, and a blank text is an error, not the default.
std::expected<MeetMode, std::string> parse_meet_mode(std::string_view text) {
    const std::string mode = qorva_base::to_ascii_lowercase(qorva_base::trim(text));
    if (mode == "realtime") return MeetMode::Realtime;
    if (mode == "transcribe") return MeetMode::Transcribe;
    return std::unexpected("mode must be 'transcribe' or 'realtime' (got " + mode + ")");
}

// A value that is not an object is wrapped under "data" so that there is somewhere to put the
// success flag. The flag is set last and replaces a success member already present.
ToolOutput meet_success_output(json value) {
    if (!value.is_object()) value = json{{"data", std::move(value)}};
    value["success"] = true;
    return value_to_json_text(value);
}

std::string meet_error_text(const MeetError& error) {
    return error.display();
}

ToolOutput meet_error_output(std::string_view text, const std::optional<std::string>& node) {
    json object = {{"error", text}, {"success", false}};
    add_node(object, node);
    // The helper yields a complete tool output; its text alone is taken and put into an error
    // output.
    return ToolOutput::error(value_to_json_text(object).output);
}

// Without a context there is nothing to cancel the call, so run gets a token that does not fire.
ToolOutput MeetTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput MeetTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

// meet_join

json MeetJoinTool::input_schema() const {
    // The host comes from the same constant as the link check, so the description and the accepted
    // prefix agree. The defaults named in these descriptions are applied in run.
    const std::string host(meet_join_service_host);
    return schema(
        {{"url", {{"type", "string"}, {"description", "Full https://" + host + "/... URL. Required."}}},
         {"mode",
          {{"type", "string"},
           {"enum", {"transcribe", "realtime"}},
           {"description", "transcribe (default): listen-only, scrape captions. realtime: also "
                           "enable agent speech via meet_say."}}},
         {"guest_name",
          {{"type", "string"},
           {"description", "Display name to use when joining as guest. Defaults to 'Quorvel Agent'."}}},
         {"duration",
          {{"type", "string"},
           {"description", "Optional max duration before auto-leave (e.g. '30m', '2h', '90s')."}}},
         {"headed",
          {{"type", "boolean"},
           {"description",
            "Run the bot's browser headed instead of headless (debug only). Default false."}}},
         {"node",
          {{"type", "string"},
           {"description", "Name of a registered remote node to run the bot on. Pass 'auto' to "
                           "use the single registered node. Default: run locally."}}}},
        std::vector<std::string>{"url"});
}

// Shows the raw arguments before any check, so it must cope with every input shape. A missing or
// non-text mode reads "transcribe", the same default that run uses.
std::string MeetJoinTool::tool_call_summary(const json& input) const {
    std::string url = "<missing>";
    std::string mode = "transcribe";
    if (input.is_object()) {
        if (auto found = input.find("url"); found != input.end() && found->is_string()) {
            url = found->get<std::string>();
        }
        if (auto found = input.find("mode"); found != input.end() && found->is_string()) {
            mode = found->get<std::string>();
        }
    }
    return "meet_join: url=" + url + " mode=" + mode;
}

// The link and mode are settled before the request is built, so the backend sees a link that
// matched and a known mode.
ToolOutput MeetJoinTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto url = trimmed_member(input, "url");
    if (!url) return error_result_json("url is required");
    auto code = extract_meeting_code(*url);
    if (!code) {
        // The echoed link is cut to 80 code points, which keeps the message short without
        // splitting a character.
        return error_result_json(
            "url must be a " + meet_link_prefix() + "<code> URL (got " +
            std::string(qorva_base::truncate_to_code_points(*url, 80)) + ")");
    }
    MeetMode mode = MeetMode::Transcribe;
    // A url was found, so input is an object here. A mode that is not a text is ignored, but a
    // text with an unknown word is refused.
    if (auto found = input.find("mode"); found != input.end() && found->is_string()) {
        auto parsed = parse_meet_mode(found->get_ref<const std::string&>());
        if (!parsed) return error_result_json(parsed.error());
        mode = *parsed;
    }
    // The duration is handed on as trimmed text and is not parsed here; a blank one counts as not
    // given.
    MeetJoinRequest request{
        .url = *url,
        .meeting_code = *code,
        .guest_name = trimmed_member(input, "guest_name").value_or(std::string(default_guest_name)),
        .duration = trimmed_member(input, "duration"),
        .node = node_argument(input),
        .realtime = mode == MeetMode::Realtime,
        .headed = false,
    };
    // Takes a real boolean; the text "true" leaves headed off.
    if (auto found = input.find("headed"); found != input.end() && found->is_boolean()) {
        request.headed = found->get<bool>();
    }
    auto outcome = backend().join_meeting(request, cancel);
    // Errors from here on carry the node, unlike the argument errors above, which are found before
    // the node is read.
    if (!outcome) return meet_error_output(meet_error_text(outcome.error()), request.node);
    json object = {{"meetingId", outcome->meeting_id}};
    // The process id and transcript path appear when the backend supplied them; otherwise their
    // keys are missing, not null.
    if (outcome->bot_pid) object["botPid"] = *outcome->bot_pid;
    if (outcome->transcript_path) object["transcriptPath"] = *outcome->transcript_path;
    add_node(object, request.node);
    return meet_success_output(std::move(object));
}

// meet_status

json MeetStatusTool::input_schema() const {
    return schema({{"node", node_property()}});
}

ToolOutput MeetStatusTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto node = node_argument(input);
    auto status = backend().meeting_status(node, cancel);
    if (!status) return meet_error_output(meet_error_text(status.error()), node);
    json object = {{"alive", status->alive},
                   {"inMeeting", status->in_meeting},
                   {"transcriptLines", status->transcript_lines}};
    // No caption time means no key, and a time that is not finite gives null, so readers must
    // expect both forms.
    if (status->last_caption_at) object["lastCaptionAt"] = number_or_null(*status->last_caption_at);
    if (status->message) object["message"] = *status->message;
    add_node(object, node);
    return meet_success_output(std::move(object));
}

// meet_transcript

json MeetTranscriptTool::input_schema() const {
    return schema({{"last",
                    {{"type", "integer"},
                     {"minimum", 1},
                     {"description", "Optional: return only the last N caption lines."}}},
                   {"node", node_property()}});
}

ToolOutput MeetTranscriptTool::run(const json& input,
                                   const qorva_runtime::CancelToken& cancel) const {
    // Stays empty when last is absent, zero, negative, a fraction or a text; none of these is an
    // error.
    std::optional<std::uint32_t> last;
    if (input.is_object()) {
        if (auto found = input.find("last"); found != input.end()) {
            // A count above the 32-bit range asks for at most that many: the largest count.
            if (found->is_number_unsigned()) {
                const auto value = found->get<std::uint64_t>();
                if (value >= 1 && value <= static_cast<std::uint64_t>(
                                                std::numeric_limits<std::int64_t>::max())) {
                    // The cap comes before the narrowing cast: 5000000000 becomes 4294967295
                    // instead of wrapping to a small count.
                    last = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
                }
            } else if (found->is_number_integer()) {
                const auto value = found->get<std::int64_t>();
                if (value >= 1) last = static_cast<std::uint32_t>(value);
            }
        }
    }
    const auto node = node_argument(input);
    auto transcript = backend().meeting_transcript(node, last, cancel);
    if (!transcript) return meet_error_output(meet_error_text(transcript.error()), node);
    // Starting from an explicit array makes an empty transcript read [] and not null.
    json lines = json::array();
    for (const auto& line : transcript->lines) lines.push_back(caption_json(line));
    // The total is the backend's own figure, not the length of the lines returned, so the two can
    // differ when last is given.
    json object = {{"lines", std::move(lines)}, {"totalLines", transcript->total_lines}};
    add_node(object, node);
    return meet_success_output(std::move(object));
}

// meet_leave

json MeetLeaveTool::input_schema() const {
    return schema({{"node", node_property()}});
}

// Needs no argument: without a node the backend gets an empty optional. The answer gives the
// meeting and the reason the backend reported.
ToolOutput MeetLeaveTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto node = node_argument(input);
    auto outcome = backend().leave_meeting(node, cancel);
    if (!outcome) return meet_error_output(meet_error_text(outcome.error()), node);
    json object = {{"meetingId", outcome->meeting_id}, {"reason", outcome->reason}};
    if (outcome->transcript_path) object["transcriptPath"] = *outcome->transcript_path;
    add_node(object, node);
    return meet_success_output(std::move(object));
}

// meet_say

json MeetSayTool::input_schema() const {
    return schema({{"text", {{"type", "string"}, {"description", "Text to speak."}}},
                   {"node", node_property()}},
                  std::vector<std::string>{"text"});
}

ToolOutput MeetSayTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    // Outer blanks are removed before speaking, and a blank text is refused without a backend
    // call.
    auto text = trimmed_member(input, "text");
    if (!text) return error_result_json("text is required");
    const auto node = node_argument(input);
    auto queued = backend().say_in_meeting(*text, node, cancel);
    if (!queued) return meet_error_output(meet_error_text(queued.error()), node);
    // Reports the backend's own queued value beside the success flag, which says that the call
    // itself went through.
    json object = {{"queued", *queued}};
    add_node(object, node);
    return meet_success_output(std::move(object));
}

} // namespace qorva_tools
