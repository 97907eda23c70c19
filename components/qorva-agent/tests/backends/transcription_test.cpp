/*
 * Checks speech-to-text over HTTP against a loopback server: the multipart form that is sent, the
 * transcript read from the reply, the error texts, the audio download with its size limit, and the
 * choice of service from environment keys. A test queues replies on the fixture's server, makes
 * the call, then inspects the requests the server recorded; replies must be queued first and are
 * used in order. The form is taken apart again by a small parser here, so fields can be compared
 * one by one. The selection test needs no server and compares log records instead.
 */
#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/transcription.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

namespace qorva_agent::backends {
namespace {
namespace transcription_test {

namespace tk = qorva_testkit;
using nlohmann::json;
using qorva_runtime::CancelToken;
using testing::RecordingPolicy;
using testing::TestResolver;

// One server, policy and resolver per test, so queued replies and recorded requests do not mix
// between tests.
struct Fixture {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;

    // The client's name lookup hook keeps a pointer to the fixture's resolver, so a client must
    // not be used after its fixture is gone.
    qorva_egress::EgressClient client() {
        return shared_http_client(testing::loopback_network(resolver, policy));
    }
    // The provider is a label that shows up in error texts; endpoint path, key and model stay the
    // same whichever name is given.
    OpenAiCompatWhisper whisper(std::string_view provider = "groq") {
        return OpenAiCompatWhisper("gk", server.url() + "/openai/v1/audio/transcriptions",
                                   "whisper-large-v3-turbo", provider, client());
    }
};

/// The parts of a multipart body: each part's header block and content.
struct Part {
    // Header lines joined by CRLF, without the blank line that ends them.
    std::string headers;
    // The bytes after the blank line, without the CRLF that belongs to the next boundary.
    std::string content;
};

// Walks from one boundary to the next and cuts out what lies between. It relies on the boundary
// being the last parameter of Content-Type, written without quotes, and on no part containing the
// boundary text.
std::vector<Part> parts_of(const tk::Request& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string marker = "boundary=";
    // In the body each delimiter is the declared boundary with two dashes in front, so these are
    // added once here.
    const std::string boundary = "--" + type.substr(type.find(marker) + marker.size());
    std::vector<Part> parts;
    std::size_t at = request.body.find(boundary);
    while (at != std::string::npos) {
        const std::size_t start = at + boundary.size();
        // Two further dashes after the boundary mark the closing delimiter; no part follows it.
        if (request.body.compare(start, 2, "--") == 0) break;
        const std::size_t next = request.body.find(boundary, start);
        // Skips the CRLF after this boundary and leaves out the one before the next. With start =
        // 40 and next = 100 it takes 56 bytes, 42 to 97, and drops the CRLF at 98 and 99.
        const std::string block = request.body.substr(start + 2, next - start - 4); // CRLF..CRLF
        // The first blank line ends the headers; later ones would belong to the content.
        const std::size_t split = block.find("\r\n\r\n");
        parts.push_back({block.substr(0, split), block.substr(split + 4)});
        at = next;
    }
    return parts;
}

TEST(UploadFileName, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"audio/mpeg", "audio.mp3"}, {"audio/mp4", "audio.m4a"},   {"audio/aac", "audio.aac"},
        {"audio/wav", "audio.wav"},  {"audio/wave", "audio.wav"},  {"audio/x-wav", "audio.wav"},
        {"audio/ogg", "audio.ogg"},  {"audio/webm", "audio.webm"}, {"audio/flac", "audio.flac"},
        {"AUDIO/MPEG", "audio.bin"}, {"video/mp4", "audio.bin"},
    };
    for (const auto& [mime, name] : cases) EXPECT_EQ(upload_file_name(mime), name) << mime;
}

TEST(Whisper, TheFormAsTheServiceReadsItAndTheAnswerParsed) {
    Fixture f;
    // The second segment is a bare string, not an object. It must not spoil the transcript: it
    // turns into a segment with empty text and zero times, which keeps the segment count equal to
    // the reply's.
    f.server.enqueue(tk::Response::json_value(
        200, json{{"text", "hi"},
                  {"language", "en"},
                  {"segments", json::array({json{{"start", 0}, {"end", 1.5}, {"text", "hi"}}, "x"})}}));
    const auto got = f.whisper().transcribe("audio/x-wav", "RIFFdata", std::nullopt, CancelToken());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->text, "hi");
    EXPECT_EQ(got->language, "en");
    EXPECT_EQ(got->segments, (std::vector<qorva_tools::TranscriptSegment>{{"hi", 0.0F, 1.5F},
                                                                          {"", 0.0F, 0.0F}}));
    const auto request = f.server.requests().at(0);
    EXPECT_EQ(request.target, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer gk");
    const auto parts = parts_of(request);
    // Asserted because the parts are indexed below. The order is model, response format, file.
    ASSERT_EQ(parts.size(), 3u) << "no language part without a hint";
    EXPECT_EQ(parts[0].headers, "Content-Disposition: form-data; name=\"model\"");
    EXPECT_EQ(parts[0].content, "whisper-large-v3-turbo");
    EXPECT_EQ(parts[1].content, "verbose_json");
    // The file name is derived from the media type, while the Content-Type keeps the spelling the
    // caller gave: audio/x-wav goes with audio.wav.
    EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"file\"; "
                                "filename=\"audio.wav\"\r\nContent-Type: audio/x-wav");
    EXPECT_EQ(parts[2].content, "RIFFdata");
}

