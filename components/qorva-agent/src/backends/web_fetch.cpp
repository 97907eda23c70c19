/*
 * Fetches one URL and returns its body as bounded text with status, address and content type. The
 * body is read up to a cap, made valid UTF-8 and, for HTML when the request asks for readable
 * output, reduced to its main content. One time budget, counted from before the request is sent,
 * covers all of these steps. Failures come back as a WebFetchError of one of three sorts: a
 * refused private address, an HTTP status outside 200 to 299, or a general failure with a text.
 */
#include <qorva_agent/backends/web_fetch.hpp>

#include <qorva_browser/readability/extract.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/cancel.hpp>
#include <nlohmann/json.hpp>
#include <utility>

namespace qorva_agent::backends {
namespace {

using qorva_tools::WebFetchError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view user_agent =
    "quorvel-core/WebFetch (https://github.com/quorvel/quorvel-core)";
constexpr std::string_view accept =
    "text/html,application/xhtml+xml,text/plain,application/json;q=0.9,*/*;q=0.5";

std::string deadline_text(std::uint32_t timeout_ms) {
    return fmt::format("fetch exceeded wall-clock deadline of {}ms (HTTP, body decode, and "
                       "readability extraction combined)",
                       timeout_ms);
}

std::string send_failure_text(const qorva_egress::EgressError& error, std::uint32_t timeout_ms) {
    using Kind = qorva_egress::EgressError::Kind;
    // The timeout text names the limit the caller set; the other cases append the client's own
    // description.
    switch (error.kind()) {
    case Kind::Denied:
        return "transport error: " + error.display();
    case Kind::Timeout:
        return fmt::format("request timed out after {}ms", timeout_ms);
    case Kind::Connect:
        return "could not connect to host: " + error.display();
    case Kind::Redirect:
        return "too many redirects: " + error.display();
    default:
        return "transport error: " + error.display();
    }
}

bool is_visible_header_text(std::string_view value) {
    // Tab and printable ASCII pass. The cast matters where char is signed: a byte such as 0xE9
    // would otherwise be a negative number. An empty value passes too.
    return std::ranges::all_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

/// Reads the body up to `web_fetch_read_cap` bytes; what lies beyond is never needed.
std::expected<std::string, qorva_egress::EgressError>
read_body(qorva_egress::ResponseStream& stream, const qorva_runtime::CancelToken& cancel) {
    std::string body;
    for (;;) {
        auto chunk = stream.next_chunk(cancel);
        if (!chunk) return std::unexpected(chunk.error());
        // A chunk result without a value marks the end of the body, as opposed to an error.
        if (!*chunk) return body;
        body += **chunk;
        // Checked after appending, so the result can exceed the cap by part of the last chunk.
        if (body.size() >= web_fetch_read_cap) {
            stream.abort();
            return body;
        }
    }
}

} // namespace

HttpFetchBackend::HttpFetchBackend(qorva_egress::EgressClient client)
    : m_client(std::move(client)) {}

std::expected<qorva_tools::WebFetchResponse, WebFetchError>
HttpFetchBackend::fetch(const qorva_tools::WebFetchRequest& request,
                        const qorva_runtime::CancelToken& cancel) const {
    const auto timeout = std::chrono::milliseconds(request.timeout_ms);
    // Taken before sending, so connecting, reading and extraction all draw on the same budget.
    const auto deadline = Clock::now() + timeout;
    const auto failed = [](std::string text) {
        return std::unexpected(WebFetchError::failed(std::move(text)));
    };

    auto builder = m_client.get(request.url);
    builder.header("User-Agent", std::string(user_agent))
        .header("Accept", std::string(accept))
        .total_timeout(timeout);
    auto stream = builder.send_streaming(cancel);
    if (!stream) {
        // Asked before the general case, so that callers can tell a refused address from an
        // ordinary network failure.
        if (qorva_egress::is_address_guard_refusal(stream.error())) {
            return std::unexpected(
                WebFetchError::private_address(send_failure_text(stream.error(), request.timeout_ms)));
        }
        return failed(send_failure_text(stream.error(), request.timeout_ms));
    }

    qorva_tools::WebFetchResponse response;
    response.url = stream->url();
    response.status = static_cast<std::uint16_t>(stream->status());
    const auto content_type = stream->headers().get("Content-Type");
    // A missing header, or one with other bytes in it, is reported as generic binary data.
    response.content_type = content_type && is_visible_header_text(*content_type)
                                ? std::string(*content_type)
                                : std::string("application/octet-stream");

    auto raw = read_body(*stream, cancel);
    if (!raw) {
        if (raw.error().kind() == qorva_egress::EgressError::Kind::Timeout) {
            return failed(deadline_text(request.timeout_ms));
        }
        return failed("could not read response body: " + raw.error().display());
    }
    std::string body = qorva_base::to_utf8_lossy(*raw);

    // A lowercase prefix test, so "Text/HTML; charset=utf-8" counts as HTML. XHTML does not match
    // and is returned as it came.
    const bool is_html =
        qorva_base::to_ascii_lowercase(response.content_type).starts_with("text/html");
    // Extraction gets at most web_fetch_text_cap bytes, which bounds its work. Otherwise the body
    // is moved out and must not be used afterwards.
    std::string text =
        is_html && request.readable
            ? qorva_browser::extract_main_content(qorva_base::truncate_to_bytes(body, web_fetch_text_cap),
                                                  qorva_browser::ReadMode::Article)
            : std::move(body);
    // Extraction is not interrupted, only judged afterwards. With a 5000 ms limit, a body that
    // arrives at 4900 ms and takes 200 ms to extract fails here.
    if (Clock::now() > deadline) return failed(deadline_text(request.timeout_ms));

    if (text.size() > web_fetch_text_cap) {
        text.resize(qorva_base::truncate_to_bytes(text, web_fetch_text_cap).size());
        response.truncated = true;
    }
    // Comes after the text is prepared so that the error can quote its start. A late answer with
    // status 404 has already been reported as a missed deadline.
    if (response.status < 200 || response.status > 299) {
        return std::unexpected(WebFetchError::http_status(
            response.status,
            fmt::format("HTTP {} \u2014 {}", response.status, first_chars(text, 500))));
    }
    response.text = std::move(text);
    return response;
}

} // namespace qorva_agent::backends
