#include <charconv>
#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_json/writer.hpp>

namespace qorva_channels {

std::expected<std::string, std::string>
lookup_secret(const std::shared_ptr<const qorva_config::CredentialsStore>& store,
              std::string_view handle) {
    const std::string missing = "no value for credential handle " + std::string(handle);
    if (!store) return std::unexpected(missing);
    auto secret = store->get(std::string(handle));
    if (!secret) return std::unexpected(secret.error().display());
    if (!*secret) return std::unexpected(missing);
    return std::move(**secret);
}

std::expected<std::pair<std::string, std::string>, std::string>
lookup_secret_pair(const std::shared_ptr<const qorva_config::CredentialsStore>& store,
                   std::string_view first, std::string_view second) {
    auto one = lookup_secret(store, first);
    if (!one) return std::unexpected(std::move(one.error()));
    auto two = lookup_secret(store, second);
    if (!two) return std::unexpected(std::move(two.error()));
    return std::pair{std::move(*one), std::move(*two)};
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    std::string digits;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') digits.push_back('-');
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    digits += text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void SendOnlyLifecycle::started_now() {
    m_state = ChannelStatus::Started;
    m_inbound->push(ChannelEvent::status(ChannelStatus::Started));
}

bool SendOnlyLifecycle::stop() {
    if (m_state == ChannelStatus::Stopped) return false;
    m_state = ChannelStatus::Stopped;
    m_inbound->push(ChannelEvent::status(ChannelStatus::Stopped));
    return true;
}

std::expected<std::vector<ChannelEvent>, ChannelError> SendOnlyLifecycle::poll(bool strict) {
    auto events = m_inbound->drain();
    if (strict && events.empty() && m_state != ChannelStatus::Started)
        return std::unexpected(ChannelError::not_started());
    return events;
}

TwoSecretChannel::TwoSecretChannel(
    std::string name, std::shared_ptr<const qorva_config::CredentialsStore> credentials,
    std::string first_handle, std::string second_handle)
    : m_name(std::move(name)), m_credentials(std::move(credentials)),
      m_first_handle(std::move(first_handle)), m_second_handle(std::move(second_handle)) {}

std::expected<void, ChannelError> TwoSecretChannel::start(const qorva_runtime::CancelToken&) {
    if (m_life.started()) return {};
    m_life.starting();
    auto secrets = lookup_secret_pair(m_credentials, m_first_handle, m_second_handle);
    if (!secrets) return std::unexpected(ChannelError::auth_failed(secrets.error()));
    m_first = std::move(secrets->first);
    m_second = std::move(secrets->second);
    m_life.started_now();
    return {};
}

std::expected<void, ChannelError> TwoSecretChannel::stop() {
    if (!m_life.stop()) return {};
    m_first.reset();
    m_second.reset();
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> TwoSecretChannel::poll_events() {
    return m_life.poll(true);
}

std::string status_words(int status) {
    const auto reason = qorva_egress::canonical_reason(status);
    return std::to_string(status) + " " +
           (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

std::string json_string(std::string_view text) {
    return qorva_json::to_compact(qorva_json::Value(qorva_base::to_utf8_lossy(text)));
}

} // namespace qorva_channels