// "wav" has no slash and so is no media type. The upload still goes ahead, but its part carries
// neither a file name nor a Content-Type.
TEST(Whisper, AnInvalidMediaTypeSendsBareBytesAndAHintIsTheFourthField) {
    Fixture f;
    f.server.enqueue(tk::Response::json_value(200, json{{"text", "ok"}}));
    ASSERT_TRUE(f.whisper().transcribe("wav", "bytes", "fr", CancelToken()).has_value());
    const auto parts = parts_of(f.server.requests().at(0));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"file\"");
    EXPECT_EQ(parts[3].headers, "Content-Disposition: form-data; name=\"language\"");
    EXPECT_EQ(parts[3].content, "fr");
}

TEST(Whisper, FailureTexts) {
    struct Case {
        tk::Response response;
        std::string_view provider;
        std::string error;
    };
    std::vector<Case> cases;
    // Only the first 400 of the 1000 body characters reach the error text, which keeps a long
    // error page out of it.
    cases.push_back({tk::Response::text(401, std::string(1000, 'u')), "openai",
                     "openai transcription returned HTTP 401 Unauthorized: " + std::string(400, 'u')});
    // A reply with segments but no text counts as empty, just like one whose text is the empty
    // string.
    cases.push_back({tk::Response::json_value(200, json{{"segments", json::array({json::object()})}}),
                     "groq", "groq transcription returned empty text"});
    cases.push_back({tk::Response::json_value(200, json{{"text", ""}}), "groq",
                     "groq transcription returned empty text"});
    // Not const, since the reply is moved into the server. A fresh fixture per case leaves no
    // earlier reply in the queue.
    for (auto& c : cases) {
        Fixture f;
        f.server.enqueue(std::move(c.response));
        const auto got = f.whisper(c.provider).transcribe("audio/ogg", "OggS", std::nullopt, CancelToken());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
    Fixture f;
    // Success without a body fails at parsing, before the check for empty text. Only the start of
    // the message is compared, as the rest is the parser's own wording.
    f.server.enqueue(tk::Response::status_only(200));
    const auto empty = f.whisper().transcribe("audio/ogg", "OggS", std::nullopt, CancelToken());
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().starts_with("groq transcription JSON parse failed: ")) << empty.error();
}

