/*
 * Runs Google Meet actions over HTTP: joining, status, transcript, leaving and speaking. The
 * meeting methods go through one shared call, which first obtains an access token, sends the
 * request and sorts the answer into JSON or an error; the methods then pick the fields they need
 * and fall back to defaults. Tokens are cached in memory and on disk and renewed shortly before
 * they expire, with threads that need a renewal at the same time sharing one request. The tool
 * factories build a single backend on first use and hand it to the five meeting tools.
 */
#include <qorva_agent/backends/google_meet.hpp>

#include <qorva_egress/url.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fmt/format.h>

namespace qorva_agent::backends {

namespace {

using nlohmann::json;
using qorva_tools::MeetError;

constexpr std::string_view log_target = "qorva_agent::tool_backends::google_meet";
/// A bridge answer is small JSON; far larger bodies are refused rather than buffered.
constexpr std::size_t max_answer_bytes = 16u << 20;

constexpr std::string_view no_tokens_text =
    "no stored Google Meet OAuth tokens — run `/auth google-meet` first (or seed "
    "~/.quorvel/oauth/google_meet.json manually).";
constexpr std::string_view no_refresh_token_text =
    "stored tokens have no refresh_token — re-run `/auth google-meet`.";

// An absent key, a null, a value of another type and a parent that is not an object all give
// nullopt, so callers need no checks of their own.
std::optional<std::string> string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Only a JSON true counts; 1 and "true" read as false.
bool bool_member(const json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Whatever is not a whole number from 0 up reads as 0, so -3 and 4.5 both give 0. The second
// branch is for non-negative values that the JSON library holds as signed integers.
std::uint64_t count_member(const json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return 0;
}

bool is_timeout(const qorva_egress::EgressError& error) {
    return error.kind() == qorva_egress::EgressError::Kind::Timeout;
}

} // namespace

// One token renewal in progress, shared by the thread that runs it and those waiting for it. The
// mutex guards done and outcome; done turns true once, and outcome has a meaning only from then
// on. Threads hold it through a shared_ptr, so it outlives the reset of m_refresh.
struct GoogleMeetBackend::RefreshHandle {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::expected<oauth::OAuthTokens, std::string> outcome = std::unexpected(std::string());
};

std::vector<std::string> google_meet_scopes() {
    return {"https://www.googleapis.com/auth/meetings.space.created",
            "https://www.googleapis.com/auth/meetings.space.readonly"};
}

// The secret stays unset when there is none, and the renewal request then leaves that field out.
oauth::OAuthClientConfig google_meet_client_config(std::string client_id, std::optional<std::string> client_secret,
                                                   const GoogleMeetEndpoints& endpoints) {
    oauth::OAuthClientConfig config;
    config.client_id = std::move(client_id);
    config.auth_url = endpoint_url(endpoints.accounts, "/o/oauth2/v2/auth");
    config.token_url = endpoint_url(endpoints.oauth_token, "/token");
    config.scopes = google_meet_scopes();
    config.client_secret = std::move(client_secret);
    return config;
}

// Tolerant by element: one without a text string is skipped, and the rest are kept in order. A
// list of {"text":"hi"}, {"speaker":"A"} and 7 gives one line, with an empty speaker. Input that
// is not an array gives an empty list.
std::vector<qorva_tools::CaptionLine> parse_transcript_segments(const json& lines) {
    std::vector<qorva_tools::CaptionLine> out;
    if (!lines.is_array()) return out;
    for (const auto& element : lines) {
        auto text = string_member(element, "text");
        if (!text) continue;
        qorva_tools::CaptionLine line;
        line.text = std::move(*text);
        line.speaker = string_member(element, "speaker").value_or(std::string());
        // Calling find is fine here because string_member has already returned nullopt for
        // elements that are not objects.
        if (auto t = element.find("tSeconds"); t != element.end() && t->is_number()) {
            line.t_seconds = t->get<double>();
        }
        out.push_back(std::move(line));
    }
    return out;
}

// The options parameter has been moved from by the time the last two members are set, so they read
// m_options. That works only while the class declares m_options ahead of them, since members are
// initialised in order of declaration.
GoogleMeetBackend::GoogleMeetBackend(std::shared_ptr<const oauth::OAuthClientConfig> config,
                                     oauth::OAuthTokenStore store, GoogleMeetOptions options)
    : m_config(std::move(config)),
      m_store(std::move(store)),
      m_options(std::move(options)),
      m_base_url(endpoint_url(m_options.endpoints.meet_api, "/v2")),
      m_client(shared_http_client(m_options.network)) {}

// A clock in the options takes the place of the system clock, which lets expiry be driven without
// waiting.
std::uint64_t GoogleMeetBackend::now() const {
    return oauth::unix_seconds(m_options.clock ? *m_options.clock : qorva_base::system_clock());
}

// Makes a single token request and returns the result; it touches neither the cache nor the store,
// which is left to access_token. The errors are bare texts to which the caller adds its own
// prefix.
std::expected<oauth::OAuthTokens, std::string>
GoogleMeetBackend::refresh(const std::string& refresh_token, const qorva_runtime::CancelToken& cancel) const {
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "refresh_token"},
                                                            {"refresh_token", refresh_token},
                                                            {"client_id", m_config->client_id}};
    if (m_config->client_secret) fields.emplace_back("client_secret", *m_config->client_secret);
    auto stream = m_client.request("POST", m_config->token_url)
                      .header("Content-Type", "application/x-www-form-urlencoded")
                      .body(qorva_egress::form_urlencode(fields))
                      .connect_timeout(m_options.stage_timeout)
                      .read_timeout(m_options.stage_timeout)
                      .send_streaming(cancel);
    if (!stream) return std::unexpected(is_timeout(stream.error()) ? "refresh timed out" : stream.error().display());
    // The body is read before the status is judged, because the server's explanation goes into the
    // error text.
    auto body = stream->read_to_end(max_answer_bytes, cancel);
    if (!body) return std::unexpected(is_timeout(body.error()) ? "refresh body timed out" : body.error().display());
    if (!stream->is_success()) {
        return std::unexpected(fmt::format("HTTP {} — {}", stream->status(), qorva_base::to_utf8_lossy(*body)));
    }
    auto parsed = qorva_json::parse(*body);
    if (!parsed) return std::unexpected("malformed token JSON: " + parsed.error().display());
    return oauth::tokens_from_answer(*parsed, now());
}

