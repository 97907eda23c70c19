#include <quorvel_honcho/api.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_json/record.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel_honcho {

namespace {

/// An inference as the service sends it: the same five fields, extra keys ignored.
struct WireInference {
    std::string kind;
    std::string subject;
    std::string value;
    float confidence = 0.0F;
    std::uint32_t evidence_count = 0;
    static const qorva_json::Record<WireInference>& record() {
        static const auto r = qorva_json::Record<WireInference>("DialecticInference")
                                  .required("kind", &WireInference::kind)
                                  .required("subject", &WireInference::subject)
                                  .required("value", &WireInference::value)
                                  .required("confidence", &WireInference::confidence)
                                  .required("evidence_count", &WireInference::evidence_count);
        return r;
    }
};

std::string user_url(const HonchoClient::Live& live, std::string_view user_id, std::string_view tail) {
    return live.base_url + "/v1/users/" + encode_path_segment(user_id) + std::string(tail);
}

std::expected<qorva_egress::Response, HonchoError> send(const HonchoClient::Live& live, std::string method,
                                                        std::string url, const nlohmann::json* body) {
    auto request = live.egress->request(std::move(method), std::move(url));
    request.header("Authorization", "Bearer " + live.api_key, qorva_egress::Sensitivity::Sensitive);
    request.total_timeout(live.time_limit);
    if (body != nullptr) request.json(*body);
    auto response = request.send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(HonchoError::egress(response.error().display()));
    return std::move(*response);
}

} // namespace

HonchoError HonchoError::api_status(int status) {
    const std::string_view reason = qorva_egress::canonical_reason(status);
    return {Kind::Api, fmt::format("status {} {}", status, reason.empty() ? "<unknown status code>" : reason)};
}

std::string HonchoError::display() const {
    switch (m_kind) {
    case Kind::Api: return "honcho api: " + m_text;
    case Kind::Transport: return "honcho transport: " + m_text;
    case Kind::Egress: return "honcho egress: " + m_text;
    case Kind::MissingApiKey: return "missing HONCHO_API_KEY for live mode";
    }
    return m_text;
}

const qorva_json::Record<UserProfile>& UserProfile::record() {
    static const auto r = qorva_json::Record<UserProfile>("UserProfile")
                              .required("user_id", &UserProfile::user_id)
                              .defaulted("preferences", &UserProfile::preferences);
    return r;
}

std::expected<UserProfile, HonchoError> parse_profile(std::string_view body) {
    auto profile = qorva_json::read<UserProfile>(body);
    if (!profile) return std::unexpected(HonchoError::transport(profile.error().display()));
    return std::move(*profile);
}

std::expected<std::vector<qorva_user_model::DialecticInference>, HonchoError>
parse_representations(std::string_view body) {
    auto wire = qorva_json::read<std::vector<WireInference>>(body);
    if (!wire) return std::unexpected(HonchoError::transport(wire.error().display()));
    std::vector<qorva_user_model::DialecticInference> out;
    out.reserve(wire->size());
    for (auto& w : *wire)
        out.push_back({std::move(w.kind), std::move(w.subject), std::move(w.value), w.confidence, w.evidence_count});
    return out;
}

std::shared_ptr<const HonchoClient> HonchoClient::live(Live config) {
    auto client = std::make_shared<HonchoClient>();
    client->m_live = std::move(config);
    return client;
}

std::shared_ptr<const HonchoClient> HonchoClient::mock() {
    auto client = std::make_shared<HonchoClient>();
    client->m_mock = std::make_shared<MockStore>();
    return client;
}

std::expected<UserProfile, HonchoError> HonchoClient::get_profile(std::string_view user_id) const {
    if (m_mock) {
        std::lock_guard lock(m_mock->profiles_lock);
        const auto found = m_mock->profiles.find(std::string(user_id));
        if (found == m_mock->profiles.end()) return UserProfile{std::string(user_id), {}};
        return found->second;
    }
    auto response = send(*m_live, "GET", user_url(*m_live, user_id, ""), nullptr);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->is_success()) return std::unexpected(HonchoError::api_status(response->status));
    return parse_profile(response->body);
}

std::expected<std::vector<qorva_user_model::DialecticInference>, HonchoError>
HonchoClient::representations(std::string_view user_id) const {
    if (m_mock) {
        std::lock_guard lock(m_mock->inferences_lock);
        const auto found = m_mock->inferences.find(std::string(user_id));
        if (found == m_mock->inferences.end()) return std::vector<qorva_user_model::DialecticInference>{};
        return found->second;
    }
    auto response = send(*m_live, "GET", user_url(*m_live, user_id, "/representations"), nullptr);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status == 404) return std::vector<qorva_user_model::DialecticInference>{};
    if (!response->is_success()) return std::unexpected(HonchoError::api_status(response->status));
    return parse_representations(response->body);
}

std::expected<void, HonchoError> HonchoClient::learn_preference(std::string_view user_id, std::string_view key,
                                                                std::string_view value) const {
    if (m_mock) {
        std::lock_guard lock(m_mock->profiles_lock);
        auto [entry, inserted] = m_mock->profiles.try_emplace(std::string(user_id));
        if (inserted) entry->second.user_id = std::string(user_id);
        entry->second.preferences[std::string(key)] = std::string(value);
        return {};
    }
    const nlohmann::json body = {{"key", std::string(key)}, {"value", std::string(value)}};
    auto response = send(*m_live, "POST", user_url(*m_live, user_id, "/preferences"), &body);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->is_success()) return std::unexpected(HonchoError::api_status(response->status));
    return {};
}

std::expected<SharedHonchoClient, HonchoError> new_live_client(std::optional<std::string> base_url,
                                                               std::optional<std::string> api_key_env,
                                                               const qorva_base::Environment& env) {
    const std::string key_var = api_key_env.value_or("HONCHO_API_KEY");
    auto key = env.get(key_var);
    if (!key || !qorva_base::is_valid_utf8(*key)) return std::unexpected(HonchoError::missing_api_key());
    std::string url;
    if (base_url) {
        url = std::move(*base_url);
    } else if (auto from_env = env.get("HONCHO_BASE_URL"); from_env && qorva_base::is_valid_utf8(*from_env)) {
        url = std::move(*from_env);
    } else {
        url = std::string(default_base_url);
    }
    return HonchoClient::live({std::move(url), std::move(*key),
                               std::make_shared<const qorva_egress::EgressClient>(
                                   qorva_egress::EgressClient::make_default()),
                               request_time_limit});
}

std::expected<SharedHonchoClient, HonchoError> live_client_from_env(const qorva_base::Environment& env) {
    return new_live_client(std::nullopt, std::nullopt, env);
}

std::string encode_path_segment(std::string_view segment) {
    std::string out;
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace quorvel_honcho