TEST(AudioFetcher, DownloadsAreCappedBeforeAndWhileReading) {
    Fixture f;
    // The fetches below take these replies in this order. Against the limit of 48, the first body
    // has 16 bytes and the second 64; the third comes in two chunks of 40, so it fits after one
    // chunk and is over at 80.
    f.server.enqueue(tk::Response::text(200, "0123456789abcdef", "audio/ogg"));
    f.server.enqueue(tk::Response::text(200, std::string(64, 'x')));
    f.server.enqueue(tk::Response::stream(200, "audio/ogg", {{std::string(40, 'y')}, {std::string(40, 'y')}}));
    f.server.enqueue(tk::Response::status_only(404));
    const HttpAudioFetcher fetcher(f.client(), {}, 48);
    const auto ok = fetcher.fetch(f.server.url() + "/a.ogg", CancelToken());
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, "0123456789abcdef");
    EXPECT_EQ(f.server.requests().at(0).header("User-Agent"),
              "Mozilla/5.0 (compatible; quorvel-core/Transcribe)");
    const std::string limit = "audio body read failed: response body exceeds the limit of 48 bytes";
    // Both oversized downloads must give the same text, whether the size was too large from the
    // start or became so during reading.
    EXPECT_EQ(fetcher.fetch(f.server.url() + "/big", CancelToken()).error(), limit);
    EXPECT_EQ(fetcher.fetch(f.server.url() + "/chunked", CancelToken()).error(), limit);
    EXPECT_EQ(fetcher.fetch(f.server.url() + "/gone", CancelToken()).error(),
              "audio fetch returned HTTP 404 Not Found");
    // No content is a success with no bytes.
    f.server.enqueue(tk::Response::status_only(204));
    // A 204 differs from the 404 above: it is a success holding an empty string.
    const auto nothing = fetcher.fetch(f.server.url() + "/empty", CancelToken());
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_EQ(*nothing, "");
}

TEST(SelectTranscriptionBackend, GroqFirstThenOpenAi) {
    struct Case {
        qorva_base::MapEnvironment env;
        std::string_view provider; // empty: none
        // The log record expected for the choice, compared in full including its level.
        qorva_base::LogRecord line;
    };
    const std::string target = "qorva_agent::tool_backends";
    // The second case holds a Groq key that is not valid UTF-8; it counts as absent, so the choice
    // falls to OpenAI.
    const std::vector<Case> cases = {
        {{{"GROQ_API_KEY", "g"}, {"OPENAI_API_KEY", "o"}},
         "groq",
         {qorva_base::LogLevel::Info, target,
          "transcription: using Groq Whisper (GROQ_API_KEY found, free tier)", {}}},
        {{{"GROQ_API_KEY", "\xff"}, {"OPENAI_API_KEY", "o"}},
         "openai",
         {qorva_base::LogLevel::Info, target, "transcription: using OpenAI Whisper (OPENAI_API_KEY found)", {}}},
        {{},
         "",
         {qorva_base::LogLevel::Warn, target,
          "transcription: no API key found (GROQ_API_KEY or OPENAI_API_KEY) \u2014 tool hidden", {}}},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the selection runs, or the line would be logged unseen.
        qorva_base::LogCapture capture;
        const auto backend = select_transcription_backend(c.env);
        // With no backend the pointer is null, and casting null gives null, so that case compares
        // as an empty provider name.
        const auto* whisper = dynamic_cast<const OpenAiCompatWhisper*>(backend.get());
        EXPECT_EQ(whisper != nullptr ? whisper->provider() : std::string_view(), c.provider);
        EXPECT_EQ(capture.records_for(target), std::vector<qorva_base::LogRecord>{c.line});
    }
    const auto openai = select_transcription_backend(qorva_base::MapEnvironment{{"OPENAI_API_KEY", "o"}});
    // A reference into the object owned by the pointer above. Only the configured values are read,
    // so nothing is sent to the real service.
    const auto& whisper = dynamic_cast<const OpenAiCompatWhisper&>(*openai);
    EXPECT_EQ(whisper.endpoint(), "https://api.openai.com/v1/audio/transcriptions");
    EXPECT_EQ(whisper.model(), "whisper-1");
}

} // namespace transcription_test
} // namespace
} // namespace qorva_agent::backends
