/*
 * Exercises image analysis over loopback HTTP: the three vision backends, the image fetcher, the
 * choice of a backend by API key, and the tool that joins a fetcher to a backend. A test queues
 * replies on a server, makes its calls and then reads the recorded requests, so each reply has to
 * be queued before the call that uses it, and in the same order. The tool tests run separate
 * servers for the image host and the vision service, so an empty request list at the service shows
 * that the model was not reached. Errors are compared as text, in full except where a library or
 * the system supplies the ending.
 */
#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/vision.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/media/vision_tools.hpp>

namespace qorva_agent::backends {
namespace {
namespace vision_test {

namespace tk = qorva_testkit;
using nlohmann::json;
using qorva_runtime::CancelToken;
using testing::RecordingPolicy;
using testing::TestResolver;

struct Net {
    // Passed to `network()` together with the policy, so name lookups in a test are answered here
    // and not by the system.
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;
    BackendNetwork network() { return testing::loopback_network(resolver, policy); }
    qorva_egress::EgressClient client() { return shared_http_client(network()); }
    // The Gemini base ends in a slash and the Anthropic one does not. The requests must still
    // start with a single slash, so the backend has to cope with a base that already ends in one.
    // The OpenAI backend takes its address as a separate argument.
    VisionEndpoints endpoints() { return {.anthropic = server.url(), .gemini = server.url() + "/"}; }
};

// The eight signature bytes of a PNG and ten digits, 18 bytes in all. The fetcher hands bytes on
// as they are, so no decodable picture is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "0123456789";

TEST(VisionBackends, BodiesHeadersAndPathsAsTheServicesReadThem) {
    Net net;
    const qorva_base::MapEnvironment env{};
    // The additional pair of braces around the inner object makes it an array with one element;
    // without it nlohmann would build a plain object and the reply would have the wrong shape.
    net.server.enqueue(tk::Response::json_value(200, json{{"content", {{{"type", "text"}, {"text", "a cat"}}}}}));
    net.server.enqueue(tk::Response::json_value(
        200, json{{"choices", {{{"message", {{"content", "a dog"}}}}}}}));
    // Gemini nests its text deepest: candidates, then content, then parts, each list holding one
    // element here.
    net.server.enqueue(tk::Response::json_value(
        200, json{{"candidates", {{{"content", {{"parts", {{{"text", "a bird"}}}}}}}}}}));

    AnthropicVisionBackend anthropic("ak", env, net.client(), net.endpoints());
    OpenAiVisionBackend openai("ok", env, net.client(), net.server.url());
    GeminiVisionBackend gemini("gk", env, net.client(), net.endpoints());
    // The three calls follow the order of the queued replies. Each uses another MIME type, so a
    // type fixed in a backend would show in the bodies below.
    EXPECT_EQ(anthropic.analyze_image("image/png", "abc", "Q?", CancelToken()), "a cat");
    EXPECT_EQ(openai.analyze_image("image/gif", "abc", "Q?", CancelToken()), "a dog");
    EXPECT_EQ(gemini.analyze_image("image/webp", "abc", "Q?", CancelToken()), "a bird");

    const auto requests = net.server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    // The bodies can be compared as text because nlohmann's default object keeps its keys sorted.
    // "YWJj" is the base64 form of "abc".
    EXPECT_EQ(requests[0].body,
              R"({"max_tokens":1024,"messages":[{"content":[{"source":{"data":"YWJj","media_type":"image/png","type":"base64"},"type":"image"},{"text":"Q?","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-6"})");
    // Each service expects its key in a different header, which is why all three are checked.
    EXPECT_EQ(requests[0].header("x-api-key"), "ak");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    // OpenAI receives the image as a data URL, with type and base64 data in one string, where the
    // other two use separate fields.
    EXPECT_EQ(requests[1].body,
              R"({"max_tokens":1024,"messages":[{"content":[{"image_url":{"url":"data:image/gif;base64,YWJj"},"type":"image_url"},{"text":"Q?","type":"text"}],"role":"user"}],"model":"gpt-4o"})");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer ok");
    // For Gemini the model name is part of the path and so is missing from the body.
    EXPECT_EQ(requests[2].target, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(requests[2].body,
              R"({"contents":[{"parts":[{"inline_data":{"data":"YWJj","mime_type":"image/webp"}},{"text":"Q?"}],"role":"user"}]})");
    EXPECT_EQ(requests[2].header("x-goog-api-key"), "gk");
    // Authentication first, then the further header, then the content type.
    std::vector<std::string> names;
    // Other headers that the client adds are skipped. The comparison is case-sensitive, so the
    // spelling of the names is checked along with their order.
    for (const auto& [name, value] : requests[0].headers.fields()) {
        if (name == "x-api-key" || name == "anthropic-version" || name == "Content-Type")
            names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-api-key", "anthropic-version", "Content-Type"}));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(VisionBackends, TheModelVariableIsUsedAsItIsEvenEmpty) {
    Net net;
    // Set but empty is not the same as unset: the default model must not step in.
    const qorva_base::MapEnvironment empty{{"QUORVEL_VISION_MODEL", ""}};
    const qorva_base::MapEnvironment spaced{{"QUORVEL_VISION_MODEL", " m1 "}};
    // An empty candidate list is enough, because the test is after the request path; the reply
    // itself then ends as the "no text" error.
    net.server.enqueue(tk::Response::json_value(200, json{{"candidates", json::array()}}));
    GeminiVisionBackend gemini("gk", empty, net.client(), net.endpoints());
    EXPECT_EQ(gemini.analyze_image("image/png", "x", "p", CancelToken()).error(),
              "gemini vision returned no text content");
    // Nothing stands between the slash and the colon, which shows that the empty model name was
    // used.
    EXPECT_EQ(net.server.requests().at(0).target, "/v1beta/models/:generateContent");
    // The spaces are kept. No request is sent for these two, so they need no endpoints.
    EXPECT_EQ(AnthropicVisionBackend("k", spaced, net.client()).model(), " m1 ");
    EXPECT_EQ(OpenAiVisionBackend("k", spaced, net.client()).model(), " m1 ");
}

TEST(VisionBackends, FailureTexts) {
    std::string multibyte;
    // This character takes two bytes in UTF-8, so the body is 1000 characters but 2000 bytes long.
    for (int i = 0; i < 1000; ++i) multibyte += "\u00e9";
    struct Case {
        tk::Response response;
        int backend; // 0 Anthropic, 1 OpenAI, 2 Gemini
        std::string error;
    };
    std::vector<Case> cases;
    std::string first400;
    // The error keeps 400 characters, which are 800 bytes. A cut at 400 bytes would leave only 200
    // characters and fail the comparison.
    for (int i = 0; i < 400; ++i) first400 += "\u00e9";
    cases.push_back({tk::Response::text(500, multibyte), 0,
                     "anthropic vision returned HTTP 500: " + first400});
    // With an empty body the message ends in the colon and space and has nothing after them.
    cases.push_back({tk::Response::status_only(401), 1, "openai vision returned HTTP 401: "});
    // Only the start is given here, as the JSON parser's own message follows.
    cases.push_back({tk::Response::json(200, "not json"), 2, "gemini vision JSON parse failed: "});
    // Valid JSON without usable text gets one common message per service: a block of another type
    // here, then an empty string, then a number where a string belongs.
    cases.push_back({tk::Response::json_value(200, json{{"content", {{{"type", "tool_use"}}}}}), 0,
                     "anthropic vision returned no text content"});
    cases.push_back({tk::Response::json_value(200, json{{"choices", {{{"message", {{"content", ""}}}}}}}),
                     1, "openai vision returned no text content"});
    cases.push_back({tk::Response::json_value(200, json{{"choices", {{{"message", {{"content", 7}}}}}}}),
                     1, "openai vision returned no text content"});
    for (auto& c : cases) {
        // A new network for each case, so no queued reply or recorded request carries over.
        Net net;
        const qorva_base::MapEnvironment env{};
        // The reply is moved out, which is why the loop takes its cases by non-const reference;
        // each can be used only once.
        net.server.enqueue(std::move(c.response));
        std::shared_ptr<const qorva_tools::VisionBackend> backend;
        if (c.backend == 0) backend = std::make_shared<AnthropicVisionBackend>("k", env, net.client(), net.endpoints());
        if (c.backend == 1) backend = std::make_shared<OpenAiVisionBackend>("k", env, net.client(), net.server.url());
        if (c.backend == 2) backend = std::make_shared<GeminiVisionBackend>("k", env, net.client(), net.endpoints());
        const auto got = backend->analyze_image("image/png", "x", "p", CancelToken());
        ASSERT_FALSE(got.has_value());
        // True for the parse failure alone. The 401 text also ends in a colon and space, but it
        // lacks "parse" and is compared in full.
        if (c.error.ends_with(": ") && c.error.find("parse") != std::string::npos)
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        else
            EXPECT_EQ(got.error(), c.error);
    }
    // Nothing listening: the send fails, without the URL in the text.
    Net net;
    const qorva_base::MapEnvironment env{};
    // Only the Anthropic address is replaced, by a loopback port where no server is expected.
    AnthropicVisionBackend closed("k", env, net.client(), {.anthropic = "http://127.0.0.1:1"});
    const auto got = closed.analyze_image("image/png", "x", "p", CancelToken());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("anthropic vision request failed: ")) << got.error();
    // Looks for the address together with the start of the path, the form the full request URL
    // would have.
    EXPECT_EQ(got.error().find("127.0.0.1:1/v1"), std::string::npos) << got.error();
}

TEST(HttpImageFetcher, HeadersStatusAndTheSizeStop) {
    Net net;
    HttpImageFetcher fetcher(net.client());
    // Sent with a matching content type, though the fetcher returns just the bytes.
    net.server.enqueue(tk::Response::text(200, kPng, "image/png"));
    auto got = fetcher.fetch_image(net.server.url() + "/cat.png", CancelToken());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, kPng);
    const auto request = net.server.requests().at(0);
    EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0 (compatible; quorvel-core/Vision)");
    EXPECT_EQ(request.header("Accept"), "image/*,*/*;q=0.8");

    // A status other than success becomes an error naming the status; no body is needed for it.
    net.server.enqueue(tk::Response::status_only(404));
    EXPECT_EQ(fetcher.fetch_image(net.server.url() + "/x", CancelToken()).error().message,
              "image fetch returned HTTP 404");
    net.server.enqueue(tk::Response::status_only(200));
    // An empty body with status 200 is a success for the fetcher. Refusing images that are too
    // small is left to the tool.
    EXPECT_EQ(fetcher.fetch_image(net.server.url() + "/x", CancelToken()).value(), "");

    // Exactly the limit passes; one byte more stops, streamed or declared.
    const std::string limit(qorva_tools::max_vision_image_bytes, 'a');
    // Streamed in one chunk that fills the limit exactly and must still be accepted whole.
    net.server.enqueue(tk::Response::stream(200, "image/png", {tk::Chunk{limit}}));
    EXPECT_EQ(fetcher.fetch_image(net.server.url() + "/x", CancelToken()).value().size(),
              qorva_tools::max_vision_image_bytes);
    // The first chunk alone is allowed, so the overrun shows only if the sizes of the chunks are
    // added up.
    net.server.enqueue(tk::Response::stream(200, "image/png", {tk::Chunk{limit}, tk::Chunk{"b"}}));
    const auto streamed = fetcher.fetch_image(net.server.url() + "/x", CancelToken());
    ASSERT_FALSE(streamed.has_value());
    // Reports the bytes counted when the fetch stopped: the limit and the one byte after it.
    EXPECT_EQ(streamed.error().too_large_bytes, qorva_tools::max_vision_image_bytes + 1);
    // The body has four bytes but the header announces 99999999. The announced size alone must
    // lead to the refusal, and it is the number reported.
    net.server.enqueue(tk::Response::text(200, "tiny").with_header("Content-Length", "99999999"));
    const auto declared = fetcher.fetch_image(net.server.url() + "/x", CancelToken());
    ASSERT_FALSE(declared.has_value());
    EXPECT_EQ(declared.error().too_large_bytes, 99999999U);
}

TEST(VisionSelection, FirstNonBlankKeyInOrderWithItsLogLine) {
    const std::string target = "qorva_agent::tool_backends";
    // Builds the whole expected record, so level and target are checked along with the text.
    const auto info = [&](std::string message) {
        return qorva_base::LogRecord{qorva_base::LogLevel::Info, target, std::move(message), {}};
    };
    struct Case {
        qorva_base::MapEnvironment env;
        int backend; // 0 Anthropic, 1 OpenAI, 2 Gemini, -1 none
        qorva_base::LogRecord line;
    };
    // Anthropic goes before OpenAI and OpenAI before Gemini. A key of blanks is passed over, and
    // so is the single byte \xff, which is not valid UTF-8. With no key at all there is a warning
    // and no backend.
    const std::vector<Case> cases = {
        {{{"ANTHROPIC_API_KEY", "a"}, {"GEMINI_API_KEY", "g"}}, 0,
         info("vision: using Anthropic (ANTHROPIC_API_KEY found)")},
        {{{"ANTHROPIC_API_KEY", "   "}, {"OPENAI_API_KEY", "o"}, {"GEMINI_API_KEY", "g"}}, 1,
         info("vision: using OpenAI (OPENAI_API_KEY found)")},
        {{{"OPENAI_API_KEY", "\xff"}, {"GEMINI_API_KEY", "g"}}, 2,
         info("vision: using Gemini (GEMINI_API_KEY found)")},
        {{}, -1,
         {qorva_base::LogLevel::Warn, target,
          "vision: no API key found (ANTHROPIC/OPENAI/GEMINI) \u2014 vision tool will be hidden", {}}},
    };
    for (const auto& c : cases) {
        // Has to exist before the selection runs, since that is when the line is logged.
        qorva_base::LogCapture capture;
        const auto backend = select_vision_backend(c.env);
        // A dynamic_cast of a null pointer gives null, so an absent backend falls through to -1
        // without a check of its own.
        const int kind = dynamic_cast<const AnthropicVisionBackend*>(backend.get()) ? 0
                         : dynamic_cast<const OpenAiVisionBackend*>(backend.get()) ? 1
                         : dynamic_cast<const GeminiVisionBackend*>(backend.get()) ? 2
                                                                                   : -1;
        EXPECT_EQ(kind, c.backend) << c.line.message;
        // Exactly one line for each selection; a second one would fail the comparison.
        EXPECT_EQ(capture.records_for(target), std::vector<qorva_base::LogRecord>{c.line});
    }
}

// The tool over the real fetcher and the Anthropic backend, against a loopback image host
// (known to the URL check as a public name) and a loopback Anthropic service.
struct ToolFixture {
    // The order of the members matters, as they are built from top to bottom: `env` needs the path
    // of `home`, and `tool` needs all those above it.
    Net images;
    tk::LoopbackServer service;
    qorva_testkit::TempDir home;
    qorva_testkit::FakeClock clock;
    // Keeps the website policy on an empty temporary home, away from any settings of the user
    // running the tests.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    qorva_tools::VisionTool tool;

