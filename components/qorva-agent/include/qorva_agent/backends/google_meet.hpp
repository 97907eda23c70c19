#pragma once
// The meeting bridge client behind the `meet_*` tools: every operation is one request under the
// Meet REST API's `/v2` with the Google access token of the `/auth google-meet` sign-in, which is
// refreshed from 60 seconds before its expiry on. One refresh runs at a time: calls that find the
// token due while a refresh runs wait for it and share its outcome, and only the refreshing call
// writes the token file.
//
//     auto config = google_meet_client_config("client-id", "secret", {});
//     auto store = qorva_agent::oauth::OAuthTokenStore::open_default();
//     auto backend = std::make_shared<GoogleMeetBackend>(config, *store, GoogleMeetOptions{});
//     auto status = backend->meeting_status(std::nullopt, cancel);
//
// The bridge keeps the current meeting, addressed as "-"; neither the node nor the meeting id is
// sent. No log line or error text carries a token.

#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/oauth/flow.hpp>
#include <qorva_agent/oauth/token_store.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/meet/meet_tools.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::backends {

/// The origins of Google's sign-in, token and Meet API services; tests point them at loopback.
struct GoogleMeetEndpoints {
    /// /o/oauth2/v2/auth below it.
    std::string accounts = "https://accounts.google.com";
    /// /token below it.
    std::string oauth_token = "https://oauth2.googleapis.com";
    /// /v2 below it.
    std::string meet_api = "https://meet.googleapis.com";
};

/// The name of the Google Meet token file in the store.
inline constexpr std::string_view google_meet_token_name = "google_meet";

/// The two Meet scopes, in order.
[[nodiscard]] std::vector<std::string> google_meet_scopes();

/// The Google Meet client settings: the endpoints, the two scopes, 300 s for the browser.
[[nodiscard]] oauth::OAuthClientConfig google_meet_client_config(std::string client_id,
                                                                 std::optional<std::string> client_secret,
                                                                 const GoogleMeetEndpoints& endpoints);

/// One caption element of a transcript answer: an object with a string "text" (else skipped),
/// "speaker" when a string, "tSeconds" when a number.
[[nodiscard]] std::vector<qorva_tools::CaptionLine> parse_transcript_segments(const nlohmann::json& lines);

struct GoogleMeetOptions {
    BackendNetwork network;
    GoogleMeetEndpoints endpoints;
    /// Each stage of a request (answer head, then body) gets this long.
    std::chrono::milliseconds stage_timeout{20000};
    /// The wall clock that decides when a token is due; null: the system clock.
    std::shared_ptr<const qorva_base::Clock> clock;
};

class GoogleMeetBackend final : public qorva_tools::MeetBackend {
public:
    GoogleMeetBackend(std::shared_ptr<const oauth::OAuthClientConfig> config, oauth::OAuthTokenStore store,
                      GoogleMeetOptions options);

    [[nodiscard]] std::expected<qorva_tools::MeetJoinOutcome, qorva_tools::MeetError>
    join_meeting(const qorva_tools::MeetJoinRequest& request,
                 const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<qorva_tools::MeetStatus, qorva_tools::MeetError>
    meeting_status(const std::optional<std::string>& node, const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<qorva_tools::MeetTranscript, qorva_tools::MeetError>
    meeting_transcript(const std::optional<std::string>& node, std::optional<std::uint32_t> last,
                       const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<qorva_tools::MeetLeaveOutcome, qorva_tools::MeetError>
    leave_meeting(const std::optional<std::string>& node, const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<std::uint32_t, qorva_tools::MeetError>
    say_in_meeting(std::string_view text, const std::optional<std::string>& node,
                   const qorva_runtime::CancelToken& cancel) const override;

    /// The access token to send, refreshed first when due.
    [[nodiscard]] std::expected<std::string, qorva_tools::MeetError>
    access_token(const qorva_runtime::CancelToken& cancel) const;

    struct RefreshHandle;

private:
    [[nodiscard]] std::expected<nlohmann::json, qorva_tools::MeetError>
    call(std::string_view op, std::string_view method, std::string_view path, const nlohmann::json* body,
         const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] std::expected<oauth::OAuthTokens, std::string>
    refresh(const std::string& refresh_token, const qorva_runtime::CancelToken& cancel) const;
    [[nodiscard]] std::uint64_t now() const;

    std::shared_ptr<const oauth::OAuthClientConfig> m_config;
    oauth::OAuthTokenStore m_store;
    GoogleMeetOptions m_options;
    std::string m_base_url;
    qorva_egress::EgressClient m_client;
    mutable std::mutex m_cache_mutex;
    mutable std::optional<oauth::OAuthTokens> m_cache;
    mutable std::mutex m_gate_mutex;
    mutable std::shared_ptr<RefreshHandle> m_refresh;
};

/// The meeting backend of the environment: with `GOOGLE_CLIENT_ID` set (not blank) and the
/// default token store open, a backend; else nothing (the tools stay hidden).
[[nodiscard]] std::shared_ptr<const qorva_tools::MeetBackend>
wire_google_meet_backend(const qorva_base::Environment& env, GoogleMeetOptions options);

/// The factories of the five `meet_*` tools, all over one backend built at the first request.
void set_google_meet_tool_factories(qorva_tools::ToolFactories& factories, GoogleMeetOptions options);

} // namespace qorva_agent::backends
