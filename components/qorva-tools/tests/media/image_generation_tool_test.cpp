/*
 * Checks what ImageGenerateTool sends to its backend and how it turns the answer into JSON for the
 * model. A scripted backend records the requests and returns a prepared image or error, and a
 * fixed resolver replaces name lookup, so results do not depend on a provider or on DNS. A call
 * goes from input checks to the backend, and the returned URL is then checked before it is shown.
 * The tests compare whole output strings, so wording and key order are part of what they pin.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/media/image_generation_tool.hpp>

namespace qorva_tools {
namespace {
namespace image_generation_tool_test {

using nlohmann::json;

/// Answers every call with one scripted result and keeps the requests.
class ScriptedImageBackend final : public ImageGenBackend {
public:
    explicit ScriptedImageBackend(std::expected<GeneratedImage, ImageGenError> answer)
        : m_answer(std::move(answer)) {}
    std::expected<GeneratedImage, ImageGenError>
    generate(ImageGenRequest request, const qorva_runtime::CancelToken&) const override {
        // The lock covers both the list and the answer. The answer is returned as a copy, so the
        // same script serves repeated calls.
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        return m_answer;
    }
    // Hands out a copy made under the lock, so a test can inspect it without holding the mutex.
    std::vector<ImageGenRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::expected<GeneratedImage, ImageGenError> m_answer;
    // Both members are mutable because generate() is const in the interface but still has to lock
    // and record.
    mutable std::mutex m_mutex;
    mutable std::vector<ImageGenRequest> m_requests;
};

GeneratedImage image(std::string url) {
    // Width and height differ, so a tool that swapped them would fail the output comparison.
    return GeneratedImage{.url = std::move(url), .provider = "Test Images", .width = 8, .height = 4};
}

/// `public.test` is a public host, `inside.test` resolves into the local network.
std::vector<qorva_egress::IpAddress> answer_names(const std::string& host) {
    if (host == "public.test") return {*qorva_egress::IpAddress::parse("93.184.216.34")};
    if (host == "inside.test") return {*qorva_egress::IpAddress::parse("10.1.2.3")};
    // Other names, such as unknown.test below, resolve to no address at all.
    return {};
}

// Keeps a shared pointer to the backend so tests can read the requests after the tool has run.
// backend must stay declared before tool: members are initialised in declaration order, and the
// tool's initialiser reads it.
struct Fixture {
    std::shared_ptr<ScriptedImageBackend> backend;
    ImageGenerateTool tool;
    explicit Fixture(std::expected<GeneratedImage, ImageGenError> answer =
                         image("https://public.test/cat.png"))
        : backend(std::make_shared<ScriptedImageBackend>(std::move(answer))),
          tool(backend, answer_names) {}
};

TEST(ImageGenerateTool, DefinitionAsTheModelSeesIt) {
    Fixture f;
    EXPECT_EQ(f.tool.name(), "image_generate");
    EXPECT_EQ(f.tool.input_schema(), json::parse(R"({
        "properties": {
            "aspect_ratio": {"default": "landscape",
                             "description": "Aspect ratio: 'landscape' (16:9), 'portrait' (9:16), 'square' (1:1).",
                             "enum": ["landscape", "square", "portrait"], "type": "string"},
            "prompt": {"description": "The text prompt describing the desired image. Be detailed and descriptive.",
                       "type": "string"}
        },
        "required": ["prompt"],
        "type": "object"
    })"));
    // This is the payload cap of 10485760 bytes plus 4096, so an image of the largest accepted
    // size still fits together with the JSON around it.
    EXPECT_EQ(f.tool.max_result_size(), 10489856u);
    EXPECT_TRUE(f.tool.is_read_only(json::object()));
    EXPECT_EQ(f.tool.category(), ToolCategory::Info);
    // The summary must cope with input that has not been validated, even an array in place of an
    // object.
    EXPECT_EQ(f.tool.tool_call_summary(json::object()), "image_generate(landscape): <missing>");
    EXPECT_EQ(f.tool.tool_call_summary(json::array()), "image_generate(landscape): <missing>");
    // The aspect ratio is shown as given, spaces included and not mapped to a known name. The
    // prompt is cut from 100 to 60 characters.
    EXPECT_EQ(f.tool.tool_call_summary({{"prompt", std::string(100, 'p')}, {"aspect_ratio", " Wide "}}),
              "image_generate( Wide ): " + std::string(60, 'p'));
}

TEST(ImageGenerateTool, PromptIsRequiredAndSentTrimmed) {
    // nlohmann::json sorts object keys, which is why the expected text lists them alphabetically.
    const std::string refused =
        R"({"error":"Prompt is required and must be a non-empty string","freeFallbackUsed":false,"image":null,"success":false})";
    // Missing, blank and non-string prompts get the same refusal, as does input that is no object.
    // The empty request list shows that the tool refuses before it calls the backend.
    for (const auto& input : {json::object(), json{{"prompt", "  \n "}}, json{{"prompt", 7}}, json::array()}) {
        Fixture f;
        EXPECT_EQ(f.tool.execute(input), ToolOutput::error(refused)) << input.dump();
        EXPECT_TRUE(f.backend->requests().empty());
    }
    Fixture f;
    // U+3000 is the ideographic space, so trimming has to handle Unicode white space as well as
    // ASCII. The 8 x 4 in the output is the size the backend reported, not the 1536 x 1024 that
    // was requested.
    EXPECT_EQ(f.tool.execute({{"prompt", "\u3000 a red fox \n"}}),
              ToolOutput::success(R"({"freeFallbackUsed":false,"height":4,"image":"https://public.test/cat.png","success":true,"usedProvider":"Test Images","width":8})"));
    ASSERT_EQ(f.backend->requests().size(), 1u);
    EXPECT_EQ(f.backend->requests()[0],
              (ImageGenRequest{.prompt = "a red fox", .aspect_ratio = "landscape", .width = 1536, .height = 1024}));
}

TEST(ImageGenerateTool, AspectRatios) {
    struct Case {
        // Held as JSON so that a row can also carry a number or null.
        json aspect;
        std::string name;
        std::uint32_t width, height;
    };
    // " Portrait " shows that case and surrounding spaces are ignored. Unknown, empty and
    // non-string values fall back to landscape without an error.
    const std::vector<Case> cases = {
        {" Portrait ", "portrait", 1024, 1536}, {"square", "square", 1024, 1024},
        {"wide", "landscape", 1536, 1024},      {"", "landscape", 1536, 1024},
        {3, "landscape", 1536, 1024},           {nullptr, "landscape", 1536, 1024},
    };
    for (const auto& c : cases) {
        Fixture f;
        json input{{"prompt", "x"}};
        // A null row means that the member is left out, so it tests a missing aspect ratio and not
        // an explicit null.
        if (!c.aspect.is_null()) input["aspect_ratio"] = c.aspect;
        EXPECT_FALSE(f.tool.execute(input).is_error);
        ASSERT_EQ(f.backend->requests().size(), 1u);
        const auto request = f.backend->requests()[0];
        EXPECT_EQ(request.aspect_ratio, c.name) << c.aspect.dump();
        EXPECT_EQ(request.width, c.width) << c.aspect.dump();
        EXPECT_EQ(request.height, c.height) << c.aspect.dump();
    }
}

TEST(ImageGenerateTool, AnswersIntoTheLocalNetworkAreNotSurfaced) {
    // Builds the expected refusal. The escaped bytes are the UTF-8 form of an em dash, and the
    // order of the members here does not matter because dump() sorts them.
    const auto refused = [](const std::string& shown) {
        return ToolOutput::error(json{{"error", "Backend returned a URL that points at a private/internal "
                                                "network address \xE2\x80\x94 refusing to surface it: " +
                                                    shown},
                                      {"freeFallbackUsed", false},
                                      {"image", nullptr},
                                      {"success", false}}
                                     .dump());
    };
    // The URL is 18 + 100 = 118 characters long. The refusal shows its first 80, which is the
    // prefix and 62 letters.
    const std::string long_loopback = "https://127.0.0.1/" + std::string(100, 'a');
    struct Case {
        std::string url;
        std::optional<ToolOutput> expected; // nothing: surfaced
    };
    // inside.test is refused for the address it resolves to, although its name looks harmless.
    // unknown.test resolves to nothing and is refused too, so a failed lookup does not let a URL
    // through.
    const std::vector<Case> cases = {
        {"https://public.test/cat.png", std::nullopt},
        {"http://public.test/cat.png", std::nullopt},
        {long_loopback, refused(long_loopback.substr(0, 80))},
        {"https://inside.test/cat.png", refused("https://inside.test/cat.png")},
        // Plain http into the local network is refused as well.
        {"http://192.168.1.5/cat.png", refused("http://192.168.1.5/cat.png")},
        {"http://unknown.test/cat.png", refused("http://unknown.test/cat.png")},
        // Data URLs carry the image itself: nothing to reach.
        {"data:image/png;base64,AAAA", std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f(image(c.url));
        const auto out = f.tool.execute({{"prompt", "x"}});
        if (c.expected) {
            EXPECT_EQ(out, *c.expected) << c.url;
        } else {
            EXPECT_FALSE(out.is_error) << c.url;
            EXPECT_EQ(json::parse(out.output).at("image"), c.url);
        }
    }
}

TEST(ImageGenerateTool, PayloadCap) {
    const std::string prefix = "data:image/png;base64,";
    // The prefix length is subtracted so that the whole data URL is exactly at the cap. The limit
    // counts the encoded text, prefix included, and not the decoded image.
    Fixture exact(image(prefix + std::string(max_generated_image_bytes - prefix.size(), 'A')));
    EXPECT_FALSE(exact.tool.execute({{"prompt", "x"}}).is_error);
    // One more character gives 10485761 bytes, the smallest size that is refused.
    Fixture over(image(prefix + std::string(max_generated_image_bytes + 1 - prefix.size(), 'A')));
    EXPECT_EQ(over.tool.execute({{"prompt", "x"}}),
              ToolOutput::error(R"({"error":"Image payload too large: 10485761 bytes (limit 10485760 bytes).","freeFallbackUsed":false,"image":null,"success":false})"));
}

TEST(ImageGenerateTool, BackendFailuresAreWordedForTheUser) {
    using Kind = ImageGenError::Kind;
    // error is the text of the failure itself, to which the tool adds "Error generating image: ".
    // details is the longer advice placed beside it.
    struct Case {
        Kind kind;
        std::string error;
        std::string details;
    };
    // NotConfigured passes the backend's message on unchanged as details. The other kinds put
    // advice in front of it.
    const std::vector<Case> cases = {
        {Kind::NotConfigured, "image generation backend is not configured: m", "m"},
        {Kind::NoProvider, "no image generation provider configured: m",
         "No image generation provider configured. Set one of GOOGLE_API_KEY, OPENAI_API_KEY, or "
         "FAL_KEY. Error: m"},
        {Kind::UpstreamRejected, "upstream rejected prompt: m",
         "The image generation provider rejected this prompt (safety filter or policy violation). "
         "Error: m"},
        {Kind::InsufficientCredits, "insufficient credits or payment required: m",
         "Insufficient credits or payment required. Please top up your image-generation provider "
         "account. Error: m"},
        {Kind::GenerationFailed, "image generation failed: m",
         "There was a problem generating the image. Error: m"},
    };
    for (const auto& c : cases) {
        Fixture f(std::unexpected(ImageGenError{c.kind, "m"}));
        EXPECT_EQ(f.tool.execute({{"prompt", "x"}}),
                  ToolOutput::error(json{{"details", c.details},
                                         {"error", "Error generating image: " + c.error},
                                         {"freeFallbackUsed", false},
                                         {"image", nullptr},
                                         {"success", false}}
                                        .dump()));
    }
}

} // namespace image_generation_tool_test
} // namespace
} // namespace qorva_tools
