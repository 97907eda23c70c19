// The speech tools end to end: the real program in one-shot mode against a scripted Anthropic
// server on 127.0.0.1. Voice mode records from a virtual microphone (ALSA's file plugin reading
// a tone, configured by the temporary home's .asoundrc); the speech tool refuses a path that is
// not an audio file in its permitted directories.

#include "cli_process.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;

// Checks the speech tools by scripting the model's side of the talk: a queued answer calls a tool,
// the program runs it, and its result comes back inside the next request. The server's recorded
// requests are therefore the main evidence, read through two helpers, one for the tools a request
// offers and one for the result of a given call. Request 0 carries the prompt and the tools, and
// each later request carries the result of the call answered before it. The virtual microphone has
// to be set up before the program starts.
std::vector<std::string> offered_tools(const qorva_testkit::Request& request) {
    std::vector<std::string> names;
    const json body = request.json_body();
    // A request without a tools list makes `at` throw, which fails the test instead of passing for
    // an empty offer.
    for (const auto& tool : body.at("tools")) {
        names.push_back(tool.at("name").get<std::string>());
    }
    return names;
}

/// The text of the result of call `id` in `request`.
std::string result_text(const qorva_testkit::Request& request, const std::string& id) {
    const json body = request.json_body();
    for (const auto& message : body.at("messages")) {
        // A message's content may be a plain string, which has no blocks to search.
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            // The defaults cover blocks that lack these fields, such as a text block, which has no
            // tool_use_id.
            if (block.value("type", "") != "tool_result" || block.value("tool_use_id", "") != id) continue;
            const auto& content = block.at("content");
            // A result's content may be one string or a list of parts; the parts' texts are joined
            // with nothing between them.
            if (content.is_string()) return content.get<std::string>();
            std::string text;
            for (const auto& part : content) text += part.value("text", "");
            return text;
        }
    }
    // No matching result gives an empty string, which is neither the expected text nor valid JSON,
    // so the caller's check fails.
    return {};
}

/// A home whose default capture device is a three-second 440 Hz tone.
void install_virtual_microphone(const qorva_testkit::TempHome& home) {
    // The file has no header, so its rate, width and channel count must agree with the ALSA
    // settings below. Three seconds at 16000 two-byte samples a second come to 96000 bytes.
    const fs::path raw = home.root() / "mic.raw";
    const auto made = qorva_testkit::run_capture({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16",
                                                  "-e", "signed-integer", "-t", "raw", raw.string(),
                                                  "synth", "3", "sine", "440"});
    // Fatal assertions need a function returning void, hence no return value here. The message is
    // sox's own error output if it ran, or the reason it couldn't be started.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());
    // The exclamation mark replaces any existing default device instead of merging with it. The
    // plug layer converts to whatever format the program asks for. Captured samples come from the
    // infile, while anything played goes to /dev/null.
    const std::string asoundrc = "pcm.!default {\n"
                                 "    type plug\n"
                                 "    slave { pcm \"micfile\"; format S16_LE; rate 16000; channels 1 }\n"
                                 "}\n"
                                 "pcm.micfile {\n"
                                 "    type file\n"
                                 "    slave.pcm \"null\"\n"
                                 "    file \"/dev/null\"\n"
                                 "    infile \"" + raw.string() + "\"\n"
                                 "    format \"raw\"\n"
                                 "}\n";
    ASSERT_TRUE(qorva_base::write_file_atomic(home.home() / ".asoundrc", asoundrc));
}

