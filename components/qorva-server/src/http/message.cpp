/*
 * Looks up headers, builds responses, names status codes and decodes percent-escapes for the rest
 * of the HTTP code. The functions share no state, so they can be called in any order. The router
 * decodes captured path segments here and builds its error answers with the two Response
 * factories, while the server puts the reason phrase into the status line.
 */
#include <qorva_server/http/message.hpp>

#include <qorva_base/text.hpp>

namespace qorva_server::http {

namespace {

// Returns -1 for a non-hex character, which callers must test before doing arithmetic with it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The first matching line wins when a name is repeated. The view points into `headers`, so it is
// valid only while that entry lives unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (qorva_base::eq_ignore_ascii_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

Response Response::text(std::uint16_t status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    // An empty type leaves the header out rather than sending it blank.
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::empty(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
    }
}

// Decodes in a single pass, so "%2541" gives "%41", not "A". A '+' stays as it is, and the result
// may hold arbitrary bytes, so callers that need text must check it.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and
        // passes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the '%'.
        i += 2;
    }
    return out;
}

} // namespace qorva_server::http
