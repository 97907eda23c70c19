/*
 * Checks text-to-speech for two services against a loopback server, along with the rules for where
 * audio may be written and the choice of service from environment keys. A synthesis test queues a
 * reply, sends a request built by the fixture, then looks at three things: the returned result,
 * the file on disk and the request the server recorded. The reply must be queued before the call.
 * The path tests call the validator and the file writer directly, with TMPDIR pointed at a folder
 * inside the fixture. The selection test works from log records.
 */
#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/tts.hpp>
#include <qorva_tools/speech/tts_paths.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace qorva_agent::backends {
namespace {
namespace tts_test {

namespace fs = std::filesystem;
namespace tk = qorva_testkit;
using qorva_runtime::CancelToken;
using qorva_tools::AudioFormat;
using qorva_tools::TtsError;
using qorva_tools::TtsRequest;
using testing::RecordingPolicy;
using testing::TestResolver;

// Holds a temporary directory and a server of its own, so a test can count the files left behind
// and index requests from zero.
struct Fixture {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::TempDir dir{"qorva-tts"};
    tk::LoopbackServer server;

    // The home is a folder inside the temporary directory, which keeps the tests away from the
    // real home. It does not exist until a test creates it.
    TtsOutputRules rules() const { return {.home = dir.path() / "home"}; }
    // Both services point at the same loopback server, so a test tells them apart by path and
    // headers.
    SpeechEndpoints endpoints() { return {.openai = server.url(), .groq = {}, .elevenlabs = server.url()}; }
    // The lookup hook inside the client points at this fixture's resolver, so the backend must not
    // outlive the fixture.
    OpenAiTtsBackend openai(const qorva_base::Environment& env, SpeechLimits limits = {}) {
        return OpenAiTtsBackend("sk-o", env, shared_http_client(testing::loopback_network(resolver, policy)),
                                endpoints(), limits, rules());
    }
    ElevenLabsTtsBackend elevenlabs(const qorva_base::Environment& env) {
        return ElevenLabsTtsBackend("el-key", env,
                                    shared_http_client(testing::loopback_network(resolver, policy)),
                                    endpoints(), {}, rules());
    }
    // Voice, model and speed are left unset so that a backend's defaults show in the request. The
    // provider is set to Edge on purpose of neither service under test: results are expected to
    // name the backend that did the work.
    TtsRequest request(std::string name) const {
        return TtsRequest{.text = "Hello there", .output_path = dir.path() / name, .voice = {},
                          .model = {}, .speed = {}, .format = AudioFormat::Mp3,
                          .provider = qorva_tools::TtsProvider::Edge};
    }
};

TEST(OpenAiTts, SendsTheGoldenBodyAndWritesAPrivateFile) {
    Fixture f;
    f.server.enqueue(tk::Response::text(200, "ID3-audio-bytes", "audio/mpeg"));
    const qorva_base::MapEnvironment env;
    auto request = f.request("a.mp3");
    // The float 1.1 is not exact, and widening it to double exposes this; the body below therefore
    // carries 1.100000023841858.
    request.speed = 1.1F;
    const auto written = f.openai(env).synthesize(request, CancelToken());
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(written->bytes, 15u);
    EXPECT_EQ(written->provider, qorva_tools::TtsProvider::OpenAi);
    EXPECT_EQ(written->path, f.dir.path() / "a.mp3");
    EXPECT_EQ(f.dir.read("a.mp3"), "ID3-audio-bytes");
    struct stat info {};
    ASSERT_EQ(::stat((f.dir.path() / "a.mp3").c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto sent = f.server.requests().at(0);
    EXPECT_EQ(sent.target, "/v1/audio/speech");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-o");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Compared as text, so key order and spacing count too. The model and the voice were not set
    // in the request; tts-1 and alloy are the defaults.
    EXPECT_EQ(sent.body, R"({"input":"Hello there","model":"tts-1","response_format":"mp3",)"
                         R"("speed":1.100000023841858,"voice":"alloy"})");
}

TEST(OpenAiTts, ModelVariableAndVoiceAreSentAsGiven) {
    Fixture f;
    f.server.enqueue(tk::Response::text(200, "x"));
    // The variable is set but empty, which is not the same as unset: the empty model name is sent
    // as it is and tts-1 does not step in.
    const qorva_base::MapEnvironment env{{"QUORVEL_OPENAI_TTS_MODEL", ""}};
    auto request = f.request("b.ogg");
    // An empty voice is likewise passed on, whereas the unset voice of the previous test became
    // alloy.
    request.voice = "";
    request.format = AudioFormat::Opus;
    ASSERT_TRUE(f.openai(env).synthesize(request, CancelToken()).has_value());
    // The format in the body follows the request's format field, not the .ogg ending of the path.
    // The unset speed is sent as 1.0.
    EXPECT_EQ(f.server.requests().at(0).body,
              R"({"input":"Hello there","model":"","response_format":"opus","speed":1.0,"voice":""})");
}

TEST(OpenAiTts, FailuresNameTheServiceAndLeaveNothingBehind) {
    struct Case {
        tk::Response response;
        std::string error;
    };
    const std::string long_body(1000, 'e');
    std::vector<Case> cases;
    // The body is cut from 1000 to 400 characters, and the Retry-After value is added after the
    // cut, so a long body cannot push it out.
    cases.push_back({tk::Response::text(429, long_body).with_header("Retry-After", "12"),
                     "tts synthesis failed: openai tts returned HTTP 429: " + std::string(400, 'e') +
                         " (Retry-After: 12)"});
    cases.push_back({tk::Response::text(500, "boom"),
                     "tts synthesis failed: openai tts returned HTTP 500: boom"});
    // A success status with no audio is still a failure; otherwise an empty file would be reported
    // as speech.
    cases.push_back({tk::Response::status_only(200),
                     "tts synthesis failed: openai tts returned empty audio body"});
    for (auto& c : cases) {
        Fixture f;
        f.server.enqueue(std::move(c.response));
        // Backend, environment and request are temporaries of one expression, so they live until
        // synthesize has returned.
        const auto written = f.openai(qorva_base::MapEnvironment{}).synthesize(f.request("c.mp3"),
                                                                              CancelToken());
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().display(), c.error);
        EXPECT_FALSE(fs::exists(f.dir.path() / "c.mp3"));
        // Counts the entries of the whole directory, not just the target, so that a partly written
        // file under another name would be noticed.
        EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 0)
            << "no temporary file is left";
    }
}

TEST(OpenAiTts, TheRequestLimitAndThePipelineCapEndAStalledCall) {
    {
        // The limit on a single request is the short one here, 300 ms, so the error is reported as
        // a failed request.
        Fixture f;
        f.server.enqueue(tk::Response::no_answer());
        const auto written =
            f.openai(qorva_base::MapEnvironment{}, {.tts_request = std::chrono::milliseconds(300)})
                .synthesize(f.request("d.mp3"), CancelToken());
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().message.starts_with("openai tts request failed: "))
            << written.error().message;
    }
    {
        // The limits are the other way round: the request may take 30 s but the pipeline only 1000
        // ms, so the cap ends the call and the message gives it in seconds, as 1s.
        Fixture f;
        f.server.enqueue(tk::Response::no_answer());
        const auto written =
            f.openai(qorva_base::MapEnvironment{}, {.tts_request = std::chrono::seconds(30),
                                                    .tts_pipeline = std::chrono::milliseconds(1000)})
                .synthesize(f.request("d.mp3"), CancelToken());
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message, "openai tts timed out after 1s (whole-pipeline cap)");
    }
}