// Serves the cached token while it is good for more than a minute, and otherwise runs a renewal or
// joins one already under way. The cache and gate mutexes are taken one after the other, never
// nested, and neither is held during the token request.
std::expected<std::string, MeetError> GoogleMeetBackend::access_token(const qorva_runtime::CancelToken& cancel) const {
    std::optional<oauth::OAuthTokens> tokens;
    {
        std::lock_guard lock(m_cache_mutex);
        if (!m_cache) {
            // Read again on every call until a file exists, so a sign-in made meanwhile counts.
            auto loaded = m_store.load(google_meet_token_name);
            if (!loaded) return std::unexpected(MeetError::other("oauth storage load failed: " + loaded.error().display()));
            m_cache = std::move(*loaded);
        }
        // Works on a copy from here on, so the cache lock can be let go before any network use.
        tokens = m_cache;
    }
    if (!tokens) return std::unexpected(MeetError::not_configured(std::string(no_tokens_text)));
    const std::uint64_t current = now();
    // A token expiring at 1000 is served up to 939 and renewed from 940 on. One without an expiry
    // is served for good. The test against 60 keeps the unsigned subtraction from wrapping round;
    // such a small expiry counts as already past.
    if (!tokens->expires_at_unix_secs ||
        current < (*tokens->expires_at_unix_secs >= 60 ? *tokens->expires_at_unix_secs - 60 : 0)) {
        return tokens->access_token;
    }
    if (!tokens->refresh_token) return std::unexpected(MeetError::not_configured(std::string(no_refresh_token_text)));

    std::shared_ptr<RefreshHandle> handle;
    bool refreshing = false;
    {
        // The first thread through the gate creates the handle and becomes the one that renews;
        // later ones find m_refresh set and just take the handle.
        std::lock_guard gate(m_gate_mutex);
        if (m_refresh) {
            handle = m_refresh;
        } else {
            handle = std::make_shared<RefreshHandle>();
            m_refresh = handle;
            refreshing = true;
        }
    }
    std::expected<oauth::OAuthTokens, std::string> outcome = std::unexpected(std::string());
    if (refreshing) {
        outcome = refresh(*tokens->refresh_token, cancel);
        // The token endpoint may leave the refresh token out of its answer. Without carrying the
        // old one over, the next expiry would end in the "no refresh_token" error.
        if (outcome && !outcome->refresh_token) outcome->refresh_token = tokens->refresh_token;
        if (outcome) {
            // A failed save is logged and no more: the new tokens still serve this process, but
            // another process reading the store will not see them.
            if (auto saved = m_store.save(google_meet_token_name, *outcome); !saved) {
                QLOG_WARN(log_target, "failed to persist refreshed Google Meet tokens",
                          {{"error", saved.error().display()}});
            }
        }
        {
            // Outcome and flag are set under one lock, so a waiter that sees done also sees the
            // finished result. The outcome is copied because this thread goes on to use its own.
            std::lock_guard lock(handle->mutex);
            handle->outcome = outcome;
            handle->done = true;
        }
        handle->done_changed.notify_all();
        std::lock_guard gate(m_gate_mutex);
        // Cleared only after the result has been published. A thread that picks up the handle in
        // between finds done already true and does not wait, and the next renewal starts with a
        // new handle.
        m_refresh.reset();
    } else {
        std::unique_lock lock(handle->mutex);
        // The predicate covers false wake-ups as well as a result that was ready before the wait
        // began.
        handle->done_changed.wait(lock, [&] { return handle->done; });
        outcome = handle->outcome;
    }
    // Both kinds of thread meet here. A failure reaches the waiters with the same text and leaves
    // the cache as it was.
    if (!outcome) return std::unexpected(MeetError::other("oauth refresh failed: " + outcome.error()));
    {
        std::lock_guard lock(m_cache_mutex);
        m_cache = *outcome;
    }
    return outcome->access_token;
}

