#pragma once
// The interfaces of the backends behind the `web` and `WebFetch` tools. The tools know only
// these; the implementations (the search services, the HTTP page fetcher) live with the other
// tool backends and are chosen at start-up.
//
//     std::shared_ptr<const qorva_tools::WebSearchBackend> search = ...;
//     auto found = search->search("rust async", 5, cancel);   // expected<json, std::string>
//     if (!found) return error_text(found.error());
//
// Backends are immutable and shared: any number of calls may run at once on one object. Each
// operation blocks until done, failed, or `cancel` is cancelled (which ends it as a failure).

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {

/// The pages an `extract` call reads.
struct WebExtractRequest {
    std::vector<std::string> urls;     ///< 1 to 32, each passed the URL checks
    std::optional<std::string> format; ///< an output hint such as "markdown" or "html"
    bool use_llm_processing = true;
    friend bool operator==(const WebExtractRequest&, const WebExtractRequest&) = default;
};

/// The site a `crawl` call walks.
struct WebCrawlRequest {
    std::string url; ///< the base URL, with a scheme
    std::optional<std::string> instructions;
    std::string depth = "basic"; ///< "basic" or "advanced"
    bool use_llm_processing = true;
    friend bool operator==(const WebCrawlRequest&, const WebCrawlRequest&) = default;
};

/// A backend's answer: a JSON value, or one error text the tool shows the model unchanged.
using WebBackendResult = std::expected<nlohmann::json, std::string>;

/// Web search, page extraction and crawling.
class WebSearchBackend {
public:
    virtual ~WebSearchBackend() = default;
    /// Searches for `query` (non-empty, at most 4096 bytes); the backend clamps `max_results`.
    /// Success: {"web": [{"snippet", "title", "url"}, ...]}.
    [[nodiscard]] virtual WebBackendResult
    search(std::string_view query, std::uint32_t max_results,
           const qorva_runtime::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual WebBackendResult
    extract(WebExtractRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual WebBackendResult
    crawl(WebCrawlRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
    /// "tavily", "brave" or "duckduckgo"; a backend named "null" makes the tool unavailable.
    [[nodiscard]] virtual std::string_view name() const = 0;
};

/// One page fetch.
struct WebFetchRequest {
    std::string url;                  ///< trimmed, http or https, already vetted
    std::uint32_t timeout_ms = 30000; ///< 1000 to 90000: the whole fetch, extraction included
    bool readable = true;             ///< HTML through the readability extractor
    friend bool operator==(const WebFetchRequest&, const WebFetchRequest&) = default;
};

/// A successful fetch (status 200..299).
struct WebFetchResponse {
    std::string url; ///< the final URL after redirects
    std::uint16_t status = 0;
    std::string content_type; ///< "application/octet-stream" when the server sent none
    std::string text;         ///< at most 262144 bytes, cut at a character boundary
    bool truncated = false;   ///< the text was cut to the cap
    friend bool operator==(const WebFetchResponse&, const WebFetchResponse&) = default;
};

/// Why a fetch failed.
class WebFetchError {
public:
    enum class Kind {
        HttpStatus, ///< the server answered outside 200..299; `status` holds the answer
        PrivateAddress, ///< the host (or a redirect's) resolved to an address the guard refuses
        Failed,     ///< anything else: transport, time-out, redirect, body, deadline
    };

    [[nodiscard]] static WebFetchError http_status(std::uint16_t status, std::string message) {
        return WebFetchError(Kind::HttpStatus, status, std::move(message));
    }
    [[nodiscard]] static WebFetchError private_address(std::string message) {
        return WebFetchError(Kind::PrivateAddress, 0, std::move(message));
    }
    [[nodiscard]] static WebFetchError failed(std::string message) {
        return WebFetchError(Kind::Failed, 0, std::move(message));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The HTTP status for HttpStatus, 0 otherwise.
    [[nodiscard]] std::uint16_t status() const { return m_status; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// The message alone.
    [[nodiscard]] std::string display() const { return m_message; }

    friend bool operator==(const WebFetchError&, const WebFetchError&) = default;

private:
    WebFetchError(Kind kind, std::uint16_t status, std::string message)
        : m_kind(kind), m_status(status), m_message(std::move(message)) {}

    Kind m_kind;
    std::uint16_t m_status;
    std::string m_message;
};

/// Fetches one URL.
class WebFetchBackend {
public:
    virtual ~WebFetchBackend() = default;
    [[nodiscard]] virtual std::expected<WebFetchResponse, WebFetchError>
    fetch(const WebFetchRequest& request, const qorva_runtime::CancelToken& cancel) const = 0;
};

} // namespace qorva_tools