TEST(ElevenLabsTts, VoiceInThePathMp3AskedForAndTheRequestedFormatReported) {
    Fixture f;
    f.server.enqueue(tk::Response::text(200, "mp3-data", "audio/mpeg"));
    // A second reply for the second call at the end of this test.
    f.server.enqueue(tk::Response::text(200, "mp3-data", "audio/mpeg"));
    const qorva_base::MapEnvironment env;
    auto request = f.request("e.wav");
    request.format = AudioFormat::Wav;
    // This speed has no counterpart in the body expected below, which holds just the model and the
    // text.
    request.speed = 3.0F;
    const auto written = f.elevenlabs(env).synthesize(request, CancelToken());
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // The result repeats the requested format although the service was asked for MP3 and the bytes
    // are written unchanged, so the format field does not describe the content here.
    EXPECT_EQ(written->format, AudioFormat::Wav);
    EXPECT_EQ(written->provider, qorva_tools::TtsProvider::ElevenLabs);
    EXPECT_EQ(f.dir.read("e.wav"), "mp3-data");
    const auto sent = f.server.requests().at(0);
    // The request sets no voice, so the identifier at the end of the path is the backend's
    // default.
    EXPECT_EQ(sent.target, "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM");
    EXPECT_EQ(sent.header("xi-api-key"), "el-key");
    EXPECT_EQ(sent.header("Accept"), "audio/mpeg");
    EXPECT_EQ(sent.body, R"({"model_id":"eleven_turbo_v2_5","text":"Hello there"})");

    // A voice cannot walk to another path of the service.
    request.voice = "../../v1/user?x=1";
    // The request still names e.wav, which the first call wrote, so this also shows that an
    // existing file does not stop a new synthesis.
    ASSERT_TRUE(f.elevenlabs(env).synthesize(request, CancelToken()).has_value());
    // Slashes, the question mark and the equals sign are percent-encoded while the dots stay, so
    // the whole voice remains one path segment and starts no query.
    EXPECT_EQ(f.server.requests().at(1).target, "/v1/text-to-speech/..%2F..%2Fv1%2Fuser%3Fx%3D1");
}

