#pragma once
// What every HTTP tool backend shares: the settings of its HTTP client and the query encoder of
// the search backends. A backend key counts as set when `qorva_base::env_non_blank` finds it.
//
//     if (auto key = qorva_base::env_non_blank(env, "TAVILY_API_KEY")) ...
//     auto client = qorva_agent::backends::shared_http_client();   // a new client per backend
//
// The client dials only vetted public addresses (each hop resolved once, pinned, and the
// connected address checked) and follows at most ten redirects to public targets. Tests hand a
// `BackendNetwork` that answers names without DNS and permits loopback.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_egress/address_guard.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>

namespace qorva_egress {
class EgressPolicy;
}

namespace qorva_agent::backends {

/// The network the backends' clients reach.
struct BackendNetwork {
    /// Name resolution and the addresses a connection may dial; public addresses only by default.
    qorva_egress::AddressGuard guard;
    /// The egress policy; null: the default policy (the process-wide guard once installed).
    std::shared_ptr<qorva_egress::EgressPolicy> policy;
};

/// A new client with the backends' settings: connect 30 s, read 300 s, whole request 300 s,
/// guarded name resolution and redirects, no default headers. A client that cannot be built
/// (its TLS backend does not initialise) stops the program.
[[nodiscard]] qorva_egress::EgressClient shared_http_client(const BackendNetwork& network = {});

/// `origin` without its trailing "/" characters, then `path` (which starts with "/").
[[nodiscard]] std::string endpoint_url(std::string_view origin, std::string_view path);

/// A time limit in seconds for messages: "15" for whole seconds, "0.2" otherwise.
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds limit);

/// The first `count` characters of `text` (every character when it has fewer).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);

} // namespace qorva_agent::backends
