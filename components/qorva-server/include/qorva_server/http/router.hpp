#pragma once
// Routes by path pattern and method, with the answers a router owes for the rest: 404 with an
// empty body for a path it does not know, 405 with an `Allow` header for a method a path does
// not serve. A GET route answers HEAD too.
//
//     qorva_server::http::Router router;
//     router.add("GET", "/sessions/:id", [](const Request& r, const PathParams& p) { ... });
//     router.layer([](const Request& r) -> std::optional<Response> { ... 401 ... });
//     if (router.matches_path(req.path)) return router.handle(req);
//
// `:name` matches exactly one non-empty path segment; the handler gets its text percent-decoded
// (a segment that is not valid UTF-8 after decoding is answered with a plain 400). The layer, when
// set, runs before the method is matched, for every request this router answers, the 404
// included.

#include <qorva_server/http/message.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_server::http {

using PathParams = std::map<std::string, std::string, std::less<>>;
using RouteHandler = std::function<Response(const Request&, const PathParams&)>;
using Layer = std::function<std::optional<Response>(const Request&)>;

class Router {
public:
    Router& add(std::string method, std::string_view pattern, RouteHandler handler);
    Router& layer(Layer layer);

    /// True when some route's pattern matches `path`.
    [[nodiscard]] bool matches_path(std::string_view path) const;
    /// The layer, then the route of the path and method (404, 405 as above).
    [[nodiscard]] Response handle(const Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments; // ":name" for a parameter
        RouteHandler handler;
    };
    [[nodiscard]] static std::optional<PathParams> match(const Route& route, std::string_view path,
                                                         bool& bad_segment);
    std::vector<Route> m_routes;
    Layer m_layer;
};

} // namespace qorva_server::http
