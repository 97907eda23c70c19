/*
 * Sends an image with a prompt to one of three hosted vision services and returns the answer as
 * text, and downloads images for the vision tool under a size limit.
 * `HttpVisionBackend::analyze_image` holds the whole exchange, while each service supplies the
 * address, headers, JSON body and the place of the answer in the reply. `select_vision_backend`
 * picks the service by the first API key it finds, and the factory at the end combines that
 * backend with the image fetcher. Without a key there is no backend, and so no tool.
 */
#include <qorva_agent/backends/vision.hpp>

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/media/vision_tools.hpp>
#include <utility>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_agent::tool_backends";

// One variable overrides the model for all three services, so its value has to suit the service
// that the API keys select. A value that is not valid UTF-8 is passed over for the fallback, since
// the name ends up in JSON or in a URL.
std::string model_from(const qorva_base::Environment& env, std::string_view fallback) {
    if (auto value = env.get("QUORVEL_VISION_MODEL"); value && qorva_base::is_valid_utf8(*value))
        return *value;
    return std::string(fallback);
}

// Drops all trailing slashes, so that "host//" plus "/v1/messages" joins with a single slash. Text
// made up only of slashes becomes empty.
std::string origin_of(std::string_view origin) {
    std::string text(origin);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

// ---- the common call ----

HttpVisionBackend::HttpVisionBackend(std::string label, std::string api_key, std::string model,
                                     qorva_egress::EgressClient client,
                                     std::chrono::milliseconds timeout)
    : m_label(std::move(label)), m_api_key(std::move(api_key)), m_model(std::move(model)),
      m_client(std::move(client)), m_timeout(timeout) {}

// The common path for the three services: build the body, send, check the status, parse, then pick
// out the answer. Every failure comes back as text that starts with the service's label, and
// nothing is retried.
std::expected<std::string, std::string>
HttpVisionBackend::analyze_image(std::string_view mime_type, std::string_view image,
                                 std::string_view prompt,
                                 const qorva_runtime::CancelToken& cancel) const {
    const auto payload = body(mime_type, qorva_base::base64_encode(image), prompt);
    auto request = m_client.request("POST", endpoint());
    add_headers(request);
    request.header("Content-Type", "application/json").json(payload).total_timeout(m_timeout);
    auto response = request.send(cancel);
    // The error text is taken without the URL, which keeps the request address out of messages
    // passed up to the tool.
    if (!response)
        return std::unexpected(
            fmt::format("{} request failed: {}", m_label, response.error().text_without_url()));
    // Converted before anything else because both the error message and the JSON parser work on
    // this text; invalid bytes are replaced instead of failing the call.
    const std::string text = qorva_base::to_utf8_lossy(response->body);
    // Tested before parsing, so an error page that is not JSON is still reported with its status.
    // The video backend searches this message for numbers such as 402 and 413, so the status must
    // stay in the wording.
    if (!response->is_success())
        return std::unexpected(fmt::format("{} returned HTTP {}: {}", m_label, response->status,
                                           first_chars(text, 400)));
    auto parsed = qorva_json::parse(text);
    if (!parsed)
        return std::unexpected(
            fmt::format("{} JSON parse failed: {}", m_label, parsed.error().display()));
    const json::json_pointer pointer{std::string(answer_pointer())};
    // `at` throws when the pointer leads nowhere, so `contains` has to come first. A reply of
    // another shape then ends in the "no text content" error below.
    if (parsed->contains(pointer)) {
        const auto& answer = parsed->at(pointer);
        // The type test guards `get_ref`, which throws on anything but a string. An empty string
        // counts as no answer.
        if (answer.is_string() && !answer.get_ref<const std::string&>().empty())
            return answer.get<std::string>();
    }
    return std::unexpected(fmt::format("{} returned no text content", m_label));
}

// ---- the three services ----

AnthropicVisionBackend::AnthropicVisionBackend(std::string api_key,
                                               const qorva_base::Environment& env,
                                               qorva_egress::EgressClient client,
                                               const VisionEndpoints& endpoints)
    : HttpVisionBackend("anthropic vision", std::move(api_key),
                        model_from(env, "claude-sonnet-4-6"), std::move(client), endpoints.analysis),
      m_endpoint(origin_of(endpoints.anthropic) + "/v1/messages") {}

// The key is marked sensitive, unlike the version header, which names the API revision that the
// body and reply follow.
void AnthropicVisionBackend::add_headers(qorva_egress::EgressRequestBuilder& request) const {
    request.header("x-api-key", m_api_key, qorva_egress::Sensitivity::Sensitive)
        .header("anthropic-version", "2023-06-01");
}

// Puts the image and the prompt as two content blocks into a single user message, image first. The
// limit of 1024 tokens also bounds the final summary of a video, which comes through this same
// call.
json AnthropicVisionBackend::body(std::string_view mime_type, const std::string& data,
                                  std::string_view prompt) const {
    json image{{"source", {{"data", data}, {"media_type", mime_type}, {"type", "base64"}}},
               {"type", "image"}};
    json text{{"text", prompt}, {"type", "text"}};
    return json{{"max_tokens", 1024},
                {"messages", json::array({json{{"content", json::array({image, text})},
                                               {"role", "user"}}})},
                {"model", m_model}};
}

OpenAiVisionBackend::OpenAiVisionBackend(std::string api_key, const qorva_base::Environment& env,
                                         qorva_egress::EgressClient client, std::string_view openai,
                                         const VisionEndpoints& endpoints)
    : HttpVisionBackend("openai vision", std::move(api_key), model_from(env, "gpt-4o"),
                        std::move(client), endpoints.analysis),
      m_endpoint(origin_of(openai) + "/v1/chat/completions") {}

void OpenAiVisionBackend::add_headers(qorva_egress::EgressRequestBuilder& request) const {
    // This service takes the key as a bearer token, not in a header of its own as the other two
    // do.
    request.bearer_auth(m_api_key);
}

json OpenAiVisionBackend::body(std::string_view mime_type, const std::string& data,
                               std::string_view prompt) const {
    // The image travels inside the request as a data URL, for example "data:image/jpeg;base64,..."
    // for a video frame, so the service has nothing to download.
    json image{{"image_url", {{"url", fmt::format("data:{};base64,{}", mime_type, data)}}},
               {"type", "image_url"}};
    json text{{"text", prompt}, {"type", "text"}};
    return json{{"max_tokens", 1024},
                {"messages", json::array({json{{"content", json::array({image, text})},
                                               {"role", "user"}}})},
                {"model", m_model}};
}

GeminiVisionBackend::GeminiVisionBackend(std::string api_key, const qorva_base::Environment& env,
                                         qorva_egress::EgressClient client,
                                         const VisionEndpoints& endpoints)
    : HttpVisionBackend("gemini vision", std::move(api_key), model_from(env, "gemini-2.5-flash"),
                        std::move(client), endpoints.analysis),
      m_base_url(origin_of(endpoints.gemini) + "/v1beta/models") {}

// Here the model is part of the address, as in
// ".../v1beta/models/gemini-2.5-flash:generateContent", which is why `body` does not name it.
std::string GeminiVisionBackend::endpoint() const {
    return m_base_url + "/" + m_model + ":generateContent";
}

void GeminiVisionBackend::add_headers(qorva_egress::EgressRequestBuilder& request) const {
    request.header("x-goog-api-key", m_api_key, qorva_egress::Sensitivity::Sensitive);
}

// Uses this API's own field names, "contents" and "parts", and sets no token limit, unlike the
// other two bodies.
json GeminiVisionBackend::body(std::string_view mime_type, const std::string& data,
                               std::string_view prompt) const {
    json image{{"inline_data", {{"data", data}, {"mime_type", mime_type}}}};
    json text{{"text", prompt}};
    return json{{"contents",
                 json::array({json{{"parts", json::array({image, text})}, {"role", "user"}}})}};
}

// ---- the download ----

HttpImageFetcher::HttpImageFetcher(qorva_egress::EgressClient client,
                                   std::chrono::milliseconds timeout)
    : m_client(std::move(client)), m_timeout(timeout) {}

// Fails in two ways that callers can tell apart: a message with no size for transport and HTTP
// errors, or an empty message with a byte count when the image is too large.
std::expected<std::string, qorva_tools::ImageFetchError>
HttpImageFetcher::fetch_image(std::string_view url, const qorva_runtime::CancelToken& cancel) const {
    using Error = qorva_tools::ImageFetchError;
    auto request = m_client.request("GET", std::string(url));
    request.header("User-Agent", "Mozilla/5.0 (compatible; quorvel-core/Vision)")
        .header("Accept", "image/*,*/*;q=0.8")
        .total_timeout(m_timeout);
    auto stream = request.send_streaming(cancel);
    if (!stream) return std::unexpected(Error{"image fetch failed: " + stream.error().display(), {}});
    if (!stream->is_success())
        return std::unexpected(Error{fmt::format("image fetch returned HTTP {}", stream->status()), {}});
    constexpr auto limit = qorva_tools::max_vision_image_bytes;
    // An early way out that spares the download when the declared length is already over the
    // limit. The header is optional and only trusted to refuse: a value such as "12abc", or one
    // too big for 64 bits, is ignored, and the count in the loop below decides.
    if (auto length = stream->headers().get("Content-Length")) {
        std::uint64_t declared = 0;
        const auto [end, error] =
            std::from_chars(length->data(), length->data() + length->size(), declared);
        if (error == std::errc() && end == length->data() + length->size() && declared > limit)
            return std::unexpected(Error{{}, declared});
    }
    // Read chunk by chunk and stop one byte past the limit, so no answer can fill memory.
    std::string body;
    while (true) {
        auto chunk = stream->next_chunk(cancel);
        if (!chunk)
            return std::unexpected(Error{"image body read failed: " + chunk.error().display(), {}});
        // An empty optional marks the end of the body, as distinct from a read error, which was
        // handled above.
        if (!*chunk) break;
        body += **chunk;
        // Exactly `limit` bytes are still accepted. The test follows the append, so the body can
        // exceed the limit by at most the last chunk, and the size reported is what was read so
        // far, not the full size of the image.
        if (body.size() > limit) {
            stream->abort();
            return std::unexpected(Error{{}, body.size()});
        }
    }
    return body;
}

// ---- selection ----

std::shared_ptr<const qorva_tools::VisionBackend>
select_vision_backend(const qorva_base::Environment& env, const BackendNetwork& network,
                      const VisionEndpoints& endpoints, std::string_view openai) {
    // The order of these tests is the order of preference: with both an Anthropic and a Gemini key
    // set, Anthropic is used. A blank key counts as missing. The choice rests on the key being
    // present, so one that the service later rejects leads to an error from the call and not to
    // the next service.
    if (auto key = qorva_base::env_non_blank(env, "ANTHROPIC_API_KEY")) {
        QLOG_INFO(log_target, "vision: using Anthropic (ANTHROPIC_API_KEY found)");
        return std::make_shared<AnthropicVisionBackend>(std::move(*key), env,
                                                        shared_http_client(network), endpoints);
    }
    if (auto key = qorva_base::env_non_blank(env, "OPENAI_API_KEY")) {
        QLOG_INFO(log_target, "vision: using OpenAI (OPENAI_API_KEY found)");
        return std::make_shared<OpenAiVisionBackend>(std::move(*key), env,
                                                     shared_http_client(network), openai, endpoints);
    }
    if (auto key = qorva_base::env_non_blank(env, "GEMINI_API_KEY")) {
        QLOG_INFO(log_target, "vision: using Gemini (GEMINI_API_KEY found)");
        return std::make_shared<GeminiVisionBackend>(std::move(*key), env,
                                                     shared_http_client(network), endpoints);
    }
    QLOG_WARN(log_target,
              "vision: no API key found (ANTHROPIC/OPENAI/GEMINI) \u2014 vision tool will be hidden");
    // Null tells both tool factories to build no tool.
    return nullptr;
}

void set_vision_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                             VisionEndpoints endpoints, std::string openai,
                             qorva_tools::WebUrlChecks url_checks) {
    struct Options {
        BackendNetwork network;
        VisionEndpoints endpoints;
        std::string openai;
        qorva_tools::WebUrlChecks url_checks;
    };
    // Shared and constant, because the stored callback reads these options at each build, long
    // after this function has returned.
    auto shared = std::make_shared<const Options>(
        Options{std::move(network), std::move(endpoints), std::move(openai), std::move(url_checks)});
    factories.set(qorva_tools::ToolKind::VisionAnalyze,
                  [shared](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      // The environment is looked up at each build, so the key and model are those
                      // in force when the tool is made. Without variables in the context, the
                      // process environment is used.
                      const auto& env = context.environment.variables != nullptr
                                            ? *context.environment.variables
                                            : qorva_base::process_environment();
                      auto backend = select_vision_backend(env, shared->network, shared->endpoints,
                                                           shared->openai);
                      if (!backend) return nullptr;
                      // The fetcher gets its own timeout, `image_fetch`, separate from the
                      // `analysis` timeout of the vision call. It is made only after a backend was
                      // found.
                      auto fetcher = std::make_shared<HttpImageFetcher>(
                          shared_http_client(shared->network), shared->endpoints.image_fetch);
                      return std::make_unique<qorva_tools::VisionTool>(
                          std::move(backend), std::move(fetcher), shared->url_checks);
                  });
}

} // namespace qorva_agent::backends