TEST(TtsOutputPath, RulesAreCheckedBeforeAnyRequest) {
    Fixture f;
    // The temporary directory is a folder of its own here, so that the fixture's other folders
    // lie outside it.
    fs::create_directories(f.dir.path() / "tmp");
    // Must be in place before the checks run. It holds until the end of the test, and moves the
    // permitted temporary area to the inner folder.
    const tk::EnvScope tmpdir{{"TMPDIR", (f.dir.path() / "tmp").string()}};
    const fs::path home = f.dir.path() / "home";
    // Created up front because the parent folder has to exist for a path to be accepted, as the
    // "missing" case shows.
    fs::create_directories(home / ".quorvel" / "tts");
    fs::create_directories(home / "notes");
    f.dir.write("home/.bashrc", "keep me");
    fs::create_directories(f.dir.path() / "adir.mp3");
    struct Case {
        fs::path path;
        std::string error; // empty: accepted
    };
    // The cases also fix the order of the checks. The folder "x" does not exist, yet the complaint
    // is about the '..' segment; .bashrc lies outside the permitted folders, yet the complaint is
    // about its ending.
    const std::vector<Case> cases = {
        {f.dir.path() / "x" / ".." / "a.mp3",
         "TTS output_path contains '..' segment which is not permitted: "},
        {"a.mp3", "output_path must be absolute or contain a permitted parent dir: a.mp3"},
        {f.dir.path() / "missing" / "a.mp3", "could not canonicalise output_path parent '"},
        {home / ".bashrc", "output_path must end in .mp3, .wav, .ogg or .opus: "},
        {home / "notes" / "a.mp3", "output_path '"},
        {f.dir.path() / "adir.mp3", "output_path '"},
        {home / ".quorvel" / "tts" / "ok.opus", ""},
        {f.dir.path() / "tmp" / "ok.wav", ""},
    };
    for (const auto& c : cases) {
        const auto checked = qorva_tools::validate_tts_output_path(c.path, f.rules().home);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so the error is not
            // read from a successful result.
            EXPECT_TRUE(checked.has_value()) << c.path << ": " << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.path;
        EXPECT_EQ(checked.error().kind, TtsError::Kind::Configuration);
        // Only the beginning is compared, because the messages can go on with a path inside the
        // temporary directory, which differs from run to run.
        EXPECT_TRUE(checked.error().message.starts_with(c.error))
            << c.path << ": " << checked.error().message;
    }
    EXPECT_EQ(f.dir.read("home/.bashrc"), "keep me");
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(TtsOutputPath, AFileThatLandedOutsideThroughALinkIsRemoved) {
    Fixture f;
    fs::create_directories(f.dir.path() / "tmpzone");
    fs::create_directories(f.dir.path() / "outside");
    // The link lies inside the permitted zone but leads out of it, so the path looks fine as text
    // and only its resolved form gives it away.
    fs::create_directory_symlink(f.dir.path() / "outside", f.dir.path() / "tmpzone" / "link");
    const tk::EnvScope tmpdir{{"TMPDIR", (f.dir.path() / "tmpzone").string()}};
    // Resolved first, so that a link somewhere above the temporary directory cannot be mistaken
    // for the one under test.
    const fs::path zone = fs::canonical(f.dir.path() / "tmpzone");
    // Calls the writer directly with the zone as the parent while the target goes through the
    // link. This imitates a folder that was swapped after the path had been checked.
    const auto written = write_audio_atomically(zone, zone / "link" / "x.mp3", "audio",
                                                TtsOutputRules{.home = f.dir.path() / "home"});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, TtsError::Kind::Configuration);
    EXPECT_TRUE(written.error().message.ends_with("is outside permitted prefixes (symlink race?)"))
        << written.error().message;
    // Looks at the real location behind the link: the refusal must also take away what was written
    // there.
    EXPECT_FALSE(fs::exists(f.dir.path() / "outside" / "x.mp3"));
}

TEST(SelectTtsBackend, FirstKeyThatCountsWins) {
    struct Case {
        qorva_base::MapEnvironment env;
        // Tells only whether a backend was chosen; which one it is shows in the expected log line.
        bool present;
        qorva_base::LogRecord line;
    };
    const std::string target = "qorva_agent::tool_backends::tts";
    // OpenAI wins when both keys are present. In the second case its key is just a space and a
    // tab, which counts as no key, so ElevenLabs is taken.
    const std::vector<Case> cases = {
        {{{"OPENAI_API_KEY", "o"}, {"ELEVENLABS_API_KEY", "e"}},
         true,
         {qorva_base::LogLevel::Info, target, "tts: using OpenAI TTS (OPENAI_API_KEY found)", {}}},
        {{{"OPENAI_API_KEY", " \t"}, {"ELEVENLABS_API_KEY", "e"}},
         true,
         {qorva_base::LogLevel::Info, target, "tts: using ElevenLabs (ELEVENLABS_API_KEY found)", {}}},
        {{},
         false,
         {qorva_base::LogLevel::Warn, target,
          "tts: no TTS backend configured \u2014 set OPENAI_API_KEY or ELEVENLABS_API_KEY (or "
          "download Piper voices via piper_download). Tool hidden.",
          {}}},
    };
    for (const auto& c : cases) {
        qorva_base::LogCapture capture;
        EXPECT_EQ(select_tts_backend(c.env) != nullptr, c.present);
        // Comparing whole lists means exactly one line per selection, with nothing extra logged
        // under this target.
        EXPECT_EQ(capture.records_for(target), std::vector<qorva_base::LogRecord>{c.line});
    }
}

} // namespace tts_test
} // namespace
} // namespace qorva_agent::backends
