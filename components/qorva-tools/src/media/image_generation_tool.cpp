/*
 * Turns a prompt and an aspect name into one image generation request and reports the answer as
 * compact JSON. Both entry points meet in run, which trims and checks the prompt, maps the aspect
 * to a fixed size, calls the backend and then checks the length and the address of what came back
 * before reporting it. Bad input, backend errors and refused answers all become error outputs
 * built on the same base object, so a reader of the JSON finds the same members in each.
 */
#include <qorva_tools/media/image_generation_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <utility>

namespace qorva_tools {
namespace {

using nlohmann::json;

/// Every failure answer carries the same three members beside its own.
json failure_base() { return json{{"freeFallbackUsed", false}, {"image", nullptr}, {"success", false}}; }

// Used for problems found by this tool itself; unlike backend_failure it adds no "details" member.
ToolOutput failure(std::string message) {
    auto body = failure_base();
    body["error"] = std::move(message);
    return ToolOutput::error(qorva_json::to_compact(body));
}

// Gives the reader two texts: "error" holds the short form from display(), and "details" holds
// advice chosen by the kind of error. Both contain the backend's own message.
ToolOutput backend_failure(const ImageGenError& error) {
    using Kind = ImageGenError::Kind;
    std::string details;
    switch (error.kind) {
    // The message is passed on without advice in front of it; the other kinds put a sentence
    // before it.
    case Kind::NotConfigured:
        details = error.message;
        break;
    case Kind::NoProvider:
        details = "No image generation provider configured. Set one of GOOGLE_API_KEY, "
                  "OPENAI_API_KEY, or FAL_KEY. Error: " +
                  error.message;
        break;
    case Kind::UpstreamRejected:
        details = "The image generation provider rejected this prompt (safety filter or policy "
                  "violation). Error: " +
                  error.message;
        break;
    case Kind::InsufficientCredits:
        details = "Insufficient credits or payment required. Please top up your image-generation "
                  "provider account. Error: " +
                  error.message;
        break;
    case Kind::GenerationFailed:
        details = "There was a problem generating the image. Error: " + error.message;
        break;
    }
    auto body = failure_base();
    body["details"] = std::move(details);
    body["error"] = "Error generating image: " + error.display();
    return ToolOutput::error(qorva_json::to_compact(body));
}

// Returns a pointer into input, valid only while input lives unchanged. Null covers three cases
// alike: input is no object, the member is absent, or it is not a string. A numeric prompt is
// therefore reported as a missing one.
const std::string* string_member(const json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

} // namespace

std::string ImageGenError::display() const {
    switch (kind) {
    case Kind::NotConfigured: return "image generation backend is not configured: " + message;
    case Kind::NoProvider: return "no image generation provider configured: " + message;
    case Kind::UpstreamRejected: return "upstream rejected prompt: " + message;
    case Kind::InsufficientCredits: return "insufficient credits or payment required: " + message;
    case Kind::GenerationFailed: return "image generation failed: " + message;
    }
    // Reached only for a kind outside the cases above; the bare message is then still shown.
    return message;
}

std::string_view image_aspect_name(ImageAspect aspect) {
    switch (aspect) {
    case ImageAspect::Square: return "square";
    case ImageAspect::Portrait: return "portrait";
    // Landscape leaves the switch and shares the final return, so a value outside the enumeration
    // is also named "landscape".
    case ImageAspect::Landscape: break;
    }
    return "landscape";
}

// Works together with image_aspect_height: landscape gives 1536 x 1024, portrait 1024 x 1536 and
// square 1024 x 1024. Changing one function without the other would break these pairs.
std::uint32_t image_aspect_width(ImageAspect aspect) {
    return aspect == ImageAspect::Landscape ? 1536 : 1024;
}

std::uint32_t image_aspect_height(ImageAspect aspect) {
    return aspect == ImageAspect::Portrait ? 1536 : 1024;
}

// Never fails: case and surrounding blanks are ignored, so " Portrait " gives Portrait, while an
// absent or unknown text such as "wide" falls back to Landscape, the default that the schema
// announces.
ImageAspect parse_aspect_ratio(std::optional<std::string_view> text) {
    if (!text) return ImageAspect::Landscape;
    const auto name = qorva_base::to_ascii_lowercase(qorva_base::trim(*text));
    if (name == "square") return ImageAspect::Square;
    if (name == "portrait") return ImageAspect::Portrait;
    return ImageAspect::Landscape;
}

ImageGenerateTool::ImageGenerateTool(std::shared_ptr<const ImageGenBackend> backend,
                                     qorva_egress::HostResolver resolver)
    : CatalogTool(ToolKind::ImageGenerate), m_backend(std::move(backend)),
      m_resolver(std::move(resolver)) {}

json ImageGenerateTool::input_schema() const {
    json properties = json::object();
    properties["prompt"] = json{
        {"type", "string"},
        {"description", "The text prompt describing the desired image. Be detailed and descriptive."}};
    properties["aspect_ratio"] =
        json{{"type", "string"},
             {"enum", json::array({"landscape", "square", "portrait"})},
             {"description", "Aspect ratio: 'landscape' (16:9), 'portrait' (9:16), 'square' (1:1)."},
             {"default", "landscape"}};
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", json::array({"prompt"})}};
}

// Has to cope with input that has not been checked, so both members may be missing. The aspect is
// shown as the caller wrote it, not as parse_aspect_ratio would read it, and the prompt is cut
// after 60 code points so that no UTF-8 character is split.
std::string ImageGenerateTool::tool_call_summary(const json& input) const {
    const auto* aspect = string_member(input, "aspect_ratio");
    const auto* prompt = string_member(input, "prompt");
    return fmt::format("image_generate({}): {}", aspect ? std::string_view(*aspect) : "landscape",
                       prompt ? qorva_base::truncate_to_code_points(*prompt, 60)
                              : std::string_view("<missing>"));
}

// No context means no token from the caller, so a default-constructed one is passed.
ToolOutput ImageGenerateTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput ImageGenerateTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput ImageGenerateTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto* prompt = string_member(input, "prompt");
    // A missing prompt becomes an empty view, so it takes the same branch as one made only of
    // blanks.
    const auto trimmed = prompt ? qorva_base::trim(*prompt) : std::string_view();
    if (trimmed.empty()) return failure("Prompt is required and must be a non-empty string");

