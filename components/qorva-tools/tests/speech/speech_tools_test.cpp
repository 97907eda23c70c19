/*
 * Checks the text_to_speech, transcribe_audio and voice_mode tools, and the probe for audio
 * support, without a network or a sound device. Recording backends take the requests that the
 * tools build from JSON, so the tests can compare what was passed on with what was answered, and
 * can show that refused input did not reach a backend. FakeCapture keeps the recording state that
 * successive voice_mode actions share, which makes the order of calls in that test matter. Files
 * live in temporary directories.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/speech/backends.hpp>
#include <qorva_tools/speech/transcribe_tool.hpp>
#include <qorva_tools/speech/tts_tool.hpp>
#include <qorva_tools/speech/voice_mode_tool.hpp>

#include <filesystem>
#include <mutex>

namespace qorva_tools {
namespace {

namespace fs = std::filesystem;
namespace tk = qorva_testkit;
using nlohmann::json;

// ---- text_to_speech ----

/// Records each request and writes `bytes` to its path, as a backend does.
class RecordingTts final : public TtsBackend {
public:
    // The size of this string is what the tool reports as bytes_written: 5 by default. Clearing it
    // simulates a backend that succeeds without producing sound.
    std::string bytes = "audio";
    // Reported whatever provider was requested, so a test can tell whether the tool's answer
    // quotes the request or the backend.
    TtsProvider provider = TtsProvider::OpenAi;
    // Mutable because synthesize is const in the interface but has to log the request.
    mutable std::vector<TtsRequest> requests;

    std::expected<TtsOutput, TtsError> synthesize(TtsRequest request,
                                                  const qorva_runtime::CancelToken&) const override {
        requests.push_back(request);
        // fopen does not create directories, so the folder of output_path must exist by now, made
        // either by the test or by the tool. The request has been logged even if this fails.
        std::FILE* file = std::fopen(request.output_path.c_str(), "wb");
        if (file == nullptr) return std::unexpected(TtsError::synthesis("cannot open"));
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        return TtsOutput{request.output_path, bytes.size(), request.format, provider};
    }
};

// Names are trimmed and compared without regard to case. An unknown provider falls back to Edge,
// whereas an unknown format is an error that quotes the text untrimmed, as " Flac" shows. "ogg" is
// a second name for Opus.
TEST(TtsParsing, ProvidersAndFormats) {
    EXPECT_EQ(parse_tts_provider(" ElevenLabs "), TtsProvider::ElevenLabs);
    EXPECT_EQ(parse_tts_provider("PIPER"), TtsProvider::Piper);
    EXPECT_EQ(parse_tts_provider("foo"), TtsProvider::Edge);
    EXPECT_EQ(parse_tts_provider(""), TtsProvider::Edge);
    EXPECT_EQ(parse_tts_format(" OGG "), AudioFormat::Opus);
    EXPECT_EQ(parse_tts_format("opus"), AudioFormat::Opus);
    EXPECT_EQ(parse_tts_format("WAV"), AudioFormat::Wav);
    EXPECT_EQ(parse_tts_format("").error(), "Unsupported TTS format ''. Supported: mp3, wav, opus, ogg");
    EXPECT_EQ(parse_tts_format(" Flac").error(),
              "Unsupported TTS format ' Flac'. Supported: mp3, wav, opus, ogg");
}

// The member order matters: the tool's initializer uses both the directory and the backend, and
// members are built from top to bottom. Destruction runs the other way, so the directory goes
// last.
struct TtsFixture {
    tk::TempDir dir{"qorva-tts-tool"};
    std::shared_ptr<RecordingTts> backend = std::make_shared<RecordingTts>();
    TextToSpeechTool tool{backend, dir.path() / "out", dir.path() / "home"};
};

TEST(TextToSpeechTool, DefaultsPathsAndTheResult) {
    TtsFixture f;
    fs::create_directories(f.dir.path() / "out");
    // Each value needs some conversion: the integer speed becomes 2.0, the empty voice counts as
    // not given, and the padded format is trimmed. The text alone keeps its leading blanks.
    const auto result = f.tool.execute(json{{"text", "  hi"}, {"provider", "piper"}, {"speed", 2},
                                            {"voice", ""}, {"format", " OGG "}});
    ASSERT_FALSE(result.is_error) << result.output;
    // The file name is built from the requested provider, piper, while the "provider" field quotes
    // the backend's own answer, openai.
    EXPECT_EQ(result.output, (json{{"bytes_written", 5},
                                  {"file_path", (f.dir.path() / "out" / "tts_piper.ogg").string()},
                                  {"format", "ogg"},
                                  {"provider", "openai"},
                                  {"success", true},
                                  {"voice_compatible", true}}
                                  .dump()));
    const auto& sent = f.backend->requests.at(0);
    EXPECT_EQ(sent.text, "  hi");
    EXPECT_EQ(sent.speed, 2.0F);
    EXPECT_FALSE(sent.voice.has_value());
    EXPECT_EQ(sent.provider, TtsProvider::Piper);

    // "~/" is the home directory; a missing directory under ~/.quorvel/tts is created.
    const auto home = f.tool.execute(json{{"text", "x"}, {"output_path", "~/.quorvel/tts/a/b.mp3"}});
    ASSERT_FALSE(home.is_error) << home.output;
    EXPECT_TRUE(fs::exists(f.dir.path() / "home" / ".quorvel" / "tts" / "a" / "b.mp3"));
    EXPECT_EQ(f.tool.tool_call_summary(json{{"text", "h\u00e9"}, {"provider", " X "}}),
              "text_to_speech: provider= X  chars=2");
    // Input that is not an object does not fail here; it gives the default provider and a count of
    // 0.
    EXPECT_EQ(f.tool.tool_call_summary(json::array()), "text_to_speech: provider=edge chars=0");
}

TEST(TextToSpeechTool, RefusalsAndNoDirectoryOutsideThePrefixes) {
    TtsFixture f;
    // The temporary directory is a folder of its own, so that the home lies outside it.
    const tk::EnvScope tmpdir{{"TMPDIR", f.dir.make_dir("tmp").string()}};
    struct Case {
        json input;
        std::string error;
    };
    // Text that is blank or not a string is treated like missing text. The last case is refused
    // for its folder, and the message shows the path with "~" already replaced by the fixture's
    // home.
    const std::vector<Case> cases = {
        {json{{"text", " \n "}}, "text is required"},
        {json{{"text", 5}}, "text is required"},
        {json{{"text", "x"}, {"format", "flac"}},
         "Unsupported TTS format 'flac'. Supported: mp3, wav, opus, ogg"},
        {json{{"text", "x"}, {"output_path", "~/evil/dir/a.mp3"}},
         "tts configuration error: output_path '" + (f.dir.path() / "home" / "evil/dir/a.mp3").string() +
             "' is outside permitted prefixes (temp dir, ~/.quorvel/tts/)"},
    };
    for (const auto& c : cases) {
        const auto result = f.tool.execute(c.input);
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.output, json({{"error", c.error}, {"success", false}}).dump()) << c.input;
    }
    EXPECT_FALSE(fs::exists(f.dir.path() / "home" / "evil")) << "nothing is created outside";
    // The refusals happen before synthesis, so the backend has not seen one request up to this
    // point.
    EXPECT_TRUE(f.backend->requests.empty());

    // The backend now writes an empty file and still returns success, so it is the tool that has
    // to notice the zero size and turn it into an error.
    f.backend->bytes.clear();
    fs::create_directories(f.dir.path() / "out");
    const auto empty = f.tool.execute(json{{"text", "x"}});
    EXPECT_EQ(empty.output,
              R"j({"error":"TTS generation produced no output (provider: openai)","success":false})j");
}

TEST(TextToSpeechTool, LongTextsAreCutByCharacters) {
    TtsFixture f;
    fs::create_directories(f.dir.path() / "out");
    qorva_base::LogCapture capture;
    std::string text;
    // Each round adds one character of two bytes, giving 4001 characters in 8002 bytes. Cutting by
    // characters leaves 4000 of them, or 8000 bytes; a cut by bytes would give another size and
    // could split a character.
    for (int i = 0; i < 4001; ++i) text += "\u00e9";
    ASSERT_FALSE(f.tool.execute(json{{"text", text}}).is_error);
    EXPECT_EQ(f.backend->requests.at(0).text.size(), 8000u);
    EXPECT_EQ(capture.records_for("qorva_tools::tts_tool").at(0).message,
              "TTS text too long (4001 chars), truncating to 4000");
}

// ---- transcribe_audio ----

class RecordingStt final : public TranscriptionBackend {
public:
    // Holds the MIME type, the audio bytes and the language of each call, in that order.
    mutable std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> calls;
    // Tests may replace this with an error. The empty last field is the detected language, which
    // the tool prints as null even when the caller named one.
    std::expected<Transcription, std::string> answer =
        Transcription{"hello", {{"hel", 0.3F, 1.5F}, {"lo", 2.25F, 3.0F}}, std::nullopt};

    std::expected<Transcription, std::string>
    transcribe(std::string_view mime, std::string_view audio, const std::optional<std::string>& language,
               const qorva_runtime::CancelToken&) const override {
        calls.emplace_back(std::string(mime), std::string(audio), language);
        return answer;
    }
};

// The URLs in the test are turned down for their scheme or address. If one got as far as a fetch,
// this different message would make the comparison fail.
class NoFetch final : public AudioFetcher {
public:
    std::expected<std::string, std::string> fetch(std::string_view,
                                                  const qorva_runtime::CancelToken&) const override {
        return std::unexpected(std::string("audio fetch failed: no network in this test"));
    }
};

// A container prefix alone is not enough: "RIFF" counts as WAV only when "WAVE" follows the four
// size bytes, so the AVI header gives no type. The M4A mark is likewise found behind the first
// four bytes.
TEST(SniffAudioMime, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"\x1A\x45\xDF\xA3rest", "audio/webm"},
        {"OggSxxxx", "audio/ogg"},
        {"fLaCxxxx", "audio/flac"},
        {"ID3xxxxx", "audio/mpeg"},
        {"RIFF1234WAVEfmt ", "audio/wav"},
        {"RIFF1234AVI LIST", std::nullopt},
        {"xxxxftypM4A ", "audio/mp4"},
        {std::string("\xFF\xF1xx", 4), "audio/aac"},
        {std::string("\xFF\xFBxx", 4), "audio/mpeg"},
        {std::string("\xFF\xD0xx", 4), std::nullopt},
    };
    for (const auto& [head, mime] : cases) EXPECT_EQ(sniff_audio_mime(head), mime) << head;
}

TEST(TranscriptionTool, InputRulesSizesAndTheResult) {
    tk::TempDir dir("qorva-stt");
    auto backend = std::make_shared<RecordingStt>();
    const TranscriptionTool tool(backend, std::make_shared<NoFetch>());
    // FLAC content under an .mp3 name, 4 + 12 = 16 bytes long. That is just enough, since the 15
    // bytes of tiny.ogg are refused as too small.
    const fs::path flac = dir.write("song.mp3", "fLaC" + std::string(12, '\0'));
    dir.write("tiny.ogg", std::string(15, 'x'));
    dir.write("odd.bin", std::string(16, 'x'));
    const fs::path big = dir.file("big.ogg");
    // Growing an empty file to one byte over the limit avoids building 25 MiB in memory.
    fs::resize_file(dir.write("big.ogg", ""), max_audio_bytes + 1);
    const auto error = [](std::string text) {
        return json({{"error", std::move(text)}, {"success", false}}).dump();
    };
    struct Case {
        json input;
        std::string output;
    };
    // The cases also pin the order of the checks. big.ogg holds nothing but zeros, yet the
    // complaint is about its size, so the size is tested before the format. A path of blanks
    // counts as not given, which is why that case goes on to the URL rule and not to "not both".
    const std::vector<Case> cases = {
        {json::object(), error("Missing required parameter: provide either 'audio_path' or 'audio_url'.")},
        {json::array(), error("Missing required parameter: provide either 'audio_path' or 'audio_url'.")},
        {json{{"language", "en"}}, error("Missing required parameter: provide either 'audio_path' or 'audio_url'.")},
        {json{{"audio_path", "a"}, {"audio_url", "http://b"}},
         error("Specify exactly one of 'audio_path' or 'audio_url', not both.")},
        {json{{"audio_path", dir.path().string()}},
         error("Audio path is not a regular file: " + dir.path().string())},
        {json{{"audio_path", dir.file("tiny.ogg").string()}}, error("Audio too small to be valid (15 bytes)")},
        {json{{"audio_path", dir.file("odd.bin").string()}},
         error("Unsupported audio format (only MP3, MP4/M4A, AAC, WAV, OGG, WEBM, FLAC are supported)")},
        {json{{"audio_path", big.string()}},
         error("Audio file too large: 26214401 bytes (limit 26214400 bytes)")},
        {json{{"audio_path", "   "}, {"audio_url", "ftp://example.com/a.mp3"}},
         error("Only http:// and https:// URLs are supported (got: ftp://example.com/a.mp3)")},
        {json{{"audio_url", "http://127.0.0.1/a.mp3"}},
         error("URL blocked by SSRF safety policy: http://127.0.0.1/a.mp3")},
    };
    for (const auto& c : cases) {
        const auto result = tool.execute(c.input);
        EXPECT_TRUE(result.is_error) << c.input;
        EXPECT_EQ(result.output, c.output) << c.input;
    }
    // None of the refused inputs may cost a transcription call; the index 0 used below relies on
    // this too.
    EXPECT_TRUE(backend->calls.empty());

    // Path and language are both padded with blanks and have to be trimmed: the file is found and
    // the backend receives "English".
    const auto ok = tool.execute(json{{"audio_path", "  " + flac.string() + " "}, {"language", " English "}});
    ASSERT_FALSE(ok.is_error) << ok.output;
    // Segment times are floats widened to double when printed, so 0.3F appears as
    // 0.30000001192092896 while 1.5 and 2.25 are exact.
    EXPECT_EQ(ok.output, R"j({"bytes":16,"language":null,"mime":"audio/flac","segments":[)j"
                         R"j({"end_seconds":1.5,"start_seconds":0.30000001192092896,"text":"hel"},)j"
                         R"j({"end_seconds":3.0,"start_seconds":2.25,"text":"lo"}],"success":true,)j"
                         R"j("transcript":"hello"})j");
    EXPECT_EQ(std::get<0>(backend->calls.at(0)), "audio/flac") << "the bytes decide, not the name";
    EXPECT_EQ(std::get<2>(backend->calls.at(0)), "English");
    // Exactly the cap is accepted.
    const fs::path cap = dir.write("cap.wav", "RIFF0000WAVEfmt ");
    // resize_file keeps the header that was written and fills up with zeros, so the file is still
    // recognised as WAV at the full permitted size.
    fs::resize_file(cap, max_audio_bytes);
    const auto at_cap = tool.execute(json{{"audio_path", cap.string()}});
    EXPECT_FALSE(at_cap.is_error) << at_cap.output;
    EXPECT_EQ(std::get<1>(backend->calls.back()).size(), max_audio_bytes);
    // A backend's error text is passed on unchanged, without a prefix from the tool.
    backend->answer = std::unexpected(std::string("groq transcription returned empty text"));
    EXPECT_EQ(tool.execute(json{{"audio_path", flac.string()}}).output,
              error("groq transcription returned empty text"));
}

// ---- voice_mode ----

class FakeCapture final : public VoiceModeBackend {
public:
    bool recording = false;
    // Counts changes from idle to recording, not calls, so a repeated start leaves it as it is.
    int starts = 0;
    std::optional<std::string> start_error;
    // The file that the next effective stop returns. It is handed out once and then cleared, so a
    // test sets it again before each stop that should yield one.
    std::optional<std::filesystem::path> next_file;

    // A set start_error is checked first and leaves the state untouched. Starting while already
    // recording succeeds and changes nothing.
    std::expected<void, std::string> start_capture() override {
        if (start_error) return std::unexpected(*start_error);
        if (!recording) ++starts;
        recording = true;
        return {};
    }
    // Stopping while idle is no error: it returns no file and keeps next_file for later.
    std::expected<std::optional<std::filesystem::path>, std::string> stop_capture() override {
        const bool was = recording;
        recording = false;
        if (!was) return std::optional<std::filesystem::path>();
        return std::exchange(next_file, std::nullopt);
    }
    std::expected<void, std::string> cancel() override {
        recording = false;
        next_file.reset();
        return {};
    }
    bool is_recording() const override { return recording; }
    std::int32_t current_rms() const override { return recording ? 120 : 0; }
};

// The calls build on one another, since the recording state carries over from line to line.
// Stopping while idle succeeds with a null path and a note, and a second start is accepted without
// starting twice.
TEST(VoiceModeTool, ActionsAndAnswers) {
    auto capture = std::make_shared<FakeCapture>();
    const VoiceModeTool tool(std::make_shared<const VoiceMode>(
        voice_mode_temp_dir(capture, std::make_shared<MissingTranscriber>(), nullptr, nullptr)));
    const auto run = [&](const json& input) { return tool.execute(input).output; };
    EXPECT_EQ(run(json{{"action", "status"}}), R"j({"current_rms":0,"is_recording":false,"success":true})j");
    EXPECT_EQ(run(json{{"action", "stop"}}),
              R"j({"is_recording":false,"note":"recording was empty (too short / silent / cancelled)",)j"
              R"j("success":true,"wav_path":null})j");
    EXPECT_EQ(run(json{{"action", "start"}}), R"j({"is_recording":true,"success":true})j");
    EXPECT_EQ(run(json{{"action", "start"}}), R"j({"is_recording":true,"success":true})j");
    EXPECT_EQ(capture->starts, 1);
    EXPECT_EQ(run(json{{"action", "status"}}), R"j({"current_rms":120,"is_recording":true,"success":true})j");
    capture->next_file = "/tmp/quorvel-voice-1.wav";
    EXPECT_EQ(run(json{{"action", "stop"}}),
              R"j({"is_recording":false,"success":true,"wav_path":"/tmp/quorvel-voice-1.wav"})j");
    EXPECT_EQ(run(json{{"action", "toggle_record"}}), R"j({"is_recording":true,"success":true})j");
    capture->next_file = "/tmp/quorvel-voice-2.wav";
    // The toggle ends the recording but its answer carries no wav_path, unlike that of "stop",
    // although a file was set.
    EXPECT_EQ(run(json{{"action", "toggle_record"}}), R"j({"is_recording":false,"success":true})j");

    // Stays set for the rest of the test. The same failure is told in two ways: the toggle logs it
    // and answers success with is_recording false, while "start" returns an error.
    capture->start_error = "no device";
    {
        qorva_base::LogCapture logs;
        EXPECT_EQ(run(json{{"action", "toggle_record"}}), R"j({"is_recording":false,"success":true})j");
        EXPECT_EQ(logs.records_for("qorva_tools::voice_mode").at(0).message,
                  "voice_mode: start_capture failed: no device");
    }
    const auto failed = tool.execute(json{{"action", "start"}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.output, R"j({"error":"voice_mode start failed: no device","success":false})j");
    // Action names are matched exactly, so a capital letter makes the name unknown. An action that
    // is not a string counts as missing.
    EXPECT_EQ(run(json{{"action", "Status"}}),
              R"j({"error":"unknown action 'Status' (expected toggle_record / start / stop / cancel / status)","success":false})j");
    EXPECT_EQ(run(json{{"action", 5}}), R"j({"error":"action is required","success":false})j");
}

TEST(VoiceEnvironmentProbe, SshContainersAndWsl) {
    struct Case {
        qorva_base::MapEnvironment env;
        std::vector<std::pair<std::string, std::string>> files; // relative path, content ("/": a dir)
        // In these cases the flag is false exactly when the first list, the problems, has an
        // entry. The second list holds a notice that does not rule audio out.
        AudioEnvironmentReport report;
    };
    const std::string wsl = "Running in WSL -- audio requires PulseAudio bridge.\n"
                            "  1. Set PULSE_SERVER=unix:/mnt/wslg/PulseServer\n"
                            "  2. Create ~/.asoundrc pointing ALSA at PulseAudio\n"
                            "  3. Verify with: arecord -d 3 /tmp/test.wav && aplay /tmp/test.wav";
    const std::string ssh = "Running over SSH -- no audio devices available";
    const std::string container = "Running inside a container -- no audio devices available";
    // Several signs of one kind give one message: two container marker files report one container.
    // A marker must be a file, so a directory called .dockerenv is ignored. The kernel text is
    // matched without regard to case, and under WSL a set PULSE_SERVER turns the problem into a
    // notice.
    const std::vector<Case> cases = {
        {{}, {}, {{}, {}, true}},
        {{{"SSH_TTY", ""}, {"SSH_CLIENT", "x"}}, {}, {{ssh}, {}, false}},
        {{}, {{".dockerenv", ""}, {"run/.containerenv", ""}}, {{container}, {}, false}},
        {{}, {{".dockerenv", "/"}, {"run/.containerenv", ""}}, {{container}, {}, false}},
        {{}, {{".dockerenv", "/"}}, {{}, {}, true}},
        {{}, {{"proc/version", "Linux 5.15 MICROSOFT-standard"}}, {{wsl}, {}, false}},
        {{{"PULSE_SERVER", "unix:/x"}},
         {{"proc/version", "Linux 5.15 Microsoft"}},
         {{}, {"Running in WSL with PulseAudio bridge"}, true}},
    };
    for (const auto& c : cases) {
        // A fresh root for each case keeps marker files of an earlier case from being found again.
        tk::TempDir root("qorva-audio-env");
        for (const auto& [path, content] : c.files) {
            if (content == "/") {
                root.make_dir(path);
            } else {
                root.write(path, content);
            }
        }
        // Both the variables and the file system root are supplied, so the result does not depend
        // on the machine running the test. The probe gets a pointer to the case's environment,
        // which outlives it.
        const VoiceEnvironmentProbe probe({.env = &c.env, .root = root.path()});
        EXPECT_EQ(probe.check_audio_environment(), c.report);
    }
}

} // namespace
} // namespace qorva_tools
