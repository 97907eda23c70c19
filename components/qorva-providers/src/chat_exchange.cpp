#include <qorva_providers/chat_exchange.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>

#include <cctype>

#include <algorithm>
#include <optional>
#include <memory>
#include <utility>

namespace qorva_providers::chat_exchange {

using qorva_egress::EgressClient;
using qorva_egress::ResponseStream;
using qorva_runtime::CancelToken;

EgressClient take_client(ClientEnvironment& environment) {
    if (environment.client) return std::move(*environment.client);
    return EgressClient::with_timeout(request_read_timeout);
}

retry::RetryWait take_retry_wait(ClientEnvironment& environment) {
    if (environment.retry_wait) return std::move(environment.retry_wait);
    return retry::sleeping_wait();
}

bool is_header_value_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::string percent_encode_path_segment(std::string_view segment) {
    return qorva_egress::percent_encode(segment, "-._~:");
}

std::string trim_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

namespace {

/// Whether `segment` names an API version: "v", digits, then letters only ("v1", "v1beta").
bool is_version_segment(std::string_view segment) {
    if (segment.size() < 2 || segment[0] != 'v') return false;
    std::size_t i = 1;
    while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
    if (i == 1) return false;
    for (; i < segment.size(); ++i) {
        if (!(segment[i] >= 'a' && segment[i] <= 'z')) return false;
    }
    return true;
}

/// The version segment `path` opens with ("v1" of "/v1/chat/completions"), or nothing.
std::string_view leading_version(std::string_view path) {
    if (!path.starts_with('/')) return {};
    const std::string_view rest = path.substr(1);
    const std::string_view segment = rest.substr(0, rest.find('/'));
    return is_version_segment(segment) ? segment : std::string_view{};
}

/// `base_url` and `path` joined: the version segment given up as join_versioned_path says.
std::string joined_url(std::string_view base_url, std::string_view path) {
    if (leading_version(path).empty()) return std::string(base_url) + std::string(path);
    const std::string base = trim_trailing_slashes(base_url);
    const auto slash = base.rfind('/');
    // The scheme's "//" is no path: "http://v1" has no version segment.
    const bool has_path = slash != std::string::npos && slash > 0 && base[slash - 1] != '/';
    if (!has_path || !is_version_segment(std::string_view(base).substr(slash + 1)))
        return std::string(base_url) + std::string(path);
    return base.substr(0, slash) + std::string(path);
}

/// "scheme://host:port" of `url` as the request would reach it, or nothing when it does not parse.
std::optional<std::string> server_of(std::string_view url) {
    auto parsed = qorva_egress::Url::parse(url, qorva_egress::Url::DotSegments::Keep);
    if (!parsed) return std::nullopt;
    return parsed->origin();
}

} // namespace

std::expected<std::string, ProviderError> join_versioned_path(std::string_view base_url, std::string_view path) {
    std::string url = joined_url(base_url, path);
    // The path is written after the base as it stands, so one that does not open with "/"
    // continues the base's host or port ("0/…", "@other/…", ".other/…"): the request, its key
    // among it, would go to another server than the one the base URL names.
    if (path.empty() || path.starts_with('/')) return url;
    const auto base_server = server_of(base_url);
    if (!base_server) return url; // the request itself reports the base URL it cannot send to
    const auto server = server_of(url);
    if (server == base_server) return url;
    return std::unexpected(ProviderError::unsupported(
        "api_path \"" + std::string(path) + "\" takes the request away from the base URL's server " + *base_server +
        (server ? " to " + *server : std::string()) + ": write it starting with \"/\""));
}

std::expected<std::string, ProviderError> models_list_url(std::string_view base_url, std::string_view list_path) {
    return join_versioned_path(trim_trailing_slashes(base_url), list_path);
}

std::expected<void, ProviderError> pump_body(ResponseStream& body, EventSink& sink,
                                             ChunkDecoder& decoder) {
    std::vector<StreamEvent> events;
    auto deliver = [&]() {
        for (auto& event : events) {
            if (!sink.send(std::move(event))) return false;
        }
        events.clear();
        return true;
    };
    for (;;) {
        auto chunk = body.next_chunk(sink.token());
        if (!chunk) {
            if (sink.token().is_cancelled()) return {}; // the consumer went away
            return std::unexpected(ProviderError::connection(chunk.error().text_without_url()));
        }
        if (!*chunk) break;
        auto fed = decoder.feed(**chunk, events);
        if (!deliver()) return {};
        if (!fed) return std::unexpected(std::move(fed.error()));
        if (*fed == Flow::Stop) return {};
    }
    auto finished = decoder.finish(events);
    if (!deliver()) return {};
    return finished;
}

namespace {

/// How many bytes of an answer are looked at to tell a web page: its leading white space, then
/// a page's first line.
constexpr std::size_t max_sniffed_bytes = 4096;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// The media type of a Content-Type value, lower-cased, without its parameters.
std::string media_type(std::string_view value) {
    std::string type(qorva_base::trim(value.substr(0, value.find(';'))));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

/// The body's first line as it may be shown: at most 60 characters, quoted.
std::string first_line(std::string_view body) {
    body = qorva_base::trim(body);
    body = body.substr(0, body.find_first_of("\r\n"));
    return qorva_base::debug_quote(qorva_base::truncate_to_code_points(body, 60));
}

/// The URL as it may be shown: without credentials, query or fragment (a key may ride there).
std::string shown_url(std::string_view url) {
    auto parsed = qorva_egress::Url::parse(url, qorva_egress::Url::DotSegments::Keep);
    if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
    return parsed->origin() + parsed->path();
}

} // namespace

std::expected<void, ProviderError> refuse_web_page(ResponseStream& answer, std::string_view vendor,
                                                   const CancelToken& cancel) {
    const std::string type = media_type(answer.headers().get("Content-Type").value_or(""));
    const bool html_type = type == "text/html" || type == "application/xhtml+xml";
    // The first bytes that are not white space tell markup from an API's answer.
    std::string head;
    while (head.size() < max_sniffed_bytes && std::all_of(head.begin(), head.end(), is_space)) {
        auto chunk = answer.next_chunk(cancel);
        if (!chunk || !*chunk) break; // the reader meets the end or the failure again
        head += **chunk;
    }
    const auto body_start = [&head] {
        std::string_view start = head;
        if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
        while (!start.empty() && is_space(start.front()))
            start.remove_prefix(1);
        return start;
    };
    if (!html_type && !body_start().starts_with('<')) {
        answer.put_back(std::move(head));
        return {};
    }
    // A page: its first line says which (the answer is not read any further).
    while (head.size() < max_sniffed_bytes && body_start().find('\n') == std::string_view::npos) {
        auto chunk = answer.next_chunk(cancel);
        if (!chunk || !*chunk) break;
        head += **chunk;
    }
    const std::string_view start = body_start();
    std::string seen = "HTTP " + std::to_string(answer.status()) + ", " +
                       (type.empty() ? "no Content-Type" : type);
    if (!start.empty()) seen += ", " + first_line(qorva_base::to_utf8_lossy(start));
    return std::unexpected(ProviderError::unsupported(
        "the endpoint answered with a web page (" + seen + "), not " + std::string(vendor) +
        "'s API: check base_url (the page came from " + shown_url(answer.url()) + ")"));
}

ProviderError no_usable_key(const key_rotation::SharedKeyPool& pool) {
    const auto rest = pool.rest();
    if (!rest) return ProviderError::no_api_key();
    const auto left = static_cast<std::uint64_t>(rest->left.count());
    if (rest->cause.status == 429) return ProviderError::key_rate_limited(left);
    return ProviderError::key_resting(rest->cause.status, left);
}

ProviderError error_from_answer(ResponseStream& answer, const CancelToken& cancel,
                                const qorva_base::Clock& clock) {
    const int status = answer.status();
    const qorva_egress::Headers headers = answer.headers();
    auto text = answer.read_to_end(max_error_body_bytes, cancel);
    const std::string body = text ? qorva_base::to_utf8_lossy(*text) : std::string();
    if (status == 429) {
        return ProviderError::rate_limited(retry::retry_after_delay_ms(headers, body, clock));
    }
    return ProviderError::api(static_cast<std::uint16_t>(status), body);
}

std::expected<EventStream, ProviderError> exchange(const qorva_egress::EgressRequestBuilder& builder,
                                                   const CancelToken& cancel,
                                                   const ExchangeSettings& settings,
                                                   StreamReader reader) {
    auto response = retry::retry_request(builder, cancel, settings.wait);
    if (!response) return std::unexpected(std::move(response.error()));

    const int status = response->status();
    if (status >= 200 && status < 300) {
        if (auto page = refuse_web_page(*response, settings.vendor, cancel); !page)
            return std::unexpected(std::move(page.error()));
        if (settings.pool != nullptr) settings.pool->mark_success(settings.key);
        auto answer = std::make_shared<ResponseStream>(std::move(*response));
        return EventStream::spawn(
            [answer, reader = std::move(reader)](EventSink& sink) {
                auto ended = reader(*answer, sink);
                if (!ended) (void)sink.send(ErrorEvent{ended.error().display()});
            },
            cancel, settings.capacity, settings.answer_bound);
    }
    ProviderError error = error_from_answer(*response, cancel, *settings.clock);
    if (settings.pool != nullptr && (status == 401 || status == 403 || status == 429)) {
        key_rotation::RestCause cause{static_cast<std::uint16_t>(status), std::nullopt};
        if (error.kind() == ProviderError::Kind::RateLimited)
            cause.retry_after = std::chrono::milliseconds(error.retry_after_ms());
        settings.pool->mark_failed(settings.key, cause);
    }
    return std::unexpected(std::move(error));
}

} // namespace qorva_providers::chat_exchange
