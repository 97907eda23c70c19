/*
 * Turns an image request into a GeneratedImage by calling one of five HTTP services, and picks the
 * service from the API keys in the environment. The four keyed services share one request path,
 * KeyedImageGenBackend::call, and differ by an ImageService table that supplies the headers, the
 * JSON body and the reading of the answer. PollinationsBackend needs no key and returns a URL it
 * has probed with a HEAD request. Both generate methods run their network work inside
 * with_call_timeout, which cancels a child token at the limit. set_image_gen_tool_factory ties the
 * selection to the tool factories, where a null backend means no tool.
 */
#include <qorva_agent/backends/image_gen.hpp>

#include <qorva_base/thread.hpp>

#include <atomic>
#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/media/image_generation_tool.hpp>
#include <qorva_tools/services/service_tool.hpp>
#include <random>
#include <thread>
#include <utility>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;
using qorva_tools::GeneratedImage;
using qorva_tools::ImageGenError;
using qorva_tools::ImageGenRequest;
using Kind = qorva_tools::ImageGenError::Kind;

constexpr std::string_view log_target = "qorva_agent::tool_backends::image_gen";

// Uses GenerationFailed, the kind for failures that are neither a credit shortage nor a refused
// prompt.
ImageGenResult failed(std::string message) {
    return std::unexpected(ImageGenError{Kind::GenerationFailed, std::move(message)});
}

/// Reads the rest of an answer, stopping past the byte cap.
std::expected<std::string, std::string> read_body(qorva_egress::ResponseStream& stream,
                                                  const qorva_runtime::CancelToken& cancel) {
    // The cap and the token both go into the read, so an oversized answer and a cancelled call end
    // here as errors. TooLarge gets its own text naming the cap; other kinds keep the client's
    // wording.
    auto body = stream.read_to_end(max_image_gen_body_bytes, cancel);
    if (body) return std::move(*body);
    if (body.error().kind() == qorva_egress::EgressError::Kind::TooLarge)
        return std::unexpected(fmt::format("answer larger than {} bytes", max_image_gen_body_bytes));
    return std::unexpected(body.error().display());
}

/// The string at `pointer`, when the answer has one there.
const std::string* string_at(const json& answer, const char* pointer) {
    // contains is asked first because at() throws when the pointer does not resolve. A value of
    // another type, such as null or a number, is treated like an absent one. The returned pointer
    // refers into answer and is valid only while that JSON lives.
    const json::json_pointer at{pointer};
    if (!answer.contains(at)) return nullptr;
    const auto& value = answer.at(at);
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The parse error comes back as plain text so that callers can put their service label in front of
// it.
std::expected<json, std::string> parse_answer(const std::string& body) {
    auto parsed = qorva_json::parse(body);
    if (!parsed) return std::unexpected(parsed.error().display());
    return std::move(*parsed);
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// from UTF-8 text can have.
bool is_email_local_byte(unsigned char c) {
    return std::isalnum(c) != 0 || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}

// Narrower than the local part: '%', '+' and '_' end a domain run.
bool is_email_domain_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; }

} // namespace

// ---- shared rules ----

