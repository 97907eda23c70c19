#pragma once
// The REST surface under `/v1`, and the whole application: `/sessions`, `/v1`, and the two
// documentation routes, which alone need no API key.
//
//     auto check = qorva_acp::make_head_check(auth, {.guard = guard});
//     auto app = qorva_acp::make_app(server, auth, {.guard = guard});
//     qorva_server::http::serve(listener, app, limits, check);

#include <qorva_acp/transport/http.hpp>

#include <qorva_server/guard.hpp>
#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>

#include <memory>
#include <optional>

namespace qorva_acp {

/// The eight `/v1` routes over `server`, behind the API-key layer (which also guards its 404).
[[nodiscard]] qorva_server::http::Router rest_router(std::shared_ptr<AcpServer> server,
                                                    std::shared_ptr<const ApiKeyAuth> auth,
                                                    TransportOptions options = {});

struct AppOptions {
    TransportOptions transport;
    /// On a loopback bind: a request whose Host or Origin this guard refuses gets 403 before
    /// anything else is looked at.
    std::optional<qorva_server::HostGuard> guard;
};

/// Every route of the server; a path outside them passes the API-key check, then gets 404.
[[nodiscard]] qorva_server::http::Handler make_app(std::shared_ptr<AcpServer> server,
                                                  std::shared_ptr<const ApiKeyAuth> auth,
                                                  AppOptions options = {});

/// The refusals `make_app` gives from a request's head alone, for the server to send before it
/// waits for the body: the guard's 403, then the API key's 401 on every path but the two
/// documentation routes.
[[nodiscard]] qorva_server::http::HeadCheck make_head_check(std::shared_ptr<const ApiKeyAuth> auth,
                                                           const AppOptions& options = {});

} // namespace qorva_acp
