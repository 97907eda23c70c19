#pragma once
// The image-generation backends behind `image_generate`: OpenAI DALL-E 3, fal FLUX schnell,
// Gemini Imagen 3, Hugging Face FLUX.1-schnell (each one POST with its key) and the keyless
// Pollinations fallback (a HEAD of the URL that renders the prompt). None writes a file: each
// answers with a URL or a data URL.
//
//     auto backend = qorva_agent::backends::select_image_gen_backend(env, /*allow_fallback=*/false);
//     if (backend) auto image = backend->generate(request, cancel);   // logs its choice
//
// Every non-success status goes through `classify_image_gen_failure`; every call runs under its
// backend's time limit and stops reading an answer past 16 MiB.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/media/image_gen_backend.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// The origins of the image services (OpenAI's is `SpeechEndpoints::openai`) and the time
/// limits of one call.
struct ImageGenEndpoints {
    /// /fal-ai/flux/schnell below it.
    std::string fal = "https://fal.run";
    /// /v1beta/models/imagen-3.0-generate-002:generateImages below it.
    std::string gemini = "https://generativelanguage.googleapis.com";
    /// /models/black-forest-labs/FLUX.1-schnell below it.
    std::string huggingface = "https://api-inference.huggingface.co";
    /// /prompt below it.
    std::string pollinations = "https://image.pollinations.ai";
    std::chrono::milliseconds limit{60000};
    std::chrono::milliseconds huggingface_limit{90000};
};

/// The largest answer body an image backend reads.
inline constexpr std::size_t max_image_gen_body_bytes = 16777216;

using ImageGenResult = std::expected<qorva_tools::GeneratedImage, qorva_tools::ImageGenError>;

/// Sorts a non-success answer: 402 → InsufficientCredits, 400 naming a refusal ("safety",
/// "policy", "blocked", "rejected", any case) → UpstreamRejected, everything else (429 too) →
/// GenerationFailed; the message quotes the first 400 characters of `body`.
[[nodiscard]] qorva_tools::ImageGenError
classify_image_gen_failure(std::uint16_t status, std::string_view body, std::string_view label);

/// Runs `operation` with a token that is also cancelled once `limit` has passed; when the limit
/// ended it, the result is "<label> call timed out after <seconds>s".
[[nodiscard]] ImageGenResult
with_call_timeout(std::string_view label, std::chrono::milliseconds limit,
                  const qorva_runtime::CancelToken& cancel,
                  const std::function<ImageGenResult(const qorva_runtime::CancelToken&)>& operation);

/// Whether the prompt holds something shaped like an e-mail address (a few bytes, an at sign,
/// a run with a dot after it).
[[nodiscard]] bool looks_like_email(std::string_view prompt);

/// The prompt's UTF-8 bytes as a URL path segment: letters, digits and "-._~" unchanged, every
/// other byte "%XX" (upper-case hex).
[[nodiscard]] std::string percent_encode_prompt(std::string_view prompt);

/// What sets one keyed service apart: its label, headers, body and how its answer holds the
/// image.
struct ImageService {
    std::string_view label;
    /// Adds the authentication header for `key`, and any further one.
    void (*add_headers)(qorva_egress::EgressRequestBuilder& request, const std::string& key);
    nlohmann::json (*body)(const qorva_tools::ImageGenRequest& request);
    /// The image out of a success answer's body.
    ImageGenResult (*read_answer)(const qorva_tools::ImageGenRequest& request, const std::string& body);
    /// Whether a transport failure's text leaves the endpoint URL out.
    bool error_without_url = false;
};

/// One POST with a key to a service's endpoint, under the backend's time limit.
class KeyedImageGenBackend : public qorva_tools::ImageGenBackend {
public:
    [[nodiscard]] ImageGenResult generate(qorva_tools::ImageGenRequest request,
                                          const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] const std::string& endpoint() const { return m_endpoint; }

protected:
    KeyedImageGenBackend(const ImageService& service, std::string api_key, std::string endpoint,
                         qorva_egress::EgressClient client, std::chrono::milliseconds limit);

private:
    [[nodiscard]] ImageGenResult call(const qorva_tools::ImageGenRequest& request,
                                      const qorva_runtime::CancelToken& cancel) const;

    const ImageService& m_service;
    std::string m_api_key;
    std::string m_endpoint;
    qorva_egress::EgressClient m_client;
    std::chrono::milliseconds m_limit;
};

/// DALL-E 3: the size follows the aspect ratio (1792 x 1024 unless "portrait" or "square").
class OpenAiImageBackend final : public KeyedImageGenBackend {
public:
    /// `openai`: the OpenAI origin (/v1/images/generations below it).
    OpenAiImageBackend(std::string api_key, qorva_egress::EgressClient client,
                       std::string_view openai = SpeechEndpoints{}.openai,
                       const ImageGenEndpoints& endpoints = {});
};

class FalFluxBackend final : public KeyedImageGenBackend {
public:
    FalFluxBackend(std::string api_key, qorva_egress::EgressClient client,
                   const ImageGenEndpoints& endpoints = {});
};

/// Answers with the base64 it received as a data URL.
class GeminiImagenBackend final : public KeyedImageGenBackend {
public:
    GeminiImagenBackend(std::string api_key, qorva_egress::EgressClient client,
                        const ImageGenEndpoints& endpoints = {});
};

/// Answers with the PNG bytes it received as a data URL.
class HuggingFaceFluxBackend final : public KeyedImageGenBackend {
public:
    HuggingFaceFluxBackend(std::string api_key, qorva_egress::EgressClient client,
                           const ImageGenEndpoints& endpoints = {});
};

/// The keyless public service: the answer is the URL that renders the prompt when fetched, once
/// a HEAD of it did not fail with a server error.
class PollinationsBackend final : public qorva_tools::ImageGenBackend {
public:
    PollinationsBackend(qorva_egress::EgressClient client, std::string endpoint,
                        std::chrono::milliseconds limit = ImageGenEndpoints{}.limit);

    [[nodiscard]] ImageGenResult generate(qorva_tools::ImageGenRequest request,
                                          const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
    std::string m_endpoint;
    std::chrono::milliseconds m_limit;
};

/// The display name `PollinationsBackend` reports as its provider.
inline constexpr std::string_view pollinations_provider = "Pollinations.ai";

/// OpenAI with `OPENAI_API_KEY`, else fal with `FAL_API_KEY`, else Gemini with
/// `GEMINI_API_KEY`, else Hugging Face with `HF_API_KEY`; with none, Pollinations when
/// `allow_fallback`, else nothing. Logs the choice under `qorva_agent::tool_backends::image_gen`.
[[nodiscard]] std::shared_ptr<const qorva_tools::ImageGenBackend>
select_image_gen_backend(const qorva_base::Environment& env, bool allow_fallback,
                         const BackendNetwork& network = {}, const ImageGenEndpoints& endpoints = {},
                         std::string_view openai = SpeechEndpoints{}.openai);

/// Sets the factory of `image_generate`: the backend is chosen (fallback off) when the registry
/// builds the tool, from the build context's environment; without one the factory declines.
void set_image_gen_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                                ImageGenEndpoints endpoints, std::string openai);

} // namespace qorva_agent::backends