// The op name labels error messages and picks the special case for speaking; path must begin with
// "/", and a null body sends none. Missing sign-in and answers of 401 or 403 give a not_configured
// error, other failures give other. Nothing is retried here.
std::expected<json, MeetError> GoogleMeetBackend::call(std::string_view op, std::string_view method,
                                                       std::string_view path, const json* body,
                                                       const qorva_runtime::CancelToken& cancel) const {
    auto token = access_token(cancel);
    if (!token) return std::unexpected(token.error());
    auto request = m_client.request(std::string(method), m_base_url + std::string(path));
    request.bearer_auth(*token)
        .header("Accept", "application/json")
        .connect_timeout(m_options.stage_timeout)
        .read_timeout(m_options.stage_timeout);
    if (body != nullptr) request.json(*body);
    auto stream = request.send_streaming(cancel);
    if (!stream) {
        if (is_timeout(stream.error())) return std::unexpected(MeetError::other("meet request timed out at " + std::string(path)));
        return std::unexpected(MeetError::other("meet request transport error: " + stream.error().display()));
    }
    const int status = stream->status();
    const bool say = op == "say_in_meeting";
    // For speaking, 404 is taken as a missing capability just like 501. This has to stand before
    // the general 501 case, which has a different text. Both return without reading the body.
    if (say && (status == 404 || status == 501)) {
        return std::unexpected(MeetError::other(fmt::format(
            "MeetApiCapabilityError {{ method: \"say_in_meeting\", reason: \"Requires Meet API v2+ TTS "
            "capability — see Google Meet REST docs for current status. HTTP {} from /spaces/-:say.\" }}",
            status)));
    }
    if (status == 501) {
        return std::unexpected(MeetError::other(fmt::format(
            "MeetApiCapabilityError {{ method: \"{}\", reason: \"Meet API v2 returned 501 Not Implemented — "
            "requires Meet API v2+ TTS capability — see Google Meet REST docs for current status.\" }}",
            op)));
    }
    // Read before success and failure are told apart, since most of the errors below quote the
    // body.
    auto raw = stream->read_to_end(max_answer_bytes, cancel);
    if (!raw) {
        if (is_timeout(raw.error())) return std::unexpected(MeetError::other(fmt::format("{}: body read timed out", op)));
        return std::unexpected(MeetError::other(fmt::format("{}: body read failed: {}", op, raw.error().display())));
    }
    const std::string text = qorva_base::to_utf8_lossy(*raw);
    if (status >= 200 && status < 300) {
        // An empty or blank answer is a success and becomes JSON null. The member readers treat
        // null like an object with nothing in it, so the callers end up with their defaults.
        if (qorva_base::trim(text).empty()) return json(nullptr);
        auto parsed = qorva_json::parse(text);
        if (!parsed) return std::unexpected(MeetError::other(fmt::format("{}: malformed JSON: {}", op, parsed.error().display())));
        return std::move(*parsed);
    }
    if (status == 429) return std::unexpected(MeetError::other(fmt::format("{}: HTTP 429 (rate-limited) — {}", op, text)));
    if (status >= 500 && status <= 599) {
        return std::unexpected(MeetError::other(fmt::format("{}: HTTP {} (server error) — {}", op, status, text)));
    }
    // The same error kind as for missing tokens, because the remedy is the same: signing in again.
    if (status == 401 || status == 403) {
        return std::unexpected(MeetError::not_configured(fmt::format(
            "{}: HTTP {} — token may be invalid or revoked; re-run /auth google-meet", op, status)));
    }
    return std::unexpected(MeetError::other(fmt::format("{}: HTTP {} — {}", op, status, text)));
}

