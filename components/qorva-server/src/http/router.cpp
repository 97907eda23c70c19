/*
 * Picks the handler for a request by comparing its path, segment by segment, with the registered
 * patterns. The optional layer runs first and may answer by itself. Routes are then tried in the
 * order they were added, and the first whose path and method both fit is called. If no path
 * matches the answer is 404; if only the method differs it is 405 with the methods gathered on the
 * way.
 */
#include <qorva_server/http/router.hpp>

#include <qorva_base/utf8.hpp>

namespace qorva_server::http {

namespace {

// Empty segments are kept, so a trailing slash matters: "/a" gives {"a"}, "/a/" gives {"a", ""}
// and "/" gives {""}. Without a leading '/' the list is empty. The views borrow from `path`.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                          : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

} // namespace

Router& Router::add(std::string method, std::string_view pattern, RouteHandler handler) {
    Route route{.method = std::move(method), .segments = {}, .handler = std::move(handler)};
    // Segments are copied into the route because the views last only as long as the caller's
    // pattern.
    for (auto segment : split_path(pattern)) route.segments.emplace_back(segment);
    m_routes.push_back(std::move(route));
    return *this;
}

// Only one layer is held; a second call replaces the first.
Router& Router::layer(Layer layer) {
    m_layer = std::move(layer);
    return *this;
}

std::optional<PathParams> Router::match(const Route& route, std::string_view path, bool& bad_segment) {
    const auto segments = split_path(path);
    if (segments.size() != route.segments.size()) return std::nullopt;
    PathParams params;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& want = route.segments[i];
        if (!want.empty() && want.front() == ':') {
            // A parameter needs at least one character, so "/users/" does not match "/users/:id".
            if (segments[i].empty()) return std::nullopt;
            // Decoding comes after splitting, so "%2F" puts a slash inside the value without
            // adding a segment.
            auto decoded = percent_decode(segments[i]);
            if (!decoded || !qorva_base::is_valid_utf8(*decoded)) {
                // The route still counts as matching, which lets handle() answer 400 instead of
                // 404. The flag means something only when parameters are returned, since a later
                // segment may yet differ.
                bad_segment = true;
                decoded = std::string();
            }
            params.emplace(want.substr(1), std::move(*decoded));
        } else if (segments[i] != want) {
            return std::nullopt;
        }
    }
    return params;
}

bool Router::matches_path(std::string_view path) const {
    bool bad = false;
    for (const auto& route : m_routes)
        if (match(route, path, bad)) return true;
    return false;
}

Response Router::handle(const Request& request) const {
    if (m_layer) {
        if (auto refused = m_layer(request)) return std::move(*refused);
    }
    std::string allow;
    bool path_known = false;
    for (const auto& route : m_routes) {
        bool bad_segment = false;
        auto params = match(route, request.path, bad_segment);
        if (!params) continue;
        path_known = true;
        // A GET route also takes HEAD, so it wins over a HEAD route added after it for the same
        // path.
        const bool fits = route.method == request.method ||
                          (route.method == "GET" && request.method == "HEAD");
        if (fits) {
            if (bad_segment)
                return Response::text(400, "text/plain; charset=utf-8",
                                      "Invalid URL: Cannot parse percent-encoded path parameter as UTF-8");
            return route.handler(request, *params);
        }
        auto add_allow = [&allow](std::string_view m) {
            if (allow.find(m) != std::string::npos) return;
            if (!allow.empty()) allow += ",";
            allow += m;
        };
        add_allow(route.method);
        if (route.method == "GET") add_allow("HEAD");
    }
    if (!path_known) return Response::empty(404);
    Response refused = Response::empty(405);
    refused.headers.emplace_back("Allow", allow);
    return refused;
}

} // namespace qorva_server::http
