/*
 * Checks the image generation backends against a loopback server, from the request each one sends
 * to the image or typed error it returns. Services that answer with a link have it passed on,
 * those that answer with image data have it turned into a data URL, and Pollinations builds the
 * URL itself and merely probes it. Failed HTTP statuses go through one shared classifier, which is
 * also tested by itself. The last tests cover the prompt helpers and the choice of a backend from
 * environment keys. Queued answers are used in order, so calls must follow the order of the queue.
 */
#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/image_gen.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

namespace qorva_agent::backends {
namespace {
namespace image_gen_test {

namespace tk = qorva_testkit;
using nlohmann::json;
using qorva_runtime::CancelToken;
using qorva_tools::GeneratedImage;
using qorva_tools::ImageGenError;
using qorva_tools::ImageGenRequest;
using Kind = qorva_tools::ImageGenError::Kind;
using testing::RecordingPolicy;
using testing::TestResolver;

// The log target under which both the backend selection and the Pollinations warning are recorded.
constexpr std::string_view target = "qorva_agent::tool_backends::image_gen";

// Bundles what a backend needs to reach the loopback server; each test creates its own, so queued
// answers and the request log do not carry over.
struct Net {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;
    BackendNetwork network() { return testing::loopback_network(resolver, policy); }
    qorva_egress::EgressClient client() { return shared_http_client(network()); }
    // The Gemini base ends in a slash on purpose: the expected path below has a single leading
    // slash, so the backend has to cope with a base written either way.
    ImageGenEndpoints endpoints() {
        return {.fal = server.url(), .gemini = server.url() + "/", .huggingface = server.url(),
                .pollinations = server.url()};
    }
};

// The aspect name and the pixel size are set independently, which lets a test give a name and a
// size that disagree. The default size is the landscape one.
ImageGenRequest request(std::string aspect, std::uint32_t width = 1536, std::uint32_t height = 1024) {
    return {.prompt = "a cat", .aspect_ratio = std::move(aspect), .width = width, .height = height};
}

TEST(ImageGenBackends, BodiesHeadersAndPathsAsTheServicesReadThem) {
    Net net;
    // Holds a call, the answer to it, the request it must produce and the image that must come
    // back. "auth" is the name and value of the one header that carries the key.
    struct Case {
        std::shared_ptr<const qorva_tools::ImageGenBackend> backend;
        ImageGenRequest request;
        tk::Response answer;
        std::string path;
        std::string body;
        std::pair<std::string, std::string> auth;
        GeneratedImage image;
    };
    const auto openai = [&] { return std::make_shared<OpenAiImageBackend>("ok", net.client(), net.server.url(), net.endpoints()); };
    const json openai_answer{{"data", {{{"url", "https://img.test/1.png"}}}}};
    // Left open after the "size" key so that each OpenAI case can append its own value; the keys
    // before it are the same for all three.
    const std::string openai_body = R"({"model":"dall-e-3","n":1,"prompt":"a cat","quality":"standard","size":)";
    std::vector<Case> cases;
    // DALL-E is asked for 1024x1792 although the request says 1024x1536, and the returned image
    // reports the size that was asked of the service, not the caller's.
    cases.push_back({openai(), request("portrait", 1024, 1536), tk::Response::json_value(200, openai_answer),
                     "/v1/images/generations", openai_body + R"("1024x1792"})", {"authorization", "Bearer ok"},
                     {"https://img.test/1.png", "OpenAI DALL-E 3", 1024, 1792}});
    cases.push_back({openai(), request("square", 1024, 1024), tk::Response::json_value(200, openai_answer),
                     "/v1/images/generations", openai_body + R"("1024x1024"})", {"authorization", "Bearer ok"},
                     {"https://img.test/1.png", "OpenAI DALL-E 3", 1024, 1024}});
    // Only the exact names count: "Square" is landscape, whatever the caller asked for.
    cases.push_back({openai(), request("Square", 1024, 1024), tk::Response::json_value(200, openai_answer),
                     "/v1/images/generations", openai_body + R"("1792x1024"})", {"authorization", "Bearer ok"},
                     {"https://img.test/1.png", "OpenAI DALL-E 3", 1792, 1024}});
    // fal gets a named size instead of pixels, so "portrait" becomes "portrait_4_3" and the result
    // repeats the caller's 1024x1536.
    cases.push_back({std::make_shared<FalFluxBackend>("fk", net.client(), net.endpoints()),
                     request("portrait", 1024, 1536),
                     tk::Response::json_value(200, json{{"images", {{{"url", "https://fal.test/2.png"}}}}}),
                     "/fal-ai/flux/schnell", R"({"image_size":"portrait_4_3","prompt":"a cat"})",
                     {"authorization", "Key fk"}, {"https://fal.test/2.png", "FAL FLUX schnell", 1024, 1536}});
    // The service answers with base64 text, which goes into the data URL as it is. The body holds
    // no size, so the result repeats the request's width and height.
    cases.push_back({std::make_shared<GeminiImagenBackend>("gk", net.client(), net.endpoints()),
                     request("landscape"),
                     tk::Response::json_value(200, json{{"predictions", {{{"bytesBase64Encoded", "QUJD"}}}}}),
                     "/v1beta/models/imagen-3.0-generate-002:generateImages",
                     R"({"config":{"numberOfImages":1},"prompts":[{"text":"a cat"}]})", {"x-goog-api-key", "gk"},
                     {"data:image/png;base64,QUJD", "Gemini Imagen 3", 1536, 1024}});
    // Here the answer is raw bytes, and the backend encodes them: the five bytes of "\x89PNG!"
    // become "iVBORyE=". The data URL says image/png although the answer was labelled image/jpeg,
    // so the label is fixed and not taken from the response.
    cases.push_back({std::make_shared<HuggingFaceFluxBackend>("hk", net.client(), net.endpoints()),
                     request("square", 1024, 1024), tk::Response::text(200, "\x89PNG!", "image/jpeg"),
                     "/models/black-forest-labs/FLUX.1-schnell", R"({"inputs":"a cat"})",
                     {"authorization", "Bearer hk"},
                     {"data:image/png;base64,iVBORyE=", "Hugging Face FLUX.1-schnell", 1024, 1024}});
    // Queues all answers up front, in case order. They are moved out of the cases, so c.answer
    // must not be read after this loop.
    for (auto& c : cases) net.server.enqueue(std::move(c.answer));
    // Calls run in the same order as the queue, which also makes the index usable for the recorded
    // requests below.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].backend->generate(cases[i].request, CancelToken()), cases[i].image) << i;
    }
    const auto requests = net.server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST") << i;
        EXPECT_EQ(requests[i].target, cases[i].path) << i;
        EXPECT_EQ(requests[i].body, cases[i].body) << i;
        EXPECT_EQ(requests[i].header(cases[i].auth.first), cases[i].auth.second) << i;
        EXPECT_EQ(requests[i].header("content-type"), "application/json") << i;
    }
    // Index 5 is the Hugging Face case, after three OpenAI cases, fal and Gemini. It is the one
    // whose answer is the image itself, so it asks for an image type.
    EXPECT_EQ(requests[5].header("accept"), "image/png");
}

TEST(ImageGenBackends, TheClassifier) {
    // Far longer than the excerpt, so the expected text is its first 400 characters.
    const std::string long_body(2000, 'e');
    struct Case {
        std::uint16_t status;
        std::string body;
        ImageGenError expected;
    };
    // Status 402 means missing credits whatever the body says. A 400 counts as a rejected prompt
    // when the body speaks of blocking, in either case, or of content policy; another 400 stays a
    // plain failure. A 429 is a plain failure too, marked as rate limited. An empty body leaves
    // the message ending in a colon and a space.
    const std::vector<Case> cases = {
        {402, "whatever", {Kind::InsufficientCredits, "svc returned HTTP 402: whatever"}},
        {429, "slow down", {Kind::GenerationFailed, "svc returned HTTP 429 (rate limited): slow down"}},
        {400, "Prompt BLOCKED by filter", {Kind::UpstreamRejected, "svc rejected prompt: Prompt BLOCKED by filter"}},
        {400, "content policy", {Kind::UpstreamRejected, "svc rejected prompt: content policy"}},
        {400, "invalid parameter n", {Kind::GenerationFailed, "svc returned HTTP 400: invalid parameter n"}},
        {401, "", {Kind::GenerationFailed, "svc returned HTTP 401: "}},
        {500, long_body, {Kind::GenerationFailed, "svc returned HTTP 500: " + long_body.substr(0, 400)}},
        // The excerpt counts characters, not bytes.
        {503, std::string(500, 'x') + "\xC3\xA9", {Kind::GenerationFailed, "svc returned HTTP 503: " + std::string(400, 'x')}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_image_gen_failure(c.status, c.body, "svc"), c.expected) << c.status << " " << c.body.substr(0, 20);
    }
    // The two-byte é is the 400th character, so a correct excerpt is 401 bytes long. Cutting at
    // 400 bytes would split it and leave invalid UTF-8 in the message.
    const std::string accents = std::string(399, 'x') + "\xC3\xA9" + "tail";
    EXPECT_EQ(classify_image_gen_failure(500, accents, "svc").message,
              "svc returned HTTP 500: " + std::string(399, 'x') + "\xC3\xA9");
}

// Covers answers that arrive but give no usable image, both on a 200 and on an error status.
TEST(ImageGenBackends, AnswersThatHoldNoImage) {
    Net net;
    struct Case {
        int backend; // 0 OpenAI, 1 fal, 2 Gemini, 3 Hugging Face
        tk::Response answer;
        ImageGenError expected;
    };
    std::vector<Case> cases;
    // An empty expected message marks the case where the text ends in the JSON parser's own words;
    // the loop then compares just the prefix.
    cases.push_back({0, tk::Response::json(200, "not json"), {Kind::GenerationFailed, ""}});
    cases.push_back({0, tk::Response::json_value(200, json{{"data", json::array()}}),
                     {Kind::GenerationFailed, "openai dall-e: missing data[0].url in response"}});
    // A value of the wrong type is reported in the same way as a missing one.
    cases.push_back({1, tk::Response::json_value(200, json{{"images", {{{"url", 5}}}}}),
                     {Kind::GenerationFailed, "fal flux: missing images[0].url in response"}});
    // The first pointer present decides, even when a later one would hold a string.
    cases.push_back({2, tk::Response::json_value(200, json{{"images", {{{"bytesBase64Encoded", 5}}}},
                                                           {"predictions", {{{"bytesBase64Encoded", "QQ=="}}}}}),
                     {Kind::GenerationFailed, "gemini imagen: missing base64 image data in response"}});
    // A 200 with no bytes is an error, since encoding it would give a data URL with nothing in it.
    cases.push_back({3, tk::Response::status_only(200), {Kind::GenerationFailed, "huggingface flux: empty body"}});
    // Error statuses reach the shared classifier with the service's label in front, so its rules
    // hold for the real backends too.
    cases.push_back({3, tk::Response::text(503, "loading"), {Kind::GenerationFailed, "huggingface flux returned HTTP 503: loading"}});
    cases.push_back({1, tk::Response::text(402, "pay"), {Kind::InsufficientCredits, "fal flux returned HTTP 402: pay"}});
    // The order must match the numbers in Case::backend, which index this list.
    const std::vector<std::shared_ptr<const qorva_tools::ImageGenBackend>> backends = {
        std::make_shared<OpenAiImageBackend>("k", net.client(), net.server.url()),
        std::make_shared<FalFluxBackend>("k", net.client(), net.endpoints()),
        std::make_shared<GeminiImagenBackend>("k", net.client(), net.endpoints()),
        std::make_shared<HuggingFaceFluxBackend>("k", net.client(), net.endpoints()),
    };
    for (auto& c : cases) {
        // One answer is queued right before the call that uses it, so the cases may mix backends
        // in any order.
        net.server.enqueue(std::move(c.answer));
        const auto result = backends[c.backend]->generate(request("square"), CancelToken());
        ASSERT_FALSE(result) << c.expected.message;
        if (c.expected.message.empty()) {
            EXPECT_TRUE(result.error().message.starts_with("openai dall-e JSON parse: ")) << result.error().message;
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST(ImageGenBackends, TransportFailuresTimeOutsAndTheBodyCap) {
    Net net;
    // Nothing listens here any more.
    std::string closed_origin;
    {
        // The inner scope destroys the server, which stops it listening, while its address is kept
        // for the calls below.
        tk::LoopbackServer gone;
        closed_origin = gone.url();
    }
    const auto gemini = GeminiImagenBackend("k", net.client(), ImageGenEndpoints{.gemini = closed_origin});
    const auto failed = gemini.generate(request("square"), CancelToken());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("gemini imagen request failed: ")) << failed.error().message;
    // Gemini's message leaves the URL out, while fal's, checked next, includes it. A shared error
    // formatter would therefore have to keep this difference.
    EXPECT_EQ(failed.error().message.find(closed_origin), std::string::npos) << "Gemini keeps its URL out";
    const auto fal = FalFluxBackend("k", net.client(), ImageGenEndpoints{.fal = closed_origin});
    EXPECT_NE(fal.generate(request("square"), CancelToken()).error().message.find(" for url ("), std::string::npos);

    net.server.enqueue(tk::Response::no_answer());
    // The limit is set for this one backend through its endpoints, at 200 ms, so the test need not
    // wait for the normal limit. The message gives it in seconds, as 0.2s.
    const auto slow = HuggingFaceFluxBackend(
        "k", net.client(), ImageGenEndpoints{.huggingface = net.server.url(), .huggingface_limit = std::chrono::milliseconds(200)});
    EXPECT_EQ(slow.generate(request("square"), CancelToken()),
              std::unexpected(ImageGenError{Kind::GenerationFailed, "huggingface flux call timed out after 0.2s"}));

    // An answer that never ends is cut past 16 MiB instead of filling memory.
    net.server.enqueue(tk::Response::stream(200, "application/json",
                                            {tk::Chunk{std::string(max_image_gen_body_bytes, 'x')}, tk::Chunk{"y"}}));
    const auto openai = OpenAiImageBackend("k", net.client(), net.server.url());
    // The first chunk fills the cap of 16777216 bytes exactly and the second adds one byte, so
    // this tests the boundary itself. The body is not valid JSON either, yet the size is what gets
    // reported.
    EXPECT_EQ(openai.generate(request("square"), CancelToken()),
              std::unexpected(ImageGenError{Kind::GenerationFailed, "openai dall-e body: answer larger than 16777216 bytes"}));

    // A call the caller cancels is not reported as a time-out.
    net.server.enqueue(tk::Response::no_answer());
    // The token is cancelled before the call starts, and the queued answer would never come, so
    // cancellation is what has to end the call. The test leaves the exact message open.
    CancelToken cancel;
    cancel.cancel();
    const auto cancelled = openai.generate(request("square"), cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message.find("timed out"), std::string::npos) << cancelled.error().message;
}

TEST(ImageGenBackends, PollinationsAsksWithAHeadAndAnswersTheUrl) {
    Net net;
    // The answers are for three probes in order. A 404 still counts as success and returns the
    // URL, while the 502 makes the third call fail.
    net.server.enqueue(tk::Response::status_only(404));
    net.server.enqueue(tk::Response::status_only(200));
    net.server.enqueue(tk::Response::text(502, "bad gateway"));
    const PollinationsBackend backend(net.client(), net.server.url() + "/prompt");
    qorva_base::LogCapture capture;
    const auto first = backend.generate(request("landscape"), CancelToken());
    const auto second = backend.generate(request("landscape"), CancelToken());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The prompt becomes one escaped path segment, so its space turns into %20, and the seed comes
    // last in the query so that the rest can be compared as a fixed prefix.
    const std::string prefix = net.server.url() + "/prompt/a%20cat?width=1536&height=1024&seed=";
    EXPECT_TRUE(first->url.starts_with(prefix)) << first->url;
    const auto seed = first->url.substr(prefix.size());
    EXPECT_FALSE(seed.empty());
    EXPECT_EQ(seed.find_first_not_of("0123456789"), std::string::npos) << seed;
    // Both requests are the same, so the URLs can differ just in the seed. Without it, repeated
    // calls would point at the same address.
    EXPECT_NE(first->url, second->url) << "each call draws its own seed";
    EXPECT_EQ(first->provider, pollinations_provider);
    EXPECT_EQ(std::pair(first->width, first->height), std::pair(1536u, 1024u));
    // An answer to HEAD carries no body, so a fixed phrase takes the place of the usual excerpt
    // and "bad gateway" does not appear.
    EXPECT_EQ(backend.generate(request("landscape"), CancelToken()),
              std::unexpected(ImageGenError{Kind::GenerationFailed, "pollinations returned HTTP 502: (HEAD body not captured)"}));
    const auto requests = net.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "HEAD");
    // Three calls with a harmless prompt have logged nothing. This has to be checked before the
    // prompt with the address is sent.
    EXPECT_TRUE(capture.records_for(target).empty());

    net.server.enqueue(tk::Response::status_only(200));
    auto with_email = request("square");
    with_email.prompt = "a portrait of jane.doe@example.org";
    // The warning does not block the request: the call still succeeds and the prompt goes out
    // unchanged.
    EXPECT_TRUE(backend.generate(with_email, CancelToken()));
    const auto warnings = capture.records_for(target);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, qorva_base::LogLevel::Warn);
    EXPECT_TRUE(warnings[0].message.starts_with("image_gen.pollinations: prompt contains email-like text"));
}

TEST(ImageGenBackends, EmailShapesAndPromptEncoding) {
    struct Case {
        std::string prompt;
        bool email;
    };
    // An address needs text directly before the "@", and after it a domain with a dot and
    // something behind that dot. So "jane@abc" and "jane@a." fail, as does a blank before the "@".
    // The text may stand anywhere in the prompt.
    const std::vector<Case> cases = {
        {"mail jane@example.org please", true}, {"x+y@ab.c", true},
        {"@example.org", false},                 {"name @example.org", false},
        {"trailing at@", false},                 {"jane@ab and more", false},
        {"jane@a.", false},                      {"a@b.c", false}, // under 6 bytes
        {"jane@abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_email(c.prompt), c.email) << c.prompt;
    // Letters and the marks - . _ ~ stay as they are. A slash is escaped so that the prompt cannot
    // split into several path segments, and é is escaped byte by byte as %C3%A9.
    EXPECT_EQ(percent_encode_prompt("a cat-._~/é"), "a%20cat-._~%2F%C3%A9");
}

TEST(ImageGenBackends, SelectionOrderAndLogLines) {
    using qorva_base::LogLevel;
    struct Case {
        qorva_base::MapEnvironment env;
        bool fallback;
        // Selection returns a base pointer, so the expected backend is given as a number that the
        // chain of casts in the loop produces.
        int backend; // 0 OpenAI, 1 fal, 2 Gemini, 3 HF, 4 Pollinations, -1 none
        qorva_base::LogLevel level;
        std::string line;
    };
    // The keys are tried in the order OpenAI, fal, Gemini, Hugging Face, and the first that is not
    // blank wins; the second case has a blank OpenAI key and so moves on to fal. With no key at
    // all, Pollinations is chosen if the caller allows it, and otherwise there is no backend.
    const std::vector<Case> cases = {
        {{{"OPENAI_API_KEY", "o"}, {"FAL_API_KEY", "f"}}, false, 0, LogLevel::Info,
         "image_gen: using OpenAI DALL-E 3 (OPENAI_API_KEY found)"},
        {{{"OPENAI_API_KEY", "  "}, {"FAL_API_KEY", "f"}}, false, 1, LogLevel::Info,
         "image_gen: using FAL FLUX schnell (FAL_API_KEY found)"},
        {{{"GEMINI_API_KEY", "g"}, {"HF_API_KEY", "h"}}, false, 2, LogLevel::Info,
         "image_gen: using Gemini Imagen 3 (GEMINI_API_KEY found)"},
        {{{"HF_API_KEY", "h"}}, false, 3, LogLevel::Info, "image_gen: using Hugging Face FLUX (HF_API_KEY found)"},
        {{}, true, 4, LogLevel::Warn,
         "image_gen: falling back to Pollinations.ai (prompts sent unencrypted to a third-party endpoint "
         "\xE2\x80\x94 opt-in via [tools.image_gen] allow_pollinations_fallback)"},
        {{}, false, -1, LogLevel::Warn,
         "image_gen: no API key found (OPENAI_API_KEY / FAL_API_KEY / GEMINI_API_KEY / HF_API_KEY) and "
         "Pollinations fallback disabled \xE2\x80\x94 tool hidden"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, since the comparison below expects exactly one record.
        qorva_base::LogCapture capture;
        const auto backend = select_image_gen_backend(c.env, c.fallback);
        const auto* p = backend.get();
        // dynamic_cast on a null pointer gives null, so having no backend falls through every test
        // to -1.
        const int kind = dynamic_cast<const OpenAiImageBackend*>(p)       ? 0
                         : dynamic_cast<const FalFluxBackend*>(p)         ? 1
                         : dynamic_cast<const GeminiImagenBackend*>(p)    ? 2
                         : dynamic_cast<const HuggingFaceFluxBackend*>(p) ? 3
                         : dynamic_cast<const PollinationsBackend*>(p)    ? 4
                                                                          : -1;
        EXPECT_EQ(kind, c.backend) << c.line;
        // Comparing the whole list checks the level, target and text together, and also that
        // selection logs one line and no more.
        EXPECT_EQ(capture.records_for(target),
                  (std::vector<qorva_base::LogRecord>{{c.level, std::string(target), c.line, {}}}));
    }
}

} // namespace image_gen_test
} // namespace
} // namespace qorva_agent::backends