std::expected<qorva_tools::MeetJoinOutcome, MeetError>
GoogleMeetBackend::join_meeting(const qorva_tools::MeetJoinRequest& request,
                                const qorva_runtime::CancelToken& cancel) const {
    // Keys in byte order: displayName, meetingCode, mode.
    const json body = {{"displayName", request.guest_name},
                       {"meetingCode", request.meeting_code},
                       {"mode", request.realtime ? "REALTIME" : "TRANSCRIBE"}};
    auto answer = call("join_meeting", "POST", "/spaces:join", &body, cancel);
    if (!answer) return std::unexpected(answer.error());
    qorva_tools::MeetJoinOutcome outcome;
    // If the answer names no meeting code, the requested one is reported.
    outcome.meeting_id = string_member(*answer, "meetingCode").value_or(request.meeting_code);
    return outcome;
}

// The meeting id is accepted but not used: the path has "-" in its place. The same goes for the
// transcript, leave and say methods.
std::expected<qorva_tools::MeetStatus, MeetError>
GoogleMeetBackend::meeting_status(const std::optional<std::string>&, const qorva_runtime::CancelToken& cancel) const {
    auto answer = call("meeting_status", "GET", "/spaces/-/status", nullptr, cancel);
    if (!answer) return std::unexpected(answer.error());
    qorva_tools::MeetStatus status;
    status.alive = bool_member(*answer, "alive");
    status.in_meeting = bool_member(*answer, "inMeeting");
    status.transcript_lines = count_member(*answer, "transcriptLines");
    if (answer->is_object()) {
        // The time stays unset when the field is absent, null or not a number, so it cannot be
        // mistaken for a caption at time 0.
        if (auto at = answer->find("lastCaptionAt"); at != answer->end() && at->is_number()) {
            status.last_caption_at = at->get<double>();
        }
    }
    status.message = string_member(*answer, "message");
    return status;
}

// Without last the query parameter is left out altogether. The total is the count given by the
// server, not the number of lines returned, so the two may differ when last is set.
std::expected<qorva_tools::MeetTranscript, MeetError>
GoogleMeetBackend::meeting_transcript(const std::optional<std::string>&, std::optional<std::uint32_t> last,
                                      const qorva_runtime::CancelToken& cancel) const {
    const std::string path = last ? fmt::format("/spaces/-/transcripts?last={}", *last) : "/spaces/-/transcripts";
    auto answer = call("meeting_transcript", "GET", path, nullptr, cancel);
    if (!answer) return std::unexpected(answer.error());
    qorva_tools::MeetTranscript transcript;
    if (answer->is_object()) {
        if (auto lines = answer->find("lines"); lines != answer->end()) transcript.lines = parse_transcript_segments(*lines);
    }
    transcript.total_lines = count_member(*answer, "totalLines");
    return transcript;
}

