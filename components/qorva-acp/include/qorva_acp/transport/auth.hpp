#pragma once
// The server's API-key check, built once at start-up and shared by both surfaces.
//
//     qorva_acp::ApiKeyAuth auth(key);
//     auto ok = auth.authenticate({{"x-api-key", presented}});   // names lower-case, in order

#include <qorva_acp/server/error.hpp>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qorva_acp {

class ApiKeyAuth {
public:
    explicit ApiKeyAuth(std::string expected) : m_expected(std::move(expected)) {}

    /// The first header that presents a key decides: "x-api-key" (its whole value), or
    /// "authorization" starting with exactly "ApiKey " or "apikey " (the rest). Fails with
    /// "missing X-API-Key header" or "api key mismatch" (kind Authentication). Equal-length keys
    /// are compared in time that does not depend on where they differ.
    [[nodiscard]] std::expected<void, AcpError>
    authenticate(const std::vector<std::pair<std::string, std::string>>& headers) const;

private:
    std::string m_expected;
};

} // namespace qorva_acp
