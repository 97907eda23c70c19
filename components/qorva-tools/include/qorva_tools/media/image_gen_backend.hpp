#pragma once
// The service behind `image_generate`: a text prompt in, a reference to one generated image out.
// The implementations (OpenAI, fal, Gemini, Hugging Face and the keyless public fallback) live
// with the other tool backends and one is chosen at start-up.
//
//     auto image = backend->generate({.prompt = "a red fox", .aspect_ratio = "square",
//                                     .width = 1024, .height = 1024}, cancel);
//     if (image) show(image->url);   // https URL or "data:image/png;base64,…"
//
// Backends are immutable and shared; calls may overlap. `generate` blocks until the service
// answered, failed, timed out or `cancel` was cancelled.

#include <cstdint>
#include <expected>
#include <string>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {

struct ImageGenRequest {
    /// Sent unchanged.
    std::string prompt;
    /// "landscape", "square" or "portrait".
    std::string aspect_ratio;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ImageGenRequest&, const ImageGenRequest&) = default;
};

struct GeneratedImage {
    /// The service's image URL, a "data:image/png;base64," URL, or a URL that renders the prompt.
    std::string url;
    /// The service's display name ("OpenAI DALL-E 3").
    std::string provider;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};

/// A failed generation: which way it failed, and the backend's text (starting with its label).
struct ImageGenError {
    enum class Kind {
        NotConfigured,
        NoProvider,
        UpstreamRejected,
        InsufficientCredits,
        GenerationFailed,
    };
    Kind kind = Kind::GenerationFailed;
    std::string message;

    /// "upstream rejected prompt: <message>" and the like, one prefix per kind.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ImageGenError&, const ImageGenError&) = default;
};

class ImageGenBackend {
public:
    virtual ~ImageGenBackend() = default;
    [[nodiscard]] virtual std::expected<GeneratedImage, ImageGenError>
    generate(ImageGenRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
};

} // namespace qorva_tools
