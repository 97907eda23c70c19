#pragma once
// The `acp` subcommands: `serve` runs the agent protocol server until the process ends;
// `request` sends one request to a running one.
//
//     auto done = qorva_cli::acp::run_acp(args, runtime);   // error: the message after "quorvel-core acp: "

#include <qorva_cli/cli.hpp>

#include <qorva_base/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_runtime {
class Runtime;
}
namespace qorva_config {
class SecretBackend;
}

namespace qorva_cli::acp {

/// An address as `--bind` takes it: "127.0.0.1:8080" or "[::1]:8080" ("[fe80::1%2]:80"); no
/// host names. The error is the reason ("invalid socket address syntax").
struct BindAddress {
    std::string host; ///< "127.0.0.1", "::1", "fe80::1%2"
    std::uint16_t port = 0;
    bool v6 = false;
};
[[nodiscard]] std::expected<BindAddress, std::string> parse_bind(std::string_view text);

/// A new server key: the 32 bytes of two version-4 UUIDs as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string generate_api_key();

/// The server's key: the stored one, else a new one stored in the keychain (and announced on
/// standard error). A keyring that cannot store yet (its default collection still being made
/// just after the daemon started, or not there yet) is asked again, after a fresh look for a key
/// stored meanwhile, until `patience` has passed; then the error says what to do. `backend`
/// null: the Secret Service.
[[nodiscard]] std::expected<std::string, qorva_base::Error>
server_api_key(const std::shared_ptr<qorva_config::SecretBackend>& backend = nullptr,
               std::chrono::milliseconds patience = std::chrono::seconds(5));

/// Runs `acp serve` or `acp request`; `serve` returns only with its start-up failure.
[[nodiscard]] std::expected<void, qorva_base::Error> run_acp(const AcpArgs& args, qorva_runtime::Runtime& runtime);

} // namespace qorva_cli::acp
