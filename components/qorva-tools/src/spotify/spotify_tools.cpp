/*
 * Turns loosely typed JSON requests into Spotify backend operations and the backend's answers into
 * tool output. Each tool's run method normalises the action, checks and converts the members that
 * action needs, and sends one request holding an operation and a JSON object of fields. Bad input
 * is answered with an error before the backend is called. The shared helpers accept numbers given
 * as text, clamp limits and reduce links, URIs and bare ids to one form. Both execute entry points
 * lead to run and differ only in the cancel token they pass.
 */
#include <qorva_tools/spotify/spotify_tools.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qorva_tools {

namespace {

using nlohmann::json;
using Op = SpotifyOperation;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// The pointer refers into input, so it is valid only while input lives unchanged. A key holding
// JSON null gives a non-null pointer, so "absent" and "null" differ for callers that test only the
// pointer.
const json* member(const json& input, std::string_view key) {
    if (!input.is_object()) return nullptr;
    auto found = input.find(key);
    return found == input.end() ? nullptr : &*found;
}

/// A JSON number as a signed 64-bit integer: large unsigned values and floats saturate, floats
/// are truncated toward zero, NaN is 0.
std::int64_t number_to_i64(const json& value) {
    // Unsigned values must be tested first, because the library's is_number_integer is also true
    // for them and a signed read of 9223372036854775808 would not keep its value. Here that number
    // becomes i64_max.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(i64_max) ? i64_max : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2 to the power 63, one past i64_max, so the comparison
    // catches each value the final cast could not represent. In range, 2.9 gives 2 and -2.9 gives
    // -2.
    if (d >= 9223372036854775807.0) return i64_max;
    if (d <= -9223372036854775808.0) return i64_min;
    return static_cast<std::int64_t>(std::trunc(d));
}

/// An optional sign and base-10 digits only.
std::optional<std::int64_t> parse_base10(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The whole remainder must be digits, so "", "-", "1.5" and " 5" are rejected. The text is not
    // trimmed here.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The standard from_chars accepts a leading minus but not a plus, so the sign is rebuilt:
    // "+42" is parsed as "42". The minus goes in before parsing rather than being applied
    // afterwards, which lets the lowest 64-bit value through. Out-of-range text gives nullopt.
    std::string normal = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (error != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
    return value;
}

/// A number or base-10 text as an integer; `fallback` otherwise.
std::int64_t integer_or(const json* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    if (value->is_number()) return number_to_i64(*value);
    if (value->is_string()) return parse_base10(value->get_ref<const std::string&>()).value_or(fallback);
    return fallback;
}

// The clamp covers the fallback as well as the given value. With fallback 20, a limit of 0 becomes
// 1, "200" becomes 50 and "abc" becomes 20.
std::int64_t limit_with_default(const json* value, std::int64_t fallback) {
    return std::clamp<std::int64_t>(integer_or(value, fallback), 1, 50);
}

// Missing or unreadable offsets become 0, and so do negative ones.
std::int64_t offset_value(const json* value) {
    return std::max<std::int64_t>(integer_or(value, 0), 0);
}

/// The action member trimmed and ASCII-lowercased; `fallback` when absent or not a text.
std::string action_of(const json& input, std::string_view fallback) {
    const json* action = member(input, "action");
    if (action == nullptr || !action->is_string()) return std::string(fallback);
    // Blank text is still text, so "  " yields an empty action and not the fallback. The run
    // methods then treat it as an unknown action.
    return qorva_base::to_ascii_lowercase(qorva_base::trim(action->get_ref<const std::string&>()));
}

std::string type_mismatch(std::string_view expected, std::string_view found) {
    return "Expected a Spotify " + std::string(expected) + ", got " + std::string(found) + ".";
}

// Dropping empty pieces makes doubled or trailing slashes harmless: "track//abc/" split on "/"
// gives "track" and "abc". The views point into text, which must outlive the result.
std::vector<std::string_view> non_empty_pieces(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    for (auto piece : qorva_base::split(text, separator)) {
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

// Absent and non-string members both come out as empty text, so a caller's later emptiness check
// covers all three cases.
std::string string_or_empty(const json& input, std::string_view key) {
    return json_get_string(input, key).value_or(std::string());
}

// An absent value leaves the key out altogether rather than writing null, so the backend can tell
// "not given" from a given value.
void put_optional(json& fields, std::string_view key, const std::optional<std::string>& value) {
    if (value) fields[std::string(key)] = *value;
}
void put_optional(json& fields, std::string_view key, const std::optional<std::int64_t>& value) {
    if (value) fields[std::string(key)] = *value;
}

ToolOutput unknown_action(std::string_view tool, std::string_view action) {
    return error_result_json("Unknown " + std::string(tool) + " action: " + std::string(action));
}

json object_schema(json properties, std::vector<std::string> required) {
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

json type_of(std::string_view type) {
    return {{"type", type}};
}

// Built by push_back into an explicit array, because a braced list of strings could be read by the
// JSON library as something other than a plain array.
json string_enum(std::initializer_list<std::string_view> values) {
    json list = json::array();
    for (auto v : values) list.push_back(v);
    return {{"type", "string"}, {"enum", std::move(list)}};
}

json string_array() {
    return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

/// The answer wrapped as a confirmation of `action`.
ToolOutput confirmation(std::string_view action, json result, std::optional<std::string> uri = {}) {
    json object = {{"action", action}, {"result", std::move(result)}, {"success", true}};
    // The uri key appears only when the caller passes one, as the queue tool does for an added
    // item.
    if (uri) object["uri"] = *uri;
    return value_to_json_text(object);
}

// Indexed by the numeric value of SpotifyOperation, so names must stand in the same order as the
// enumerators. When an operation is added, extend this table and its size at the same position;
// too few names would leave empty entries at the end.
constexpr std::array<std::string_view, 29> operation_names{
    "GetPlaybackState", "GetCurrentlyPlaying", "StartPlayback",      "PausePlayback",
    "SkipToNext",       "SkipToPrevious",      "SeekToPosition",     "SetRepeatMode",
    "SetShuffle",       "SetVolume",           "RecentlyPlayed",     "ListDevices",
    "TransferPlayback", "GetQueue",            "AddToQueue",         "Search",
    "ListPlaylists",    "GetPlaylist",         "CreatePlaylist",     "AddPlaylistItems",
    "RemovePlaylistItems", "UpdatePlaylistDetails", "GetAlbum",      "GetAlbumTracks",
    "ListSavedTracks",  "ListSavedAlbums",     "SaveToLibrary",      "RemoveSavedTracks",
    "RemoveSavedAlbums"};

} // namespace

std::string_view spotify_operation_name(SpotifyOperation operation) {
    return operation_names[static_cast<std::size_t>(operation)];
}

// Ignores the request and the token and fails each call with the same message. There is no status
// code, so spotify_error_result leaves status_code out of the output.
std::expected<json, SpotifyError> UnconfiguredSpotifyBackend::call(SpotifyRequest,
                                                                   const qorva_runtime::CancelToken&) const {
    return std::unexpected(SpotifyError{std::string(unconfigured_spotify_message), std::nullopt});
}

// Reads a flag leniently and never fails: whatever it does not recognise is false. Trimmed text
// such as " Yes " or "ON" is true, and so is a non-zero integer such as 1 or -1. Floating-point
// numbers reach the last return, so 1.0 is false, as are null, arrays and objects.
bool json_flag_value(const json* value) {
    if (value == nullptr) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // Unsigned values beyond the signed 64-bit range count as false, so 9223372036854775808 is
        // false although it is not zero.
        return u != 0 && u <= static_cast<std::uint64_t>(i64_max);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_string()) {
        const std::string text =
            qorva_base::to_ascii_lowercase(qorva_base::trim(value->get_ref<const std::string&>()));
        return text == "1" || text == "true" || text == "yes" || text == "on";
    }
    return false;
}

// The common default of 20 for listings; search uses limit_with_default directly with 10.
std::int64_t json_limit_value(const json* value) {
    return limit_with_default(value, 20);
}

// Unlike integer_or, this reports a missing or unreadable value as nullopt, which lets callers
// demand the member or leave it out. The number 1500 and the text "1500" both give 1500, while
// "1.5" as text gives nullopt.
std::optional<std::int64_t> json_get_i64(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return number_to_i64(*value);
    if (value->is_string()) return parse_base10(value->get_ref<const std::string&>());
    return std::nullopt;
}

// Text is returned untrimmed, and an empty string counts as present.
std::optional<std::string> json_get_string(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Accepts one item or a list where the schema asks for an array. Blank strings and non-string
// array elements are skipped without an error, so the result can be empty even for a non-empty
// array; callers check for that. A single string is one entry and is not split, so "a,b" stays
// whole.
std::vector<std::string> json_string_list(const json* value) {
    std::vector<std::string> out;
    if (value == nullptr || value->is_null()) return out;
    if (value->is_array()) {
        for (const auto& element : *value) {
            if (!element.is_string()) continue;
            auto trimmed = qorva_base::trim(element.get_ref<const std::string&>());
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        return out;
    }
    if (value->is_string()) {
        auto trimmed = qorva_base::trim(value->get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
        return out;
    }
    // A number, boolean or object outside an array is kept as its JSON text, so a bare 42 becomes
    // the entry "42".
    out.push_back(value_to_json_text(*value).output);
    return out;
}

// Extracts the id from three forms, tried in order: a "spotify:type:id" URI, a web player link,
// and a bare id. The type is checked against expected_type only in the first two forms, as a bare
// id carries none. Text that looks like a URI or link but has fewer than two pieces falls through
// and is returned trimmed.
std::expected<std::string, std::string> parse_spotify_id(std::string_view text,
                                                         std::optional<std::string_view> expected_type) {
    const std::string_view trimmed = qorva_base::trim(text);
    if (trimmed.empty()) return std::unexpected("Spotify id/uri/url is required.");
    if (trimmed.starts_with("spotify:")) {
        // Skips the 8 characters of "spotify:". For "spotify:track:abc" the pieces are "track" and
        // "abc", so the type is compared first and "abc" is returned.
        auto pieces = qorva_base::split(trimmed.substr(8), ":");
        if (pieces.size() >= 2) {
            if (expected_type && pieces[0] != *expected_type) {
                return std::unexpected(type_mismatch(*expected_type, pieces[0]));
            }
            return std::string(pieces[1]);
        }
    }
    if (auto at = trimmed.find(spotify_web_player_host); at != std::string_view::npos) {
        std::string_view rest = trimmed.substr(at + spotify_web_player_host.size());
        if (auto again = rest.find(spotify_web_player_host); again != std::string_view::npos) {
            rest = rest.substr(0, again);
        }
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // The query and fragment must go before the split, or they would stay attached to the id:
        // "track/abc?x=1" is cut to "track/abc", which yields "abc". Path pieces after the second
        // are ignored.
        if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
        auto pieces = non_empty_pieces(rest, "/");
        if (pieces.size() >= 2) {
            if (expected_type && pieces[0] != *expected_type) {
                return std::unexpected(type_mismatch(*expected_type, pieces[0]));
            }
            return std::string(pieces[1]);
        }
    }
    // Taken as a bare id with no check of its characters or length; it is left to the backend to
    // accept or refuse it.
    return std::string(trimmed);
}

// Produces a URI where parse_spotify_id produces an id. Text that already starts with "spotify:"
// is returned trimmed but otherwise unchanged once its type matches. With expected type "track",
// both a bare "abc" and a track link to abc become "spotify:track:abc".
std::expected<std::string, std::string> parse_spotify_uri(std::string_view text,
                                                          std::optional<std::string_view> expected_type) {
    const std::string_view trimmed = qorva_base::trim(text);
    if (trimmed.empty()) return std::unexpected("Spotify URI/url/id is required.");
    if (trimmed.starts_with("spotify:")) {
        if (expected_type) {
            auto pieces = qorva_base::split(trimmed.substr(8), ":");
            if (pieces.size() >= 2 && pieces[0] != *expected_type) {
                return std::unexpected(type_mismatch(*expected_type, pieces[0]));
            }
        }
        return std::string(trimmed);
    }
    auto id = parse_spotify_id(trimmed, expected_type);
    if (!id) return std::unexpected(id.error());
    if (expected_type) return "spotify:" + std::string(*expected_type) + ":" + *id;
    // Without an expected type there is no type to build a URI from, so the trimmed text goes on
    // as given.
    return std::string(trimmed);
}

// Converts a list as a unit: the first entry that fails ends the call with its error, and nothing
// of the list is returned.
std::expected<std::vector<std::string>, std::string>
parse_spotify_uris(const std::vector<std::string>& texts, std::optional<std::string_view> expected_type) {
    std::vector<std::string> uris;
    for (const auto& text : texts) {
        auto uri = parse_spotify_uri(text, expected_type);
        if (!uri) return std::unexpected(uri.error());
        // Duplicates are compared after conversion, so "abc" and "spotify:track:abc" collapse into
        // one entry when tracks are expected. The order of first appearance is kept.
        if (std::ranges::find(uris, *uri) == uris.end()) uris.push_back(std::move(*uri));
    }
    if (uris.empty()) return std::unexpected("At least one Spotify item is required.");
    return uris;
}

// The shared shape for backend failures. The status code is added only when the backend supplied
// one, so its absence means that no status is known.
ToolOutput spotify_error_result(std::string_view message, std::optional<std::uint16_t> status_code) {
    json object = {{"error", message}, {"success", false}};
    if (status_code) object["status_code"] = *status_code;
    return ToolOutput::error(value_to_json_text(object).output);
}

// For operations whose answer is passed on as it is. Actions that confirm a change with their own
// wrapper call the backend directly and use confirmation instead.
ToolOutput call_spotify_backend(const SpotifyBackend& backend, SpotifyRequest request,
                                const qorva_runtime::CancelToken& cancel) {
    auto answer = backend.call(std::move(request), cancel);
    if (!answer) return spotify_error_result(answer.error().message, answer.error().status_code);
    return value_to_json_text(*answer);
}

// Decides from the input alone whether a call leaves Spotify unchanged, and must stay in step with
// the run methods. It uses the same trimming and lowercasing through action_of, so " LIST " is
// judged as run will treat it. Search and albums send only lookups. Playback falls to the default
// and counts as changing state, even for get_state.
bool SpotifyTool::is_read_only(const json& input) const {
    const json* action = member(input, "action");
    const bool named = action != nullptr && action->is_string();
    const std::string word = named ? action_of(input, "") : std::string();
    switch (kind()) {
    case ToolKind::SpotifySearch:
    case ToolKind::SpotifyAlbums: return true;
    // A missing action counts as a read here because run defaults to "list" for devices and "get"
    // for the queue. Changing those defaults would make this answer wrong.
    case ToolKind::SpotifyDevices: return !named || word == "list";
    case ToolKind::SpotifyQueue: return !named || word == "get";
    // Library and playlists need the action to be named: a missing one is reported as not
    // read-only, even though run would fall back to "list".
    case ToolKind::SpotifyLibrary: return named && word == "list";
    case ToolKind::SpotifyPlaylists: return named && (word == "list" || word == "get");
    default: return false;
    }
}

// Without a context there is nothing to cancel the call, so it runs with a token that never fires.
ToolOutput SpotifyTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput SpotifyTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

// spotify_playback

json SpotifyPlaybackTool::input_schema() const {
    // The schema marks action as required, yet run falls back to get_state when it is missing. The
    // state member allows text or boolean because set_repeat needs a word and set_shuffle a flag.
    return object_schema(
        {{"action", string_enum({"get_state", "get_currently_playing", "play", "pause", "next",
                                 "previous", "seek", "set_repeat", "set_shuffle", "set_volume",
                                 "recently_played"})},
         {"device_id", type_of("string")},
         {"market", type_of("string")},
         {"context_uri", type_of("string")},
         {"uris", string_array()},
         {"offset", type_of("object")},
         {"position_ms", type_of("integer")},
         {"state",
          {{"description", "For set_repeat use track/context/off. For set_shuffle use "
                           "boolean-like true/false."},
           {"oneOf", json::array({type_of("string"), type_of("boolean")})}}},
         {"volume_percent", type_of("integer")},
         {"limit", type_of("integer")},
         {"after", type_of("integer")},
         {"before", type_of("integer")}},
        {"action"});
}

namespace {

// Only a literal boolean true under "empty" counts, so an answer with "empty": 1 or "empty":
// "true" is treated as ordinary data.
bool is_empty_answer(const json& answer) {
    if (!answer.is_object()) return false;
    auto found = answer.find("empty");
    return found != answer.end() && found->is_boolean() && found->get<bool>();
}

// Turns an empty playback answer into a success with an explanation, so that silence is not taken
// for an error. The status starts at 204, the HTTP code for no content, and the backend's own
// integer status_code and text message replace the defaults when present.
ToolOutput idle_answer(std::string_view action, const json& answer) {
    std::int64_t status = 204;
    if (auto code = answer.find("status_code"); code != answer.end()) {
        if (code->is_number_unsigned()) {
            // An unsigned status beyond the signed range is ignored, leaving 204 in place.
            if (code->get<std::uint64_t>() <= static_cast<std::uint64_t>(i64_max)) {
                status = static_cast<std::int64_t>(code->get<std::uint64_t>());
            }
        } else if (code->is_number_integer()) {
            status = code->get<std::int64_t>();
        }
    }
    const bool state = action == "get_state";
    std::string message(state ? no_active_session_message : nothing_playing_message);
    if (auto text = answer.find("message"); text != answer.end() && text->is_string()) {
        message = text->get<std::string>();
    }
    json object = {{"action", action}, {"message", message}, {"status_code", status}, {"success", true}};
    // The key depends on the question asked: get_state reports has_active_device as false,
    // get_currently_playing reports is_playing as false.
    object[state ? "has_active_device" : "is_playing"] = false;
    return value_to_json_text(object);
}

/// The expected item type of a context URI, from its shape.
std::optional<std::string_view> context_type(std::string_view uri) {
    // Recognises both a URI prefix such as "spotify:album:" and a link segment such as "/album/".
    // The first matching type wins, and other shapes yield nullopt, which turns off the type check
    // in parse_spotify_uri. The returned view refers to a string literal, so it stays valid after
    // the loop.
    for (std::string_view type : {"album", "playlist", "artist"}) {
        const std::string prefix = "spotify:" + std::string(type) + ":";
        const std::string segment = "/" + std::string(type) + "/";
        if (uri.starts_with(prefix) || uri.find(segment) != std::string_view::npos) return type;
    }
    return std::nullopt;
}

} // namespace

// Works in two stages: the branch for the action sets op and fills fields, or returns an error,
// and then a single backend call is made. The shape of the answer depends on op.
ToolOutput SpotifyPlaybackTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const std::string action = action_of(input, "get_state");
    json fields = json::object();
    // Has no initial value, so each branch that reaches the backend call must set it. The branch
    // for unknown actions returns first.
    Op op;
    if (action == "get_state" || action == "get_currently_playing") {
        op = action == "get_state" ? Op::GetPlaybackState : Op::GetCurrentlyPlaying;
        put_optional(fields, "market", json_get_string(input, "market"));
    } else if (action == "play") {
        op = Op::StartPlayback;
        // For play all members are optional, and with none given an empty object is sent. An empty
        // context_uri counts as absent, but one of only spaces passes this test and is refused by
        // parse_spotify_uri.
        if (const json* context = member(input, "context_uri");
            context != nullptr && context->is_string() && !context->get_ref<const std::string&>().empty()) {
            const auto& text = context->get_ref<const std::string&>();
            auto uri = parse_spotify_uri(text, context_type(text));
            if (!uri) return error_result_json(uri.error());
            fields["context_uri"] = *uri;
        }
        if (auto texts = json_string_list(member(input, "uris")); !texts.empty()) {
            // Direct uris must be tracks. An album URI here fails the whole request with a type
            // mismatch; albums belong in context_uri.
            auto uris = parse_spotify_uris(texts, "track");
            if (!uris) return error_result_json(uris.error());
            fields["uris"] = *uris;
        }
        if (const json* offset = member(input, "offset"); offset != nullptr && offset->is_object()) {
            json kept = json::object();
            for (const auto& [key, value] : offset->items()) {
                // Null members are dropped so that only values really given are sent. An offset
                // with nothing left is still sent as an empty object.
                if (!value.is_null()) kept[key] = value;
            }
            fields["offset"] = std::move(kept);
        }
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
        put_optional(fields, "position_ms", json_get_i64(input, "position_ms"));
    } else if (action == "pause" || action == "next" || action == "previous") {
        op = action == "pause" ? Op::PausePlayback : action == "next" ? Op::SkipToNext : Op::SkipToPrevious;
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
    } else if (action == "seek") {
        op = Op::SeekToPosition;
        // Text digits are accepted as well as numbers. A value that cannot be read, such as
        // "1:30", gives the same error as a missing one.
        auto position = json_get_i64(input, "position_ms");
        if (!position) return error_result_json("position_ms is required for action='seek'");
        fields["position_ms"] = *position;
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
    } else if (action == "set_repeat") {
        op = Op::SetRepeatMode;
        const json* state = member(input, "state");
        std::string word;
        if (state != nullptr && state->is_string()) {
            word = qorva_base::to_ascii_lowercase(qorva_base::trim(state->get_ref<const std::string&>()));
        }
        // A missing or non-text state leaves word empty and fails here, so a boolean is refused
        // although the schema allows it for set_shuffle.
        if (word != "track" && word != "context" && word != "off") {
            return error_result_json("state must be one of: track, context, off");
        }
        fields["state"] = word;
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
    } else if (action == "set_shuffle") {
        op = Op::SetShuffle;
        // This never fails: a missing or unrecognised state turns shuffle off.
        fields["state"] = json_flag_value(member(input, "state"));
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
    } else if (action == "set_volume") {
        op = Op::SetVolume;
        auto volume = json_get_i64(input, "volume_percent");
        if (!volume) return error_result_json("volume_percent is required for action='set_volume'");
        // Out-of-range volumes are pulled to the nearest bound and not refused, so 150 becomes 100
        // and -5 becomes 0.
        fields["volume_percent"] = std::clamp<std::int64_t>(*volume, 0, 100);
        put_optional(fields, "device_id", json_get_string(input, "device_id"));
    } else if (action == "recently_played") {
        op = Op::RecentlyPlayed;
        auto after = json_get_i64(input, "after");
        auto before = json_get_i64(input, "before");
        // The test runs on parsed values, so an unreadable after or before counts as not given and
        // does not conflict with the other.
        if (after && before) return error_result_json("Provide only one of 'after' or 'before'");
        fields["limit"] = json_limit_value(member(input, "limit"));
        put_optional(fields, "after", after);
        put_optional(fields, "before", before);
    } else {
        return unknown_action("spotify_playback", action);
    }
    auto answer = backend().call({op, std::move(fields)}, cancel);
    if (!answer) return spotify_error_result(answer.error().message, answer.error().status_code);
    // Read operations return the backend's data directly, with the idle form for an empty playback
    // answer. The remaining operations change playback, and their result is wrapped in a
    // confirmation naming the action.
    if (op == Op::GetPlaybackState || op == Op::GetCurrentlyPlaying) {
        if (is_empty_answer(*answer)) return idle_answer(action, *answer);
        return value_to_json_text(*answer);
    }
    if (op == Op::RecentlyPlayed) return value_to_json_text(*answer);
    return confirmation(action, std::move(*answer));
}

// spotify_devices

json SpotifyDevicesTool::input_schema() const {
    return object_schema({{"action", string_enum({"list", "transfer"})},
                          {"device_id", type_of("string")},
                          {"play", type_of("boolean")}},
                         {"action"});
}

ToolOutput SpotifyDevicesTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const std::string action = action_of(input, "list");
    if (action == "list") return call_spotify_backend(backend(), {Op::ListDevices, json::object()}, cancel);
    if (action != "transfer") return unknown_action("spotify_devices", action);
    const std::string device = string_or_empty(input, "device_id");
    // A blank device_id is refused, but the trimmed text is used only for this test; the id is
    // sent on as it was given.
    if (qorva_base::trim(device).empty()) {
        return error_result_json("device_id is required for action='transfer'");
    }
    // The play flag is always sent, as false when it is missing or unrecognised.
    json fields = {{"device_id", device}, {"play", json_flag_value(member(input, "play"))}};
    auto answer = backend().call({Op::TransferPlayback, std::move(fields)}, cancel);
    if (!answer) return spotify_error_result(answer.error().message, answer.error().status_code);
    return confirmation("transfer", std::move(*answer));
}

// spotify_queue

json SpotifyQueueTool::input_schema() const {
    return object_schema({{"action", string_enum({"get", "add"})},
                          {"uri", type_of("string")},
                          {"device_id", type_of("string")}},
                         {"action"});
}

ToolOutput SpotifyQueueTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const std::string action = action_of(input, "get");
    if (action == "get") return call_spotify_backend(backend(), {Op::GetQueue, json::object()}, cancel);
    if (action != "add") return unknown_action("spotify_queue", action);
    // No expected type is given, so no item type is refused. A missing uri arrives as empty text
    // and is turned down by the parser.
    auto uri = parse_spotify_uri(string_or_empty(input, "uri"), std::nullopt);
    if (!uri) return error_result_json(uri.error());
    json fields = {{"uri", *uri}};
    put_optional(fields, "device_id", json_get_string(input, "device_id"));
    auto answer = backend().call({Op::AddToQueue, std::move(fields)}, cancel);
    if (!answer) return spotify_error_result(answer.error().message, answer.error().status_code);
    // The URI is repeated in the confirmation so the caller can see what was queued after
    // trimming.
    return confirmation("add", std::move(*answer), *uri);
}

// spotify_search

json SpotifySearchTool::input_schema() const {
    return object_schema({{"query", type_of("string")},
                          {"types", string_array()},
                          {"type", type_of("string")},
                          {"limit", type_of("integer")},
                          {"offset", type_of("integer")},
                          {"market", type_of("string")},
                          {"include_external", type_of("string")}},
                         {"query"});
}

ToolOutput SpotifySearchTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const json* query = member(input, "query");
    if (query == nullptr || !query->is_string() ||
        qorva_base::trim(query->get_ref<const std::string&>()).empty()) {
        return error_result_json("query is required");
    }
    std::vector<std::string> raw;
    // The presence of the key decides, not its content: when types is present, type is not looked
    // at, and an empty types list leads to the error below and not to the "track" default.
    if (const json* types = member(input, "types"); types != nullptr) {
        raw = json_string_list(types);
    } else if (const json* type = member(input, "type"); type != nullptr) {
        raw = json_string_list(type);
    } else {
        raw = {"track"};
    }
    json types = json::array();
    for (const auto& text : raw) {
        // Unknown names are dropped without a message as long as one known name remains: ["Track",
        // "song"] searches for "track" only. Repeated names are kept.
        const std::string lower = qorva_base::to_ascii_lowercase(text);
        for (std::string_view known : {"album", "artist", "playlist", "track", "show", "episode", "audiobook"}) {
            if (lower == known) {
                types.push_back(lower);
                break;
            }
        }
    }
    if (types.empty()) {
        return error_result_json(
            "types must contain one or more of: album, artist, playlist, track, show, episode, audiobook");
    }
    // The query was checked as non-blank above, so trimming it here cannot leave it empty. Search
    // falls back to 10 results where the listings use 20.
    json fields = {{"query", std::string(qorva_base::trim(query->get_ref<const std::string&>()))},
                   {"types", std::move(types)},
                   {"limit", limit_with_default(member(input, "limit"), 10)},
                   {"offset", offset_value(member(input, "offset"))}};
    put_optional(fields, "market", json_get_string(input, "market"));
    put_optional(fields, "include_external", json_get_string(input, "include_external"));
    return call_spotify_backend(backend(), {Op::Search, std::move(fields)}, cancel);
}

// spotify_albums

json SpotifyAlbumsTool::input_schema() const {
    return object_schema({{"action", string_enum({"get", "tracks"})},
                          {"album_id", type_of("string")},
                          {"id", type_of("string")},
                          {"market", type_of("string")},
                          {"limit", type_of("integer")},
                          {"offset", type_of("integer")}},
                         {"action"});
}

ToolOutput SpotifyAlbumsTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const std::string action = action_of(input, "get");
    std::string reference;
    // An album_id given as text wins over id, even when it is empty. With neither present the
    // reference stays empty and parse_spotify_id reports the missing id.
    if (auto album = json_get_string(input, "album_id")) {
        reference = *album;
    } else if (auto id = json_get_string(input, "id")) {
        reference = *id;
    }
    // The album is parsed before the action is checked, so a request with both a bad id and an
    // unknown action gets the id error.
    auto album_id = parse_spotify_id(reference, "album");
    if (!album_id) return error_result_json(album_id.error());
    json fields = {{"album_id", *album_id}};
    put_optional(fields, "market", json_get_string(input, "market"));
    if (action == "get") return call_spotify_backend(backend(), {Op::GetAlbum, std::move(fields)}, cancel);
    if (action != "tracks") return unknown_action("spotify_albums", action);
    // Paging applies only to the track listing, so these fields are added after the get branch has
    // returned.
    fields["limit"] = json_limit_value(member(input, "limit"));
    fields["offset"] = offset_value(member(input, "offset"));
    return call_spotify_backend(backend(), {Op::GetAlbumTracks, std::move(fields)}, cancel);
}

// spotify_library

json SpotifyLibraryTool::input_schema() const {
    json kind = string_enum({"tracks", "albums"});
    kind["description"] = "Which library to operate on";
    return object_schema({{"kind", std::move(kind)},
                          {"action", string_enum({"list", "save", "remove"})},
                          {"limit", type_of("integer")},
                          {"offset", type_of("integer")},
                          {"market", type_of("string")},
                          {"uris", string_array()},
                          {"ids", string_array()},
                          {"items", string_array()}},
                         {"kind", "action"});
}

ToolOutput SpotifyLibraryTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    // Unlike action, kind has no default and is checked first, because it picks both the backend
    // operation and the item type expected below.
    std::string kind;
    if (auto text = json_get_string(input, "kind")) {
        kind = qorva_base::to_ascii_lowercase(qorva_base::trim(*text));
    }
    if (kind != "tracks" && kind != "albums") {
        return error_result_json("kind must be one of: tracks, albums");
    }
    const bool tracks = kind == "tracks";
    const std::string_view item_type = tracks ? "track" : "album";
    const std::string action = action_of(input, "list");
    if (action == "list") {
        json fields = {{"limit", json_limit_value(member(input, "limit"))},
                       {"offset", offset_value(member(input, "offset"))}};
        put_optional(fields, "market", json_get_string(input, "market"));
        return call_spotify_backend(
            backend(), {tracks ? Op::ListSavedTracks : Op::ListSavedAlbums, std::move(fields)}, cancel);
    }
    if (action == "save") {
        const json* source = member(input, "uris");
        // The items member is read only when uris is absent. A uris member that is present but
        // empty is not replaced by it and gives the error for an empty list.
        if (source == nullptr) source = member(input, "items");
        auto uris = parse_spotify_uris(json_string_list(source), item_type);
        if (!uris) return error_result_json(uris.error());
        return call_spotify_backend(backend(), {Op::SaveToLibrary, json{{"uris", *uris}}}, cancel);
    }
    if (action == "remove") {
        // Removal works with bare ids where save works with URIs, so the same track given as a
        // URI, link or id is reduced to its id. The first entry of the wrong type ends the request
        // before anything is removed.
        const json* source = member(input, "ids");
        if (source == nullptr) source = member(input, "items");
        std::vector<std::string> ids;
        for (const auto& text : json_string_list(source)) {
            auto id = parse_spotify_id(text, item_type);
            if (!id) return error_result_json(id.error());
            // Repeated ids are kept, unlike in the save branch, where parse_spotify_uris drops
            // duplicates.
            ids.push_back(std::move(*id));
        }
        if (ids.empty()) return error_result_json("ids/items is required for action='remove'");
        return call_spotify_backend(
            backend(), {tracks ? Op::RemoveSavedTracks : Op::RemoveSavedAlbums, json{{"ids", ids}}}, cancel);
    }
    return unknown_action("spotify_library", action);
}

// spotify_playlists

json SpotifyPlaylistsTool::input_schema() const {
    return object_schema(
        {{"action", string_enum({"list", "get", "create", "add_items", "remove_items", "update_details"})},
         {"playlist_id", type_of("string")},
         {"market", type_of("string")},
         {"limit", type_of("integer")},
         {"offset", type_of("integer")},
         {"name", type_of("string")},
         {"description", type_of("string")},
         {"public", type_of("boolean")},
         {"collaborative", type_of("boolean")},
         {"uris", string_array()},
         {"position", type_of("integer")},
         {"snapshot_id", type_of("string")}},
        {"action"});
}

// The actions list and create need no playlist and return early. The rest share one parsed
// playlist_id, placed in fields before the action's own members are added.
ToolOutput SpotifyPlaylistsTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const std::string action = action_of(input, "list");
    if (action == "list") {
        json fields = {{"limit", json_limit_value(member(input, "limit"))},
                       {"offset", offset_value(member(input, "offset"))}};
        return call_spotify_backend(backend(), {Op::ListPlaylists, std::move(fields)}, cancel);
    }
    if (action == "create") {
        const json* name = member(input, "name");
        if (name == nullptr || !name->is_string() ||
            qorva_base::trim(name->get_ref<const std::string&>()).empty()) {
            return error_result_json("name is required for action='create'");
        }
        // A new playlist gets explicit values for both flags, false when they are missing, and
        // text such as "yes" is accepted.
        json fields = {{"name", std::string(qorva_base::trim(name->get_ref<const std::string&>()))},
                       {"public", json_flag_value(member(input, "public"))},
                       {"collaborative", json_flag_value(member(input, "collaborative"))}};
        put_optional(fields, "description", json_get_string(input, "description"));
        return call_spotify_backend(backend(), {Op::CreatePlaylist, std::move(fields)}, cancel);
    }
    // Checked before playlist_id is parsed, so an unknown action is reported as such and not as a
    // missing playlist. A new action that needs a playlist must be added to this test too.
    if (action != "get" && action != "add_items" && action != "remove_items" && action != "update_details") {
        return unknown_action("spotify_playlists", action);
    }
    auto playlist = parse_spotify_id(string_or_empty(input, "playlist_id"), "playlist");
    if (!playlist) return error_result_json(playlist.error());
    json fields = {{"playlist_id", *playlist}};
    if (action == "get") {
        put_optional(fields, "market", json_get_string(input, "market"));
        return call_spotify_backend(backend(), {Op::GetPlaylist, std::move(fields)}, cancel);
    }
    if (action == "update_details") {
        put_optional(fields, "name", json_get_string(input, "name"));
        // An update sends only flags given as real booleans, because a default of false would
        // change a setting the caller did not mention. Text such as "true" is ignored here, unlike
        // in create.
        for (const char* flag : {"public", "collaborative"}) {
            if (const json* value = member(input, flag); value != nullptr && value->is_boolean()) {
                fields[flag] = value->get<bool>();
            }
        }
        put_optional(fields, "description", json_get_string(input, "description"));
        return call_spotify_backend(backend(), {Op::UpdatePlaylistDetails, std::move(fields)}, cancel);
    }
    // Shared by add_items and remove_items, the two actions left at this point. No type is
    // expected, so the entries may be of mixed types, and exact repeats are sent once.
    auto uris = parse_spotify_uris(json_string_list(member(input, "uris")), std::nullopt);
    if (!uris) return error_result_json(uris.error());
    fields["uris"] = *uris;
    if (action == "add_items") {
        // A missing or unreadable position is left out of the request and does not cause an error.
        put_optional(fields, "position", json_get_i64(input, "position"));
        return call_spotify_backend(backend(), {Op::AddPlaylistItems, std::move(fields)}, cancel);
    }
    put_optional(fields, "snapshot_id", json_get_string(input, "snapshot_id"));
    return call_spotify_backend(backend(), {Op::RemovePlaylistItems, std::move(fields)}, cancel);
}