ImageGenError classify_image_gen_failure(std::uint16_t status, std::string_view body,
                                         std::string_view label) {
    // The excerpt limits what the message quotes, while the word search below reads the whole
    // body, so a match can lie past the quoted part.
    const auto excerpt = first_chars(body, 400);
    if (status == 402)
        return {Kind::InsufficientCredits, fmt::format("{} returned HTTP 402: {}", label, excerpt)};
    // A rate limit keeps the general kind; only the message text tells it apart from other
    // failures.
    if (status == 429)
        return {Kind::GenerationFailed,
                fmt::format("{} returned HTTP 429 (rate limited): {}", label, excerpt)};
    // A 400 can mean a malformed request or a refused prompt, so the wording decides. "Content
    // Policy violation" is lowered, contains "policy" and becomes UpstreamRejected; "missing
    // field" matches none of the words and falls through to GenerationFailed.
    if (status == 400) {
        std::string lowered(body);
        // Lowers ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters
        // lie outside A to Z and stay as they are.
        for (auto& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (std::string_view word : {"safety", "policy", "blocked", "rejected"}) {
            if (lowered.find(word) != std::string::npos)
                return {Kind::UpstreamRejected, fmt::format("{} rejected prompt: {}", label, excerpt)};
        }
    }
    return {Kind::GenerationFailed, fmt::format("{} returned HTTP {}: {}", label, status, excerpt)};
}

// Runs the operation on the calling thread while a second thread waits out the limit. The
// operation gets a child token, so a timeout stops this call without cancelling the caller's
// token, while a cancellation by the caller still reaches the child. The operation has to heed the
// token it is given: nothing here interrupts it by force, and this function does not return before
// it does.
ImageGenResult
with_call_timeout(std::string_view label, std::chrono::milliseconds limit,
                  const qorva_runtime::CancelToken& cancel,
                  const std::function<ImageGenResult(const qorva_runtime::CancelToken&)>& operation) {
    auto call = cancel.child();
    // Signals in the other direction: cancelling it tells the timer thread that the operation is
    // done.
    qorva_runtime::CancelToken finished;
    std::atomic<bool> expired{false};
    std::thread timer = qorva_base::start_thread_or_throw([&] {
        // Elapsed means the limit passed before finished was cancelled. With another result the
        // operation ended first, and the call token is left alone.
        if (finished.wait_for(limit) == qorva_runtime::WaitStatus::Elapsed) {
            expired = true;
            call.cancel();
        }
    });
    auto result = operation(call);
    // The order matters. Without the cancel first, join would wait out the rest of the limit. The
    // join has to come before expired is judged and before the locals that the timer holds by
    // reference go out of scope.
    finished.cancel();
    timer.join();
    // The timeout text replaces whatever the operation returned, which after the cancel is usually
    // just a cancellation error. When the caller cancelled too, the operation's own result is
    // kept, so a user's stop is not reported as a timeout.
    if (expired && !cancel.is_cancelled())
        return failed(fmt::format("{} call timed out after {}s", label, seconds_text(limit)));
    return result;
}

bool looks_like_email(std::string_view prompt) {
    if (prompt.size() < 6) return false;
    // Starts at 1 and stops before the last byte, so that a byte exists on both sides of the '@'.
    for (std::size_t at = 1; at + 1 < prompt.size(); ++at) {
        if (prompt[at] != '@') continue;
        if (!is_email_local_byte(static_cast<unsigned char>(prompt[at - 1]))) continue;
        std::size_t end = at + 1;
        bool dot = false;
        while (end < prompt.size() && is_email_domain_byte(static_cast<unsigned char>(prompt[end]))) {
            dot = dot || prompt[end] == '.';
            ++end;
        }
        // The run is measured from the byte after the '@'. A run that is too short or has no dot
        // does not end the search, since a later '@' may still match.
        if (end - (at + 1) >= 3 && dot) return true;
    }
    return false;
}

std::string percent_encode_prompt(std::string_view prompt) {
    return qorva_tools::percent_encode_component(prompt);
}

// ---- the keyed services ----

namespace {

// The header is marked Sensitive because its value holds the API key; the key headers of the other
// services carry the same mark.
void bearer(qorva_egress::EgressRequestBuilder& request, const std::string& key) {
    request.header("authorization", "Bearer " + key, qorva_egress::Sensitivity::Sensitive);
}

/// The string at `pointer` of a JSON answer as the image URL.
ImageGenResult url_answer(std::string_view label, const char* pointer, std::string_view missing,
                          GeneratedImage image, const std::string& body) {
    // The image arrives with provider and size filled in and a blank url; the URL is the one part
    // taken from the answer. The label and the name of the missing field serve the error texts
    // only.
    auto answer = parse_answer(body);
    if (!answer) return failed(fmt::format("{} JSON parse: {}", label, answer.error()));
    const auto* url = string_at(*answer, pointer);
    if (url == nullptr) return failed(fmt::format("{}: missing {} in response", label, missing));
    image.url = *url;
    return image;
}

// The size sent and the size reported are worked out separately from aspect_ratio, so body and
// read_answer must be changed together. For "portrait" the one sends "1024x1792" and the other
// reports 1024 by 1792.
const ImageService openai_service{
    .label = "openai dall-e",
    .add_headers = bearer,
    .body =
        [](const ImageGenRequest& request) {
            // A ratio other than portrait or square, including an unknown word, is sent as
            // landscape, 1792x1024.
            const char* size = request.aspect_ratio == "portrait" ? "1024x1792"
                               : request.aspect_ratio == "square" ? "1024x1024"
                                                                  : "1792x1024";
            return json{{"model", "dall-e-3"}, {"n", 1}, {"prompt", request.prompt},
                        {"quality", "standard"}, {"size", size}};
        },
    .read_answer =
        [](const ImageGenRequest& request, const std::string& body) {
            // The size sent decides what comes back, not what the caller asked for.
            const bool portrait = request.aspect_ratio == "portrait";
            const bool square = request.aspect_ratio == "square";
            // Index 0 is enough because the body asks for n = 1.
            return url_answer("openai dall-e", "/data/0/url", "data[0].url",
                              {.url = {}, .provider = "OpenAI DALL-E 3",
                               .width = portrait || square ? 1024u : 1792u,
                               .height = portrait ? 1792u : 1024u},
                              body);
        },
};

// The authorization scheme word is Key here, not Bearer, so the bearer helper cannot be reused.
const ImageService fal_service{
    .label = "fal flux",
    .add_headers =
        [](qorva_egress::EgressRequestBuilder& request, const std::string& key) {
            request.header("authorization", "Key " + key, qorva_egress::Sensitivity::Sensitive);
        },
    .body =
        [](const ImageGenRequest& request) {
            // Only the aspect ratio goes upstream, as a named preset. The request's width and
            // height are not sent, yet read_answer reports them as the size of the image.
            const char* size = request.aspect_ratio == "square"     ? "square_hd"
                               : request.aspect_ratio == "portrait" ? "portrait_4_3"
                                                                    : "landscape_16_9";
            return json{{"image_size", size}, {"prompt", request.prompt}};
        },
    .read_answer =
        [](const ImageGenRequest& request, const std::string& body) {
            return url_answer("fal flux", "/images/0/url", "images[0].url",
                              {.url = {}, .provider = "FAL FLUX schnell", .width = request.width,
                               .height = request.height},
                              body);
        },
};

// The key travels in a header of its own. The image comes back inside the JSON, so the result is a
// data URL and not a link to fetch.
const ImageService gemini_service{
    .label = "gemini imagen",
    .add_headers =
        [](qorva_egress::EgressRequestBuilder& request, const std::string& key) {
            request.header("x-goog-api-key", key, qorva_egress::Sensitivity::Sensitive);
        },
    .body =
        [](const ImageGenRequest& request) {
            return json{{"config", {{"numberOfImages", 1}}},
                        {"prompts", json::array({json{{"text", request.prompt}}})}};
        },
    .read_answer =
        [](const ImageGenRequest& request, const std::string& body) -> ImageGenResult {
            auto answer = parse_answer(body);
            if (!answer) return failed("gemini imagen JSON parse: " + answer.error());
            // The first pointer present decides: a later one is not tried when it holds no string.
            for (const char* pointer : {"/images/0/bytesBase64Encoded",
                                        "/generatedImages/0/image/imageBytes",
                                        "/predictions/0/bytesBase64Encoded"}) {
                if (!answer->contains(json::json_pointer(pointer))) continue;
                const auto* data = string_at(*answer, pointer);
                if (data == nullptr) break;
                // The answer is base64 text already, so it is joined to the data URL prefix
                // without being decoded and encoded again.
                return GeneratedImage{.url = "data:image/png;base64," + *data,
                                      .provider = "Gemini Imagen 3",
                                      .width = request.width,
                                      .height = request.height};
            }
            return failed("gemini imagen: missing base64 image data in response");
        },
    .error_without_url = true,
};

// A successful answer is the image itself and not JSON, so no parsing takes place. The accept
// header asks for PNG to match the media type written into the data URL.
const ImageService huggingface_service{
    .label = "huggingface flux",
    .add_headers =
        [](qorva_egress::EgressRequestBuilder& request, const std::string& key) {
            bearer(request, key);
            request.header("accept", "image/png");
        },
    .body = [](const ImageGenRequest& request) { return json{{"inputs", request.prompt}}; },
    .read_answer =
        [](const ImageGenRequest& request, const std::string& body) -> ImageGenResult {
            // Without this check an empty body would encode to nothing, and a data URL with no
            // image would be returned as a success.
            if (body.empty()) return failed("huggingface flux: empty body");
            // Base64 makes four characters of three bytes, so a 3 MB body gives a URL of about 4
            // MB.
            return GeneratedImage{.url = "data:image/png;base64," +
                                         qorva_base::base64_encode(body),
                                  .provider = "Hugging Face FLUX.1-schnell",
                                  .width = request.width,
                                  .height = request.height};
        },
};

} // namespace

// The service tables passed in by the four backends below are constants at namespace scope, so
// they last as long as the program.
KeyedImageGenBackend::KeyedImageGenBackend(const ImageService& service, std::string api_key,
                                           std::string endpoint, qorva_egress::EgressClient client,
                                           std::chrono::milliseconds limit)
    : m_service(service), m_api_key(std::move(api_key)), m_endpoint(std::move(endpoint)),
      m_client(std::move(client)), m_limit(limit) {}

ImageGenResult KeyedImageGenBackend::generate(ImageGenRequest request,
                                              const qorva_runtime::CancelToken& cancel) const {
    // The lambda may hold request by reference because with_call_timeout runs it before returning.
    // It must pass on call_cancel: with the outer token the limit would have no effect on the
    // network call.
    return with_call_timeout(m_service.label, m_limit, cancel,
                             [&](const qorva_runtime::CancelToken& call_cancel) {
                                 return call(request, call_cancel);
                             });
}

// Sends the POST, reads the body under the cap and hands it to the service's read_answer. The
// error text tells the stages apart: no response, an error status, an unreadable body, or an
// answer the service cannot interpret.
ImageGenResult KeyedImageGenBackend::call(const ImageGenRequest& request,
                                          const qorva_runtime::CancelToken& cancel) const {
    const auto label = m_service.label;
    auto builder = m_client.request("POST", m_endpoint);
    m_service.add_headers(builder, m_api_key);
    builder.header("content-type", "application/json").json(m_service.body(request));
    auto stream = builder.send_streaming(cancel);
    // A service with error_without_url set, as Gemini has, reports transport errors through
    // text_without_url, which leaves the endpoint out of the message.
    if (!stream)
        return failed(fmt::format("{} request failed: {}", label,
                                  m_service.error_without_url ? stream.error().text_without_url()
                                                              : stream.error().display()));
    // Read before the status is checked, because an error answer explains itself in its body. A
    // failed read is not returned yet: with an error status, the HTTP code tells more than the
    // read failure does.
    auto text = read_body(*stream, cancel);
    if (!stream->is_success()) {
        // The classifier quotes what could be read; an unreadable error body quotes nothing.
        const std::string quoted = text ? qorva_base::to_utf8_lossy(*text) : std::string();
        return std::unexpected(classify_image_gen_failure(
            static_cast<std::uint16_t>(stream->status()), quoted, label));
    }
    // The status was a success here, so a failed or oversized read is the real error.
    if (!text) return failed(fmt::format("{} body: {}", label, text.error()));
    return m_service.read_answer(request, *text);
}

// The base address comes from the openai argument; endpoints supplies only the limit.
OpenAiImageBackend::OpenAiImageBackend(std::string api_key, qorva_egress::EgressClient client,
                                       std::string_view openai, const ImageGenEndpoints& endpoints)
    : KeyedImageGenBackend(openai_service, std::move(api_key),
                           endpoint_url(openai, "/v1/images/generations"), std::move(client),
                           endpoints.limit) {}

FalFluxBackend::FalFluxBackend(std::string api_key, qorva_egress::EgressClient client,
                               const ImageGenEndpoints& endpoints)
    : KeyedImageGenBackend(fal_service, std::move(api_key),
                           endpoint_url(endpoints.fal, "/fal-ai/flux/schnell"), std::move(client),
                           endpoints.limit) {}

// The model is part of the path, so a change of model also touches the provider text that
// gemini_service reports.
GeminiImagenBackend::GeminiImagenBackend(std::string api_key, qorva_egress::EgressClient client,
                                         const ImageGenEndpoints& endpoints)
    : KeyedImageGenBackend(gemini_service, std::move(api_key),
                           endpoint_url(endpoints.gemini,
                                        "/v1beta/models/imagen-3.0-generate-002:generateImages"),
                           std::move(client), endpoints.limit) {}

// Runs under huggingface_limit, where the other three keyed backends use endpoints.limit.
HuggingFaceFluxBackend::HuggingFaceFluxBackend(std::string api_key,
                                               qorva_egress::EgressClient client,
                                               const ImageGenEndpoints& endpoints)
    : KeyedImageGenBackend(huggingface_service, std::move(api_key),
                           endpoint_url(endpoints.huggingface,
                                        "/models/black-forest-labs/FLUX.1-schnell"),
                           std::move(client), endpoints.huggingface_limit) {}

// ---- the keyless fallback ----

PollinationsBackend::PollinationsBackend(qorva_egress::EgressClient client, std::string endpoint,
                                         std::chrono::milliseconds limit)
    : m_client(std::move(client)), m_endpoint(std::move(endpoint)), m_limit(limit) {}

// Builds the image URL, probes it with HEAD and returns the URL itself. The image bytes are not
// fetched here.
ImageGenResult PollinationsBackend::generate(ImageGenRequest request,
                                             const qorva_runtime::CancelToken& cancel) const {
    // This check only logs. The prompt is sent either way.
    if (looks_like_email(request.prompt))
        QLOG_WARN(log_target,
                  "image_gen.pollinations: prompt contains email-like text \xE2\x80\x94 sending "
                  "unencrypted to a third-party endpoint may leak PII. Consider disabling "
                  "[tools.image_gen] allow_pollinations_fallback.");
    // One generator per thread, seeded on that thread's first call, so concurrent calls share no
    // state and need no lock.
    thread_local std::mt19937 random{std::random_device{}()};
    const std::uint32_t seed = static_cast<std::uint32_t>(random());
    // The prompt is a path segment and must be encoded, since a raw '/' or '?' would change where
    // the path and the query split. With the seed in the URL, the address returned is exactly the
    // one that was probed.
    const auto url = fmt::format("{}/{}?width={}&height={}&seed={}", m_endpoint,
                                 percent_encode_prompt(request.prompt), request.width,
                                 request.height, seed);
    return with_call_timeout(
        "pollinations", m_limit, cancel,
        [&](const qorva_runtime::CancelToken& call_cancel) -> ImageGenResult {
            auto stream = m_client.request("HEAD", url).send_streaming(call_cancel);
            if (!stream) return failed("pollinations HEAD failed: " + stream.error().display());
            const int status = stream->status();
            // Only a server error fails the probe: 503 is classified as a failure, while 200 or
            // 404 yields the URL. A HEAD answer has no body, so a fixed note takes the place of
            // the excerpt.
            if (status >= 500 && status <= 599)
                return std::unexpected(classify_image_gen_failure(
                    static_cast<std::uint16_t>(status), "(HEAD body not captured)", "pollinations"));
            return GeneratedImage{.url = url,
                                  .provider = std::string(pollinations_provider),
                                  .width = request.width,
                                  .height = request.height};
        });
}

// ---- selection ----

std::shared_ptr<const qorva_tools::ImageGenBackend>
select_image_gen_backend(const qorva_base::Environment& env, bool allow_fallback,
                         const BackendNetwork& network, const ImageGenEndpoints& endpoints,
                         std::string_view openai) {
    // The first variable that yields a key wins, in the order OpenAI, FAL, Gemini, Hugging Face.
    // With OPENAI_API_KEY and HF_API_KEY both set, OpenAI is used, and a failing call later does
    // not move on to the next service.
    if (auto key = qorva_base::env_non_blank(env, "OPENAI_API_KEY")) {
        QLOG_INFO(log_target, "image_gen: using OpenAI DALL-E 3 (OPENAI_API_KEY found)");
        return std::make_shared<OpenAiImageBackend>(std::move(*key), shared_http_client(network),
                                                    openai, endpoints);
    }
    if (auto key = qorva_base::env_non_blank(env, "FAL_API_KEY")) {
        QLOG_INFO(log_target, "image_gen: using FAL FLUX schnell (FAL_API_KEY found)");
        return std::make_shared<FalFluxBackend>(std::move(*key), shared_http_client(network),
                                                endpoints);
    }
    if (auto key = qorva_base::env_non_blank(env, "GEMINI_API_KEY")) {
        QLOG_INFO(log_target, "image_gen: using Gemini Imagen 3 (GEMINI_API_KEY found)");
        return std::make_shared<GeminiImagenBackend>(std::move(*key), shared_http_client(network),
                                                     endpoints);
    }
    if (auto key = qorva_base::env_non_blank(env, "HF_API_KEY")) {
        QLOG_INFO(log_target, "image_gen: using Hugging Face FLUX (HF_API_KEY found)");
        return std::make_shared<HuggingFaceFluxBackend>(std::move(*key),
                                                        shared_http_client(network), endpoints);
    }
    // Reached when none of the four lookups gave a key, so a configured key takes precedence over
    // the fallback even when the fallback is allowed.
    if (allow_fallback) {
        QLOG_WARN(log_target,
                  fmt::format("image_gen: falling back to {} (prompts sent unencrypted to a "
                              "third-party endpoint \xE2\x80\x94 opt-in via [tools.image_gen] "
                              "allow_pollinations_fallback)",
                              pollinations_provider));
        return std::make_shared<PollinationsBackend>(shared_http_client(network),
                                                     endpoint_url(endpoints.pollinations, "/prompt"),
                                                     endpoints.limit);
    }
    // Having no backend is a normal outcome and not an error: the null result lets the factory
    // leave the tool out.
    QLOG_WARN(log_target,
              "image_gen: no API key found (OPENAI_API_KEY / FAL_API_KEY / GEMINI_API_KEY / "
              "HF_API_KEY) and Pollinations fallback disabled \xE2\x80\x94 tool hidden");
    return nullptr;
}

// The factory lambda outlives this call, so it owns its settings through a shared_ptr. Copies of
// the lambda then share one constant Options.
void set_image_gen_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                                ImageGenEndpoints endpoints, std::string openai) {
    struct Options {
        BackendNetwork network;
        ImageGenEndpoints endpoints;
        std::string openai;
    };
    auto shared = std::make_shared<const Options>(
        Options{std::move(network), std::move(endpoints), std::move(openai)});
    factories.set(qorva_tools::ToolKind::ImageGenerate,
                  [shared](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      // The build context's variables take precedence; the process environment is
                      // used when the context has none.
                      const auto& env = context.environment.variables != nullptr
                                            ? *context.environment.variables
                                            : qorva_base::process_environment();
                      // With the fallback off, this path cannot select Pollinations: without one
                      // of the four keys the backend is null and no tool is built.
                      auto backend = select_image_gen_backend(env, /*allow_fallback=*/false,
                                                              shared->network, shared->endpoints,
                                                              shared->openai);
                      if (!backend) return nullptr;
                      return std::make_unique<qorva_tools::ImageGenerateTool>(
                          std::move(backend), shared->network.guard.resolver);
                  });
}

} // namespace qorva_agent::backends
