#pragma once
// The vision backends behind `vision_analyze`: Anthropic Messages, OpenAI chat completions and
// Gemini generateContent, each one POST with the image inline as base64, and the HTTP image
// download that feeds them.
//
//     auto backend = qorva_agent::backends::select_vision_backend(env);   // logs its choice
//     if (backend) auto answer = backend->analyze_image("image/png", bytes, prompt, cancel);
//
// The model is `QUORVEL_VISION_MODEL` for all three when it is set and valid UTF-8 (even empty).

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_agent/backends/speech_endpoints.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/media/vision_backend.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// The origins of the Anthropic and Gemini vision services (the OpenAI one is
/// `SpeechEndpoints::openai`, shared by every OpenAI path) and the time limits of the calls.
struct VisionEndpoints {
    /// /v1/messages below it.
    std::string anthropic = "https://api.anthropic.com";
    /// /v1beta/models/<model>:generateContent below it.
    std::string gemini = "https://generativelanguage.googleapis.com";
    /// One analysis request.
    std::chrono::milliseconds analysis{60000};
    /// One image download.
    std::chrono::milliseconds image_fetch{20000};
};

/// One service: its label in messages ("anthropic vision"), endpoint, headers, body and answer
/// pointer.
class HttpVisionBackend : public qorva_tools::VisionBackend {
public:
    [[nodiscard]] std::expected<std::string, std::string>
    analyze_image(std::string_view mime_type, std::string_view image, std::string_view prompt,
                  const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] const std::string& model() const { return m_model; }

protected:
    HttpVisionBackend(std::string label, std::string api_key, std::string model,
                      qorva_egress::EgressClient client, std::chrono::milliseconds timeout);

    /// The request's endpoint.
    [[nodiscard]] virtual std::string endpoint() const = 0;
    /// Adds the authentication header and any further one.
    virtual void add_headers(qorva_egress::EgressRequestBuilder& request) const = 0;
    [[nodiscard]] virtual nlohmann::json body(std::string_view mime_type, const std::string& data,
                                              std::string_view prompt) const = 0;
    /// Where the answer text is (a JSON Pointer).
    [[nodiscard]] virtual std::string_view answer_pointer() const = 0;

    std::string m_label;
    std::string m_api_key;
    std::string m_model;
    qorva_egress::EgressClient m_client;
    std::chrono::milliseconds m_timeout;
};

class AnthropicVisionBackend final : public HttpVisionBackend {
public:
    AnthropicVisionBackend(std::string api_key, const qorva_base::Environment& env,
                           qorva_egress::EgressClient client, const VisionEndpoints& endpoints = {});

private:
    [[nodiscard]] std::string endpoint() const override { return m_endpoint; }
    void add_headers(qorva_egress::EgressRequestBuilder& request) const override;
    [[nodiscard]] nlohmann::json body(std::string_view mime_type, const std::string& data,
                                      std::string_view prompt) const override;
    [[nodiscard]] std::string_view answer_pointer() const override { return "/content/0/text"; }
    std::string m_endpoint;
};

class OpenAiVisionBackend final : public HttpVisionBackend {
public:
    /// `openai`: the OpenAI origin (/v1/chat/completions below it).
    OpenAiVisionBackend(std::string api_key, const qorva_base::Environment& env,
                        qorva_egress::EgressClient client,
                        std::string_view openai = SpeechEndpoints{}.openai,
                        const VisionEndpoints& endpoints = {});

private:
    [[nodiscard]] std::string endpoint() const override { return m_endpoint; }
    void add_headers(qorva_egress::EgressRequestBuilder& request) const override;
    [[nodiscard]] nlohmann::json body(std::string_view mime_type, const std::string& data,
                                      std::string_view prompt) const override;
    [[nodiscard]] std::string_view answer_pointer() const override {
        return "/choices/0/message/content";
    }
    std::string m_endpoint;
};

class GeminiVisionBackend final : public HttpVisionBackend {
public:
    GeminiVisionBackend(std::string api_key, const qorva_base::Environment& env,
                        qorva_egress::EgressClient client, const VisionEndpoints& endpoints = {});

    /// The models collection: "<origin>/v1beta/models".
    [[nodiscard]] const std::string& base_url() const { return m_base_url; }

private:
    [[nodiscard]] std::string endpoint() const override;
    void add_headers(qorva_egress::EgressRequestBuilder& request) const override;
    [[nodiscard]] nlohmann::json body(std::string_view mime_type, const std::string& data,
                                      std::string_view prompt) const override;
    [[nodiscard]] std::string_view answer_pointer() const override {
        return "/candidates/0/content/parts/0/text";
    }
    std::string m_base_url;
};

/// Downloads an image with a GET; stops one byte past `qorva_tools::max_vision_image_bytes`
/// (or before reading when the Content-Length says more) and reports the size.
class HttpImageFetcher final : public qorva_tools::ImageFetcher {
public:
    explicit HttpImageFetcher(qorva_egress::EgressClient client,
                              std::chrono::milliseconds timeout = VisionEndpoints{}.image_fetch);

    [[nodiscard]] std::expected<std::string, qorva_tools::ImageFetchError>
    fetch_image(std::string_view url, const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
    std::chrono::milliseconds m_timeout;
};

/// Anthropic when `ANTHROPIC_API_KEY` is set, else OpenAI with `OPENAI_API_KEY`, else Gemini
/// with `GEMINI_API_KEY`, else nothing; logs the choice under `qorva_agent::tool_backends`.
[[nodiscard]] std::shared_ptr<const qorva_tools::VisionBackend>
select_vision_backend(const qorva_base::Environment& env = qorva_base::process_environment(),
                      const BackendNetwork& network = {}, const VisionEndpoints& endpoints = {},
                      std::string_view openai = SpeechEndpoints{}.openai);

/// Sets the factory of `VisionAnalyze`: the backend is chosen (and its choice logged) when the
/// registry builds the tool, from the build context's environment, with a new image downloader
/// over its own client; without a backend the factory declines.
void set_vision_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                             VisionEndpoints endpoints, std::string openai,
                             qorva_tools::WebUrlChecks url_checks = {});

} // namespace qorva_agent::backends