TEST(SpeechTools, VoiceModeRecordsTheVirtualMicrophoneIntoAPrivateWav) {
    qorva_testkit::TempHome home;
    install_virtual_microphone(home);
    qorva_testkit::LoopbackServer server;
    // Three answers make three requests: the prompt, the result of start, and the result of stop.
    server.enqueue(tool_answer("toolu_start", "voice_mode", {{"action", "start"}}));
    // The model takes a moment before it stops the recording, as a user speaking would.
    server.enqueue(tool_answer("toolu_stop", "voice_mode", {{"action", "stop"}})
                       .with_delay(std::chrono::milliseconds(800)));
    server.enqueue(text_answer("recorded."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "--auto-approve", "record me"},
                                      {.cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 3u) << run.err;
    const auto tools = offered_tools(server.requests()[0]);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "voice_mode"), tools.end());
    // Compared as text, so the key order and the lack of spaces count too.
    EXPECT_EQ(result_text(server.requests()[1], "toolu_start"), R"({"is_recording":true,"success":true})");

    const json stopped = json::parse(result_text(server.requests()[2], "toolu_stop"));
    ASSERT_TRUE(stopped.at("wav_path").is_string()) << stopped.dump();
    const fs::path wav = stopped.at("wav_path").get<std::string>();
    const auto bytes = qorva_base::read_file_capped(wav, 4'000'000);
    ASSERT_TRUE(bytes.has_value());
    // The usual WAV header takes 44 bytes. More than that means there is sound data, and it also
    // makes the fixed offsets below valid to read.
    ASSERT_GT(bytes->size(), 44u);
    EXPECT_EQ(bytes->substr(0, 4), "RIFF");
    EXPECT_EQ(bytes->substr(8, 4), "WAVE");
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[22]), 1) << "mono";
    // The sample rate is stored low byte first: 16000 is 0x3E80, so the bytes are 0x80 and 0x3E,
    // and 128 + 62 * 256 = 16000. Without the unsigned casts 0x80 could turn negative.
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[24]) | (static_cast<unsigned char>((*bytes)[25]) << 8),
              16000);
    // The null device behind the file plugin delivers zeros, so a sample other than zero shows
    // that the tone itself was recorded.
    const bool silent = std::all_of(bytes->begin() + 44, bytes->end(), [](char c) { return c == 0; });
    EXPECT_FALSE(silent);
    struct stat info {};
    ASSERT_EQ(::stat(wav.c_str(), &info), 0);
    // The mask leaves the permission bits, which must let the owner read and write and nobody else
    // do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    fs::remove(wav);
}

TEST(SpeechTools, WithoutAMicrophoneVoiceModeIsNotOffered) {
    // With a sound card present the tool may rightly be offered, so the check means something just
    // on machines without one.
    if (fs::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(text_answer("hello."));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "hi"},
                                      {.cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto tools = offered_tools(server.requests().at(0));
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "voice_mode"), tools.end());
    // This run sets no key for a speech service. The next test sets one and does see these two
    // tools.
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "text_to_speech"), tools.end());
    EXPECT_EQ(std::find(tools.begin(), tools.end(), "transcribe_audio"), tools.end());
}

TEST(SpeechTools, TextToSpeechRefusesToWriteOverTheShellProfile) {
    qorva_testkit::TempHome home;
    const fs::path bashrc = home.home() / ".bashrc";
    // Known content is put in place first, so that the last check can tell an untouched file from
    // one that was replaced.
    ASSERT_TRUE(qorva_base::write_file_atomic(bashrc, "export KEEP=1\n"));
    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("toolu_tts", "text_to_speech",
                               {{"text", "hello"}, {"output_path", "~/.bashrc"}}));
    server.enqueue(text_answer("done."));
    // The key only selects the backend: the refusal comes before any request.
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                       server.url(), "--no-color", "--auto-approve", "speak"},
                                      {.env = {{"OPENAI_API_KEY", "sk-unused"}}, .cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    // The refusal goes back to the model as a tool result, so there is a second request and the
    // run still ends with 0.
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    const auto tools = offered_tools(server.requests()[0]);
    // A missing tool gets the index tools.size(), the same as the end of the list.
    const auto at = [&](const char* name) { return std::find(tools.begin(), tools.end(), name) - tools.begin(); };
    ASSERT_LT(at("text_to_speech"), static_cast<std::ptrdiff_t>(tools.size()));
    // Together with the bound above, these two also prove presence: an absent tool would have the
    // largest index and could not come before another.
    EXPECT_LT(at("web"), at("transcribe_audio"));
    EXPECT_LT(at("transcribe_audio"), at("text_to_speech"));
    // The message shows the full path, so the "~" was expanded before the ending was checked.
    EXPECT_EQ(result_text(server.requests()[1], "toolu_tts"),
              json({{"error", "tts configuration error: output_path must end in .mp3, .wav, .ogg or "
                              ".opus: " + bashrc.string()},
                    {"success", false}})
                  .dump());
    EXPECT_EQ(*qorva_base::read_file_capped(bashrc, 1024), "export KEEP=1\n");
}

} // namespace
} // namespace qorva_cli
