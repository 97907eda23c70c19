#pragma once
// The client of the Honcho user-modelling service: a user's profile (flat text preferences), the
// inferences the service holds about a user ("representations"), and storing one preference.
//
//     auto client = quorvel_honcho::live_client_from_env();     // HONCHO_API_KEY, HONCHO_BASE_URL
//     if (!client) …;                                           // MissingApiKey
//     auto profile = (*client)->get_profile("default");         // GET {base}/v1/users/default
//     (void)(*client)->learn_preference("default", "k", "v");   // POST …/preferences {"key","value"}
//
// Live requests carry "Authorization: Bearer <key>" and go through the egress client, each
// bounded by `request_time_limit` (a time-out is the egress client's Timeout, reported as
// Egress). The user id is percent-encoded as one path segment. The mock answers from maps in the
// process and never fails.

#include <qorva_user_model/backend.hpp>

#include <qorva_base/env.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_egress {
class EgressClient;
}

namespace quorvel_honcho {

/// The public Honcho API.
inline constexpr std::string_view default_base_url = "https://api.honcho.dev";
inline constexpr std::chrono::seconds request_time_limit{10};

class HonchoError {
public:
    enum class Kind : std::uint8_t { Api, Transport, Egress, MissingApiKey };

    /// "status {code} {reason}" ("<unknown status code>" for a code without a phrase).
    [[nodiscard]] static HonchoError api_status(int status);
    [[nodiscard]] static HonchoError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    [[nodiscard]] static HonchoError egress(std::string text) { return {Kind::Egress, std::move(text)}; }
    [[nodiscard]] static HonchoError missing_api_key() { return {Kind::MissingApiKey, {}}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried text without the prefix.
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "honcho api: …", "honcho transport: …", "honcho egress: …",
    /// "missing HONCHO_API_KEY for live mode".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const HonchoError&, const HonchoError&) = default;

private:
    HonchoError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

struct UserProfile {
    std::string user_id;
    std::map<std::string, std::string> preferences;
    friend bool operator==(const UserProfile&, const UserProfile&) = default;
    static const qorva_json::Record<UserProfile>& record();
};

/// The answer bodies, read by the service's rules: a profile needs `user_id`; an inference all
/// five fields; extra keys are ignored; the array forms are accepted.
[[nodiscard]] std::expected<UserProfile, HonchoError> parse_profile(std::string_view body);
[[nodiscard]] std::expected<std::vector<qorva_user_model::DialecticInference>, HonchoError>
parse_representations(std::string_view body);

class HonchoClient {
public:
    struct Live {
        std::string base_url; ///< used unchanged
        std::string api_key;
        std::shared_ptr<const qorva_egress::EgressClient> egress;
        std::chrono::milliseconds time_limit = request_time_limit;
    };
    struct MockStore {
        mutable std::mutex profiles_lock;
        std::map<std::string, UserProfile> profiles;
        mutable std::mutex inferences_lock;
        std::map<std::string, std::vector<qorva_user_model::DialecticInference>> inferences;
    };

    [[nodiscard]] static std::shared_ptr<const HonchoClient> live(Live config);
    [[nodiscard]] static std::shared_ptr<const HonchoClient> mock();

    [[nodiscard]] std::expected<UserProfile, HonchoError> get_profile(std::string_view user_id) const;
    /// A 404 answer is an empty list.
    [[nodiscard]] std::expected<std::vector<qorva_user_model::DialecticInference>, HonchoError>
    representations(std::string_view user_id) const;
    [[nodiscard]] std::expected<void, HonchoError> learn_preference(std::string_view user_id, std::string_view key,
                                                                    std::string_view value) const;

    [[nodiscard]] bool is_mock() const { return m_mock != nullptr; }
    /// The mock's store (null for a live client), for tests and callers that fill it.
    [[nodiscard]] MockStore* mock_store() const { return m_mock.get(); }

private:
    std::optional<Live> m_live;
    std::shared_ptr<MockStore> m_mock;
};

using SharedHonchoClient = std::shared_ptr<const HonchoClient>;

/// A live client: the key from `api_key_env` (HONCHO_API_KEY when absent; unset or not UTF-8:
/// MissingApiKey), the base URL given, else HONCHO_BASE_URL (an empty value is used), else the
/// default. Sends nothing.
[[nodiscard]] std::expected<SharedHonchoClient, HonchoError>
new_live_client(std::optional<std::string> base_url, std::optional<std::string> api_key_env,
                const qorva_base::Environment& env = qorva_base::process_environment());
[[nodiscard]] std::expected<SharedHonchoClient, HonchoError>
live_client_from_env(const qorva_base::Environment& env = qorva_base::process_environment());

/// `segment` with every byte but ASCII letters, digits and "-._~" percent-encoded.
[[nodiscard]] std::string encode_path_segment(std::string_view segment);

} // namespace quorvel_honcho