    ToolFixture()
        : tool(std::make_shared<AnthropicVisionBackend>(
                   "k", qorva_base::MapEnvironment{}, shared_http_client(images.network()),
                   VisionEndpoints{.anthropic = service.url()}),
               std::make_shared<HttpImageFetcher>(shared_http_client(images.network())),
               qorva_tools::WebUrlChecks{std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env)}) {
        // Registered after the tool has been built, which works because the name is looked up only
        // when an image is fetched.
        images.resolver.answer("images.test", {{"127.0.0.1"}});
    }
    // Uses the name and not the loopback address, which the tool's URL check would refuse, as a
    // later test shows. The port is the one the server was given.
    std::string url(const std::string& path) {
        return "http://images.test:" + std::to_string(images.server.port()) + path;
    }
};

TEST(VisionTool, AnImageIsDownloadedCheckedAndDescribed) {
    ToolFixture f;
    // Six signature bytes and ten zeros make 16 bytes, the smallest size that passes; 15 are
    // refused in the next test.
    const std::string gif = "GIF87a" + std::string(10, '\0');
    // Served as text/plain, yet the result says image/gif, so the type comes from the first bytes
    // and not from the header.
    f.images.server.enqueue(tk::Response::text(200, gif, "text/plain"));
    f.service.enqueue(tk::Response::json_value(200, json{{"content", {{{"type", "text"}, {"text", "a gif"}}}}}));
    // The blanks and the line break around the URL are trimmed away. The question is a single
    // space, which is accepted and not trimmed.
    EXPECT_EQ(f.tool.execute({{"image_url", "  " + f.url("/a.gif") + " \n"}, {"question", " "}}),
              qorva_tools::ToolOutput::success(R"({"analysis":"a gif","bytes":16,"mime":"image/gif","success":true})"));
    // Element 0 of the content is the image and element 1 the text. The expected prompt ends with
    // the question's single space.
    const json sent = json::parse(f.service.requests().at(0).body);
    EXPECT_EQ(sent.at("messages").at(0).at("content").at(1).at("text"),
              "Fully describe and explain everything about this image, then answer the following "
              "question:\n\n ");
    EXPECT_EQ(f.images.server.requests().at(0).target, "/a.gif");
}

TEST(VisionTool, BodyChecksAndFailures) {
    // A RIFF header like that of WEBP, but with WAVE as its form, so looking at "RIFF" alone would
    // accept it. The explicit length of 16 is needed because the string contains zero bytes.
    const std::string wave = std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + std::string(8, '\0');
    struct Case {
        tk::Response image;
        std::string error;
    };
    std::vector<Case> cases;
    // One byte short of the smallest accepted size.
    cases.push_back({tk::Response::text(200, std::string(15, 'x')), "Image too small to be valid (15 bytes)"});
    cases.push_back({tk::Response::text(200, wave),
                     "Unsupported image format (only PNG, JPEG, GIF, BMP, WEBP are supported)"});
    // SVG is text and has none of the known signatures.
    cases.push_back({tk::Response::text(200, "<svg xmlns='http://www.w3.org/2000/svg'/>"),
                     "Unsupported image format (only PNG, JPEG, GIF, BMP, WEBP are supported)"});
    cases.push_back({tk::Response::status_only(404), "image fetch returned HTTP 404"});
    // One byte over the limit. The fetcher reports only the number, and the tool turns it into
    // this sentence with both sizes.
    cases.push_back({tk::Response::stream(200, "image/png",
                                          {tk::Chunk{std::string(qorva_tools::max_vision_image_bytes + 1, 'a')}}),
                     "Image too large for vision API: 20971521 bytes (limit 20971520 bytes)"});
    for (auto& c : cases) {
        ToolFixture f;
        f.images.server.enqueue(std::move(c.image));
        const auto out = f.tool.execute({{"image_url", f.url("/i")}, {"question", "q"}});
        EXPECT_TRUE(out.is_error);
        // Both sides are dumped by nlohmann, so the quotes within a message are escaped in the
        // same way.
        EXPECT_EQ(out.output, json({{"error", c.error}, {"success", false}}).dump()) << c.error;
        // None of these bodies may be passed on to the vision service.
        EXPECT_TRUE(f.service.requests().empty());
    }
}

TEST(VisionTool, InputAndUrlRefusalsBeforeAnyDownload) {
    ToolFixture f;
    // 18 characters and 32 more give 50. The error quotes the first 40, which is the prefix and 22
    // of the letters.
    const std::string fifty = "ftp://example.com/" + std::string(32, 'a');
    // 17 characters and 103 more give 120. This error quotes 80, which is the prefix and 63 of the
    // letters.
    const std::string long_url = "http://127.0.0.1/" + std::string(103, 'b');
    struct Case {
        json input;
        std::string error;
    };
    // The URL is checked before the question, so an empty object names only the URL. A number
    // counts as missing, and so does a URL of blanks. The scheme must be in lower case, and a
    // short URL is quoted whole.
    const std::vector<Case> cases = {
        {json::object(), "Missing required parameter: 'image_url'"},
        {{{"image_url", "   "}, {"question", "q"}}, "Missing required parameter: 'image_url'"},
        {{{"image_url", 42}, {"question", "q"}}, "Missing required parameter: 'image_url'"},
        {{{"image_url", "https://x.test/a.png"}, {"question", ""}}, "Missing required parameter: 'question'"},
        {{{"image_url", "HTTPS://x.test/a.png"}, {"question", "q"}},
         "Only http:// and https:// URLs are supported (got: HTTPS://x.test/a.png)"},
        {{{"image_url", fifty}, {"question", "q"}},
         "Only http:// and https:// URLs are supported (got: " + fifty.substr(0, 40) + ")"},
        {{{"image_url", long_url}, {"question", "q"}},
         "URL blocked by SSRF safety policy: " + long_url.substr(0, 80)},
    };
    for (const auto& c : cases) {
        const auto out = f.tool.execute(c.input);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.output, json({{"error", c.error}, {"success", false}}).dump()) << c.input.dump();
    }
    // One fixture serves all the cases, so this single check shows that none of them downloaded
    // anything.
    EXPECT_TRUE(f.images.server.requests().empty());
}

} // namespace vision_test
} // namespace
} // namespace qorva_agent::backends