// Builds one instance of each of the seven tools, all holding the same backend handle and state.
std::vector<std::unique_ptr<Tool>> make_spotify_tools(SharedSpotifyBackend backend, BackendState state) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<SpotifyPlaybackTool>(backend, state));
    tools.push_back(std::make_unique<SpotifyDevicesTool>(backend, state));
    tools.push_back(std::make_unique<SpotifyQueueTool>(backend, state));
    tools.push_back(std::make_unique<SpotifySearchTool>(backend, state));
    tools.push_back(std::make_unique<SpotifyPlaylistsTool>(backend, state));
    tools.push_back(std::make_unique<SpotifyAlbumsTool>(backend, state));
    // The handle is moved only into the last tool; each earlier line needs its own copy. A tool
    // added after this line would get a moved-from backend, so add new ones above it.
    tools.push_back(std::make_unique<SpotifyLibraryTool>(std::move(backend), state));
    return tools;
}

// Registers factories in place of finished tools, so each tool is built when its factory is
// called. The kinds match the tools that make_spotify_tools builds; keep the two lists in step.
void set_spotify_tool_factories(ToolFactories& factories, SharedSpotifyBackend backend, BackendState state) {
    // The type_identity argument carries no data. It exists so that T can be deduced, since a
    // lambda's template parameter is awkward to name in a call.
    auto set = [&]<class T>(ToolKind kind, std::type_identity<T>) {
        // The stored factory captures backend and state by value because it outlives this call.
        // The outer lambda may capture by reference, as it is used only inside this function.
        factories.set(kind, [backend, state](const ToolBuildContext&) { return std::make_unique<T>(backend, state); });
    };
    set(ToolKind::SpotifyPlayback, std::type_identity<SpotifyPlaybackTool>{});
    set(ToolKind::SpotifyDevices, std::type_identity<SpotifyDevicesTool>{});
    set(ToolKind::SpotifyQueue, std::type_identity<SpotifyQueueTool>{});
    set(ToolKind::SpotifySearch, std::type_identity<SpotifySearchTool>{});
    set(ToolKind::SpotifyPlaylists, std::type_identity<SpotifyPlaylistsTool>{});
    set(ToolKind::SpotifyAlbums, std::type_identity<SpotifyAlbumsTool>{});
    set(ToolKind::SpotifyLibrary, std::type_identity<SpotifyLibraryTool>{});
}

} // namespace qorva_tools
