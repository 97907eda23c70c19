/*
 * Answers a question about an image found at a URL. Both execute entry points lead to run, which
 * reads the arguments, checks the URL, fetches the bytes, checks their size and signature, and
 * then asks the vision backend. The first step that fails ends the call with a JSON error, so the
 * order of the steps decides which message the caller sees.
 */
#include <qorva_tools/media/vision_tools.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/media/url_check.hpp>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "qorva_tools::vision_tools";

// The text travels as a JSON object with success set to false inside an error output, so a caller
// can read failures and answers in the same form.
ToolOutput failure(std::string message) {
    return ToolOutput::error(
        qorva_json::to_compact(json{{"error", std::move(message)}, {"success", false}}));
}

// Shared by the fetcher's own size refusal and the check on the fetched bytes, so both give the
// same wording.
std::string too_large(std::uint64_t bytes) {
    return fmt::format("Image too large for vision API: {} bytes (limit {} bytes)", bytes,
                       max_vision_image_bytes);
}

// The size test must come first, because substr throws when its start lies beyond the end. Four
// bytes at offset 8 need a head of at least 12.
bool starts(std::string_view head, std::size_t at, std::string_view bytes) {
    return head.size() >= at + bytes.size() && head.substr(at, bytes.size()) == bytes;
}

} // namespace

// The returned views point at string literals, so they stay valid after head is gone.
std::optional<std::string_view> sniff_image_mime(std::string_view head) {
    using namespace std::string_view_literals;
    if (starts(head, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts(head, 0, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts(head, 0, "GIF87a"sv) || starts(head, 0, "GIF89a"sv)) return "image/gif";
    if (starts(head, 0, "BM"sv)) return "image/bmp";
    // RIFF is a container used by other formats as well, so the WEBP mark at offset 8 is needed
    // too. Bytes 4 to 7 hold a length and are not compared.
    if (starts(head, 0, "RIFF"sv) && starts(head, 8, "WEBP"sv)) return "image/webp";
    return std::nullopt;
}

std::string vision_prompt(std::string_view question) {
    return "Fully describe and explain everything about this image, then answer the following "
           "question:\n\n" +
           std::string(question);
}

VisionTool::VisionTool(std::shared_ptr<const VisionBackend> backend,
                       std::shared_ptr<const ImageFetcher> fetcher, WebUrlChecks checks)
    : CatalogTool(ToolKind::VisionAnalyze), m_backend(std::move(backend)),
      m_fetcher(std::move(fetcher)), m_checks(std::move(checks)) {}

json VisionTool::input_schema() const {
    json properties = json::object();
    properties["image_url"] =
        json{{"type", "string"}, {"description", "HTTP/HTTPS URL of the image to analyze."}};
    properties["question"] =
        json{{"type", "string"},
             {"description", "Specific question or request about the image. The model will also "
                             "produce a full description of the image."}};
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", json::array({"image_url", "question"})}};
}

ToolOutput VisionTool::execute(json input) const { return run(input, qorva_runtime::CancelToken()); }

ToolOutput VisionTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

// An input that is not an object leaves url empty and is reported as a missing image_url.
ToolOutput VisionTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    std::string url;
    if (input.is_object()) {
        const auto it = input.find("image_url");
        if (it != input.end() && it->is_string())
            url = std::string(qorva_base::trim(it->get_ref<const std::string&>()));
    }
    if (url.empty()) return failure("Missing required parameter: 'image_url'");
    std::string question;
    {
        // A non-empty url proves that input is an object, so that test is not repeated here.
        const auto it = input.find("question");
        if (it != input.end() && it->is_string()) question = it->get<std::string>();
    }
    if (question.empty()) return failure("Missing required parameter: 'question'");

    // Both URL checks return a text when they refuse. They run before the fetch, so a refused URL
    // does not reach the fetcher.
    if (auto refused = validate_media_url(url)) return failure(std::move(*refused));
    if (auto blocked = media_website_policy_step(url, log_target, m_checks.website.get()))
        return failure(std::move(*blocked));

    auto image = m_fetcher->fetch_image(url, cancel);
    if (!image) {
        // A reported size takes precedence over the fetcher's message.
        if (image.error().too_large_bytes) return failure(too_large(*image.error().too_large_bytes));
        return failure(std::move(image.error().message));
    }
    if (image->size() < min_vision_image_bytes)
        return failure(fmt::format("Image too small to be valid ({} bytes)", image->size()));
    // Measures the bytes that arrived, even though the fetcher can report an oversize image
    // itself. An image of exactly the limit passes.
    if (image->size() > max_vision_image_bytes) return failure(too_large(image->size()));
    // The type comes from the leading bytes, not from the URL's extension.
    const auto mime = sniff_image_mime(*image);
    if (!mime)
        return failure("Unsupported image format (only PNG, JPEG, GIF, BMP, WEBP are supported)");

    // The backend gets the sniffed type, the raw bytes and the question wrapped in the prompt;
    // image stays intact, as its size is needed for the answer.
    auto answer = m_backend->analyze_image(*mime, *image, vision_prompt(question), cancel);
    if (!answer) return failure(std::move(answer.error()));
    const json result{
        {"analysis", std::move(*answer)},
        {"bytes", image->size()},
        {"mime", *mime},
        {"success", true},
    };
    return ToolOutput::success(qorva_json::to_compact(result));
}

} // namespace qorva_tools
