#pragma once
// The two services behind `vision_analyze`: the image download and the multimodal model that
// looks at it. The implementations (Anthropic, OpenAI, Gemini, and the HTTP download) live with
// the other tool backends and are chosen at start-up.
//
//     auto bytes = fetcher->fetch_image(url, cancel);            // expected<string, ImageFetchError>
//     auto answer = backend->analyze_image("image/png", *bytes, prompt, cancel);
//
// Both are immutable and shared: any number of calls may run at once on one object. Each
// operation blocks until done, failed, or `cancel` is cancelled (which ends it as a failure).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {

/// The largest image the vision tool sends (20 MiB); a download stops one byte past it.
inline constexpr std::uint64_t max_vision_image_bytes = 20971520;

/// A failed download: the message the tool shows, or the size that put the image over
/// `max_vision_image_bytes` (the declared Content-Length, else the bytes received).
struct ImageFetchError {
    std::string message;
    std::optional<std::uint64_t> too_large_bytes;
};

class ImageFetcher {
public:
    virtual ~ImageFetcher() = default;
    /// The response body of a GET of `url`.
    [[nodiscard]] virtual std::expected<std::string, ImageFetchError>
    fetch_image(std::string_view url, const qorva_runtime::CancelToken& cancel) const = 0;
};

class VisionBackend {
public:
    virtual ~VisionBackend() = default;
    /// The model's answer about `image` (of type `mime_type`) to `prompt`, or an error text.
    [[nodiscard]] virtual std::expected<std::string, std::string>
    analyze_image(std::string_view mime_type, std::string_view image, std::string_view prompt,
                  const qorva_runtime::CancelToken& cancel) const = 0;
};

} // namespace qorva_tools
