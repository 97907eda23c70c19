#include <charconv>
#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channels/adapter/support.hpp>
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

std::string json_string(std::string_view text) {
    return qorva_json::to_compact(qorva_json::Value(qorva_base::to_utf8_lossy(text)));
}

} // namespace qorva_channels
