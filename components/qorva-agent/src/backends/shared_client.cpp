/*
 * Builds the HTTP client that the tool backends use and holds small text helpers for their URLs
 * and messages. The 300-second total limit is a default, which backends replace per request with
 * their own.
 */
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_base/log.hpp>

#include <cstdio>
#include <fmt/format.h>
#include <cstdlib>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::backends {

qorva_egress::EgressClient shared_http_client(const BackendNetwork& network) {
    auto builder = qorva_egress::EgressClient::builder();
    builder.connect_timeout(std::chrono::seconds(30))
        .read_timeout(std::chrono::seconds(300))
        .total_timeout(std::chrono::seconds(300))
        .redirect(qorva_egress::guarded_redirect_policy(network.guard))
        .guard_addresses(network.guard);
    if (network.policy) builder.policy(network.policy);
    // A client that cannot be built ends the process, so callers get a client by value and have no
    // error to handle.
    auto client = builder.build();
    if (!client) {
        qorva_base::write_standard_error(
            "fatal: the tool backends' HTTP client could not be built; its TLS backend must initialise at "
            "start-up: " +
            client.error().display() + "\n");
        std::abort();
    }
    return *std::move(client);
}

// Trailing slashes of the origin are dropped, so the path must bring its own leading slash.
std::string endpoint_url(std::string_view origin, std::string_view path) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin) + std::string(path);
}

// Keeps fractions: 1500 ms reads as "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

std::string first_chars(std::string_view text, std::size_t count) {
    return std::string(qorva_base::truncate_to_code_points(text, count));
}

} // namespace qorva_agent::backends