std::expected<qorva_tools::MeetLeaveOutcome, MeetError>
GoogleMeetBackend::leave_meeting(const std::optional<std::string>&, const qorva_runtime::CancelToken& cancel) const {
    auto answer = call("leave_meeting", "POST", "/spaces/-:leave", nullptr, cancel);
    if (!answer) return std::unexpected(answer.error());
    qorva_tools::MeetLeaveOutcome outcome;
    outcome.meeting_id = string_member(*answer, "meetingCode").value_or(std::string());
    // A fixed reason is filled in when the answer gives none, while a missing meeting code becomes
    // an empty id.
    outcome.reason = string_member(*answer, "reason").value_or("agent called meet_leave");
    return outcome;
}

// Returns 1 for an accepted request, however long the text is; the answer's content is not looked
// at.
std::expected<std::uint32_t, MeetError> GoogleMeetBackend::say_in_meeting(std::string_view text,
                                                                          const std::optional<std::string>&,
                                                                          const qorva_runtime::CancelToken& cancel) const {
    const json body = {{"text", text}};
    auto answer = call("say_in_meeting", "POST", "/spaces/-:say", &body, cancel);
    if (!answer) return std::unexpected(answer.error());
    return 1u;
}

// Returns null without a client id or when the token store cannot be opened. Stored tokens are not
// required at this point: access_token looks for them on each call until it finds some, so signing
// in later works without building a new backend.
std::shared_ptr<const qorva_tools::MeetBackend> wire_google_meet_backend(const qorva_base::Environment& env,
                                                                         GoogleMeetOptions options) {
    auto client_id = qorva_base::env_non_blank(env, "GOOGLE_CLIENT_ID");
    if (!client_id) return nullptr;
    auto store = oauth::OAuthTokenStore::open_default(env);
    if (!store) {
        QLOG_WARN(log_target, "Google Meet token store could not be opened; meeting tools hidden",
                  {{"error", store.error().display()}});
        return nullptr;
    }
    // Reads options.endpoints, so it must come before the return statement, which moves options
    // away.
    auto config = std::make_shared<const oauth::OAuthClientConfig>(google_meet_client_config(
        std::move(*client_id), qorva_base::env_non_blank(env, "GOOGLE_CLIENT_SECRET"), options.endpoints));
    return std::make_shared<GoogleMeetBackend>(std::move(config), std::move(*store), std::move(options));
}

void set_google_meet_tool_factories(qorva_tools::ToolFactories& factories, GoogleMeetOptions options) {
    // The five tools share one backend, built when the first of them is offered.
    struct Shared {
        GoogleMeetOptions options;
        std::once_flag once;
        std::shared_ptr<const qorva_tools::MeetBackend> backend;
    };
    // The factories registered below each hold this pointer, so the state lives as long as one of
    // them does. A std::once_flag can be neither copied nor moved, which is why the object is made
    // first and the options are assigned afterwards.
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    using qorva_tools::ToolKind;
    // The empty type_identity argument does nothing but carry the tool type, so that T can be
    // deduced at the calls below.
    auto factory = [shared]<class T>(std::type_identity<T>) {
        return [shared](const qorva_tools::ToolBuildContext& context) -> std::unique_ptr<qorva_tools::Tool> {
            // The first tool built settles the matter for all five, using the environment of its
            // own context. A null backend is remembered as well, so variables set later have no
            // effect on these factories; std::call_once runs again only if the earlier attempt
            // threw.
            std::call_once(shared->once, [&] {
                const auto& env = context.environment.variables != nullptr ? *context.environment.variables
                                                                           : qorva_base::process_environment();
                shared->backend = wire_google_meet_backend(env, shared->options);
            });
            // A null tool is the answer for all five kinds when no backend could be wired.
            if (!shared->backend) return nullptr;
            return std::make_unique<T>(shared->backend, qorva_tools::BackendState::Configured);
        };
    };
    factories.set(ToolKind::MeetJoin, factory(std::type_identity<qorva_tools::MeetJoinTool>{}));
    factories.set(ToolKind::MeetStatus, factory(std::type_identity<qorva_tools::MeetStatusTool>{}));
    factories.set(ToolKind::MeetTranscript, factory(std::type_identity<qorva_tools::MeetTranscriptTool>{}));
    factories.set(ToolKind::MeetLeave, factory(std::type_identity<qorva_tools::MeetLeaveTool>{}));
    factories.set(ToolKind::MeetSay, factory(std::type_identity<qorva_tools::MeetSayTool>{}));
}

} // namespace qorva_agent::backends