    const auto* aspect_text = string_member(input, "aspect_ratio");
    const auto aspect = parse_aspect_ratio(aspect_text ? std::optional<std::string_view>(*aspect_text)
                                                       : std::nullopt);
    // The backend gets the trimmed prompt and the normalised aspect name, never the caller's own
    // spelling. The text is copied into the request because trimmed only points into input.
    ImageGenRequest request{.prompt = std::string(trimmed),
                            .aspect_ratio = std::string(image_aspect_name(aspect)),
                            .width = image_aspect_width(aspect),
                            .height = image_aspect_height(aspect)};
    auto image = m_backend->generate(std::move(request), cancel);
    if (!image) return backend_failure(image.error());

    const auto size = image->url.size();
    // Measures the string in the url member, since that is what would be put into the answer. A
    // string exactly at the limit still passes.
    if (size > max_generated_image_bytes)
        return failure(fmt::format("Image payload too large: {} bytes (limit {} bytes).", size,
                                   max_generated_image_bytes));
    // A backend answer is outside input too: an image URL into the local network must not
    // reach the model, which would fetch or show it. Plain http URLs get the same test.
    const std::string_view url = image->url;
    if ((url.starts_with("https://") || url.starts_with("http://")) &&
        !qorva_egress::is_public_url(url, m_resolver))
        return failure("Backend returned a URL that points at a private/internal network address "
                       "\xE2\x80\x94 refusing to surface it: " +
                       std::string(qorva_base::truncate_to_code_points(url, 80)));

    // The url and provider strings are moved out here, so the checks above, and the view they use,
    // must come before this point. Width and height are taken from the backend's answer and not
    // from the request, so the report gives the size the backend states.
    const json result{{"freeFallbackUsed", false}, {"height", image->height},
                      {"image", std::move(image->url)}, {"success", true},
                      {"usedProvider", std::move(image->provider)}, {"width", image->width}};
    return ToolOutput::success(qorva_json::to_compact(result));
}

} // namespace qorva_tools
