/*
 * Decides whether a request's headers present the expected API key. The first usable header in the
 * list wins, either X-API-Key or Authorization with the ApiKey scheme, and a wrong key in it is
 * not made good by a later one.
 */
#include <qorva_acp/transport/auth.hpp>

#include <qorva_base/text.hpp>
#include <qorva_server/guard.hpp>

#include <optional>
#include <string_view>

namespace qorva_acp {

std::expected<void, AcpError>
ApiKeyAuth::authenticate(const std::vector<std::pair<std::string, std::string>>& headers) const {
    std::optional<std::string_view> presented;
    for (const auto& [name, value] : headers) {
        if (qorva_base::eq_ignore_ascii_case(name, "x-api-key")) {
            presented = value;
            break;
        }
        if (qorva_base::eq_ignore_ascii_case(name, "authorization") && value.size() >= 7) {
            const std::string_view v(value);
            // Both spellings are 7 characters long with their blank, so "ApiKey k1" leaves "k1".
            // Another scheme, or another casing such as "APIKEY ", is passed over and the scan
            // goes on.
            if (v.starts_with("ApiKey ") || v.starts_with("apikey ")) {
                presented = v.substr(7);
                break;
            }
        }
    }
    if (!presented) return std::unexpected(AcpError::authentication("missing X-API-Key header"));
    // Sizes are compared first, so constant_time_equal gets two texts of equal length.
    if (presented->size() != m_expected.size() || !qorva_server::constant_time_equal(*presented, m_expected))
        return std::unexpected(AcpError::authentication("api key mismatch"));
    return {};
}

} // namespace qorva_acp
