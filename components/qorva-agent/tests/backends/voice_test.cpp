/*
 * Follows microphone audio from float frames to 16 kHz mono 16-bit samples, into a bounded buffer,
 * out to a WAV file, and on to transcription and playback. The conversion tests call the callbacks
 * directly on a CaptureState, while the recorder tests share one state between an AudioInputProbe
 * and a MicrophoneVoiceMode over a scripted host. That host delivers from its own thread, so a
 * test must wait for the level to rise before it stops the recording. Sample values, file sizes
 * and log texts are compared exactly, so a change in rounding, header layout or wording shows up
 * here.
 */
#include <gtest/gtest.h>
#include <qorva_agent/backends/audio_capture.hpp>
#include <qorva_agent/backends/selection.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <qorva_agent/backends/voice_mode.hpp>
#include <qorva_agent/backends/voice_wav.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/temp.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace qorva_agent::backends {
namespace {

namespace fs = std::filesystem;
namespace tk = qorva_testkit;

// ---- the WAV files ----

TEST(VoiceWav, OneSampleIsA46ByteFile) {
    // The file is a 44-byte header plus one 2-byte sample, and the RIFF size at offset 4 leaves
    // out the first 8 bytes: 46 - 8 = 38. The value -2 is stored as FE FF, which pins both the
    // sign and the little-endian byte order.
    const std::int16_t one[] = {-2};
    const std::string bytes = encode_wav(one);
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 38);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(static_cast<unsigned char>(bytes[40]), 2) << "data size";
    EXPECT_EQ(bytes.substr(44), std::string("\xFE\xFF", 2));
}

TEST(VoiceWav, ARecordingIsWrittenPrivatelyWithBothSizes) {
    tk::TempDir home("qorva-voice-home");
    const std::vector<std::int16_t> samples(capture_buffer_limit, 1000);
    const auto path = write_recording(samples, home.path());
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(path->filename().string().starts_with("quorvel-voice-"));
    EXPECT_EQ(path->parent_path(), fs::temp_directory_path());
    // Taking off the 44-byte header leaves 1920000 bytes, or 960000 samples of 2 bytes. That fixes
    // capture_buffer_limit at 60 seconds of 16 kHz audio, so changing the limit means changing
    // this number too.
    EXPECT_EQ(fs::file_size(*path), 1920044u);
    const std::string bytes = *qorva_base::read_file_capped(*path, 4000000);
    EXPECT_EQ(bytes, encode_wav(samples));
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // The mask strips the file type bits from the mode. The recording lies in the system's shared
    // temporary directory, so nobody but the owner may have access to it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_directory(home.path() / ".quorvel" / "voice")) << "the second root is made";
    // The TempDir covers just the home directory, so the recording in the system temporary
    // directory has to be removed by hand.
    fs::remove(*path);
}

TEST(VoiceWav, PathRules) {
    tk::TempDir dir("qorva-voice");
    const auto home = dir.path() / "home";
    struct Case {
        fs::path path;
        std::string error; // empty: accepted
    };
    // The first four cases each break a different rule: a '..' segment, no parent, a relative
    // path, and an absolute path outside the permitted places. The last is accepted although its
    // parent directory "new" was not created by the test.
    const std::vector<Case> cases = {
        {dir.path() / ".." / "x.wav", "voice WAV path contains '..' segment which is not permitted: "},
        {"/", "voice WAV path has no parent: /"},
        {"x.wav", "voice WAV path must be absolute or contain a permitted parent dir: x.wav"},
        {"/proc/self/x.wav", "voice WAV path '/proc/self/x.wav' is outside permitted prefixes"},
        {dir.path() / "new" / "x.wav", ""},
    };
    for (const auto& c : cases) {
        const auto checked = validate_voice_wav_path(c.path, home);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << c.path;
        // A prefix is enough because the '..' message goes on with the path, which contains the
        // random part of the temporary directory's name.
        EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
}

// ---- the capture callbacks ----

TEST(AudioCapture, DownmixDecimateAndConvert) {
    {
        // Going from 48000 to 16000 Hz keeps one frame in three, so 480 stereo frames become 160
        // samples. The right channel is silent, which halves each value when the two are averaged
        // and so shows that both channels count.
        CaptureState state(48000, 2);
        state.recording = true;
        std::vector<float> stereo;
        for (int frame = 0; frame < 480; ++frame) {
            stereo.push_back(static_cast<float>(frame) / 1000.0F);
            stereo.push_back(0.0F);
        }
        on_audio_data(state, stereo);
        ASSERT_EQ(state.samples.size(), 160u);
        for (std::size_t i = 0; i < 160; ++i) {
            // Output sample i comes from input frame 3 * i. For i = 100 that is frame 300, whose
            // left value 0.3 averages to 0.15, and 0.15 * 32767 = 4915.05 is cut to 4915.
            const float mean = static_cast<float>(i * 3) / 1000.0F / 2.0F;
            EXPECT_EQ(state.samples[i], static_cast<std::int16_t>(mean * 32767.0F)) << i;
        }
    }
    {
        // A rate below 16 kHz is stretched instead: at 8000 Hz, 80 input samples give 160. Half
        // scale is 16383.5, and the cast to an integer drops the fraction, giving 16383.
        CaptureState state(8000, 1);
        state.recording = true;
        std::vector<float> mono(80, 0.5F);
        on_audio_data(state, mono);
        EXPECT_EQ(state.samples, std::vector<std::int16_t>(160, 16383));
    }
    {
        // At 16 kHz mono the samples map one to one, so this isolates the clamping. Values beyond
        // full scale are limited to 1 and -1 before scaling, which is why the lowest result is
        // -32767 and not -32768.
        CaptureState state(16000, 1);
        state.recording = true;
        const float values[] = {1.5F, -1.5F, 0.5F};
        on_audio_data(state, values);
        EXPECT_EQ(state.samples, (std::vector<std::int16_t>{32767, -32767, 16383}));
    }
    {
        // Three values cannot fill one frame of four channels, so the incomplete frame yields no
        // sample. The second buffer is a complete frame, so there it is the cleared recording flag
        // alone that keeps the samples empty.
        CaptureState state(16000, 4);
        state.recording = true;
        const float short_buffer[] = {0.1F, 0.2F, 0.3F};
        on_audio_data(state, short_buffer);
        EXPECT_TRUE(state.samples.empty());
        state.recording = false;
        const float frame[] = {0.1F, 0.1F, 0.1F, 0.1F};
        on_audio_data(state, frame);
        EXPECT_TRUE(state.samples.empty()) << "nothing is kept while not recording";
    }
}

TEST(AudioCapture, AFullBufferDropsTheOldestAndWarnsPerHundred) {
    CaptureState state(16000, 1);
    state.recording = true;
    state.samples.assign(capture_buffer_limit, 7);
    // The oldest sample gets a value of its own, so finding 7 at the front afterwards proves that
    // the drop happened at the old end.
    state.samples.front() = 1;
    qorva_base::LogCapture capture;
    const std::vector<float> more(150, 0.5F);
    on_audio_data(state, more);
    EXPECT_EQ(state.samples.size(), capture_buffer_limit);
    EXPECT_EQ(state.samples.front(), 7);
    EXPECT_EQ(state.samples.back(), 16383);
    EXPECT_EQ(state.dropped_total, 150u);
    // With a full buffer, 150 new samples push out 150 old ones. The warning fires when the count
    // since the last notice reaches 100 and then restarts it, so 50 remain, and the one message
    // reports a total of 100 although 150 are gone by the end.
    EXPECT_EQ(state.dropped_since_notice, 50u);
    const auto lines = capture.records_for("qorva_agent::tool_backends::voice_mode");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "voice_mode: ring buffer overflow \u2014 dropped 100 samples total");
}

TEST(AudioCapture, AStreamErrorStopsCollecting) {
    CaptureState state(16000, 1);
    state.recording = true;
    qorva_base::LogCapture capture;
    on_stream_error(state, "ALSA", "device unplugged");
    // Clearing this flag is enough to end collection, because the data callback ignores buffers
    // while it is unset.
    EXPECT_FALSE(state.recording);
    EXPECT_EQ(capture.records_for("qorva_agent::tool_backends::voice_mode").at(0).message,
              "voice_mode: ALSA input stream error: device unplugged");
}

// ---- the recorder over a scripted audio host ----

/// An input device that delivers `frames` of 0.25 once started, on its own thread.
class ScriptedHost final : public AudioInputHost {
public:
    bool device_present = true;
    std::optional<std::string> open_failure;
    std::optional<std::string> start_failure;
    std::atomic<int> streams_opened{0};
    std::size_t frames = 1600;

    std::string_view name() const override { return "scripted"; }
    std::optional<std::string> default_input_device() override {
        if (!device_present) return std::nullopt;
        return std::string("mic");
    }
    std::expected<InputConfig, std::string> default_input_config(const std::string&) override {
        // Mono at 16 kHz needs no downmix or rate change, so the number of frames delivered equals
        // the number of samples recorded.
        return InputConfig{.channels = 1, .sample_rate = 16000};
    }
    std::expected<std::unique_ptr<AudioInputStream>, std::string>
    open_input_stream(const std::string&, InputConfig, DataCallback on_data, ErrorCallback) override {
        if (open_failure) return std::unexpected(*open_failure);
        // Counted after the failure check, so a refused open does not count, while a stream that
        // opens and then fails to start does.
        ++streams_opened;
        return std::make_unique<Stream>(std::move(on_data), frames, start_failure);
    }

private:
    class Stream final : public AudioInputStream {
    public:
        Stream(DataCallback on_data, std::size_t frames, std::optional<std::string> failure)
            : m_on_data(std::move(on_data)), m_frames(frames), m_failure(std::move(failure)) {}
        ~Stream() override {
            // The thread uses this object's callback and frame count, so it must finish before
            // they are destroyed. Destroying a std::thread that is still joinable would also end
            // the process. A stream that was never started, or failed to start, has no thread to
            // join.
            if (m_thread.joinable()) m_thread.join();
        }
        std::expected<void, std::string> start() override {
            if (m_failure) return std::unexpected(*m_failure);
            // The frames go out in one callback from another thread, so start() can return before
            // a sample has arrived, much as with a real device.
            m_thread = std::thread([this] {
                const std::vector<float> data(m_frames, 0.25F);
                m_on_data(data);
            });
            return {};
        }

    private:
        DataCallback m_on_data;
        std::size_t m_frames;
        std::optional<std::string> m_failure;
        std::thread m_thread;
    };
};

TEST(MicrophoneVoiceMode, RecordStopAndTheStates) {
    tk::TempDir home("qorva-voice-home");
    auto host = std::make_shared<ScriptedHost>();
    AudioInputProbe probe(host);
    auto state = probe.state();
    ASSERT_NE(state, nullptr);
    MicrophoneVoiceMode voice(host, state, home.path());

    // The result has two layers: the outer one says whether stopping failed, the inner one whether
    // there is a file. Stopping while idle is a success without a file, not an error.
    auto idle = voice.stop_capture();
    ASSERT_TRUE(idle.has_value());
    EXPECT_FALSE(idle->has_value()) << "nothing recorded, no file";
    EXPECT_EQ(voice.current_rms(), 0);

    ASSERT_TRUE(voice.start_capture().has_value());
    ASSERT_TRUE(voice.start_capture().has_value());
    EXPECT_EQ(host->streams_opened.load(), 1) << "a second start keeps the running recording";
    EXPECT_TRUE(voice.is_recording());
    // Delivery is asynchronous, so this polls for up to 500 * 10 ms, five seconds, and goes on as
    // soon as there is a level. Stopping at once could find an empty buffer.
    for (int i = 0; i < 500 && voice.current_rms() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A constant 0.25 becomes 0.25 * 32767 = 8191.75, cut to 8191, and the RMS of a constant
    // signal is that same value.
    EXPECT_EQ(voice.current_rms(), 8191);
    auto stopped = voice.stop_capture();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    ASSERT_TRUE(stopped->has_value());
    EXPECT_EQ(fs::file_size(**stopped), 44u + 1600 * 2);
    fs::remove(**stopped);
    EXPECT_FALSE(voice.is_recording());
    EXPECT_EQ(voice.current_rms(), 0);

    ASSERT_TRUE(voice.start_capture().has_value());
    ASSERT_TRUE(voice.cancel().has_value());
    auto after_cancel = voice.stop_capture();
    ASSERT_TRUE(after_cancel.has_value());
    EXPECT_FALSE(after_cancel->has_value()) << "cancelled samples are gone";
}

TEST(MicrophoneVoiceMode, FailedStartsLeaveItIdle) {
    auto host = std::make_shared<ScriptedHost>();
    // The probe must see a device here, since the recorder needs its state. The failures are then
    // switched on through the shared host, one at a time and each cleared before the next, so that
    // each error text belongs to a single stage of starting.
    AudioInputProbe probe(host);
    MicrophoneVoiceMode voice(host, probe.state());
    host->open_failure = "busy";
    EXPECT_EQ(voice.start_capture().error(), "voice_mode: opening the input stream failed: busy");
    EXPECT_FALSE(voice.is_recording());
    host->open_failure.reset();
    host->start_failure = "no clock";
    EXPECT_EQ(voice.start_capture().error(), "voice_mode: starting the input stream failed: no clock");
    host->start_failure.reset();
    host->device_present = false;
    EXPECT_EQ(voice.start_capture().error(),
              "voice_mode: the default input device disappeared after the start-up probe");
    EXPECT_FALSE(voice.is_recording());
}

TEST(MicrophoneVoiceMode, RmsOfTheWholeBuffer) {
    // The root of (9 + 16) / 2 = 12.5 is about 3.54, and the fraction is dropped.
    const std::int16_t small[] = {3, 4};
    EXPECT_EQ(samples_rms(small), 3);
    // Three full-scale squares add up to 3221028867, more than a signed 32-bit integer holds, so
    // the sum needs a wider type. An empty buffer gives 0 and must not divide by its length.
    const std::int16_t full[] = {32767, -32767, 32767};
    EXPECT_EQ(samples_rms(full), 32767);
    EXPECT_EQ(samples_rms({}), 0);
}

TEST(AudioInputProbe, NoDeviceHidesTheToolWithOneWarning) {
    auto host = std::make_shared<ScriptedHost>();
    host->device_present = false;
    AudioInputProbe probe(host);
    // The capture starts after the probe is built and still sees the warning, so the device is
    // looked for on the first state() call and not in the constructor. The second call answers
    // null again without another warning.
    qorva_base::LogCapture capture;
    EXPECT_EQ(probe.state(), nullptr);
    EXPECT_EQ(probe.state(), nullptr);
    const auto lines = capture.records_for("qorva_agent::tool_backends::voice_mode");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "voice_mode: scripted could not bind a default input device \u2014 "
                                "tool hidden (CI / container / SSH host?)");
    EXPECT_EQ(wire_voice_mode_backend(probe), nullptr);
}

TEST(AudioInputProbe, ALSAIsAskedWheneverACardOrAConfigurationCouldGiveADevice) {
    tk::TempDir home("qorva-voice-home");
    const qorva_base::MapEnvironment plain{{"HOME", home.path().string()}};
    // Each of these points ALSA at a device of its own.
    const std::vector<qorva_base::MapEnvironment> configured = {
        {{"HOME", home.path().string()}, {"ALSA_CONFIG_PATH", "/elsewhere/alsa.conf"}},
        {{"HOME", home.path().string()}, {"ALSA_CARD", "1"}},
        {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "xdg").string()}},
    };
    for (const auto& env : configured) {
        // The XDG case gets its configuration file before the question is asked, while the other
        // two are set up through a variable alone.
        if (env.get("XDG_CONFIG_HOME")) home.write("xdg/alsa/asoundrc", "pcm.!default { type null }\n");
        EXPECT_TRUE(backends::sound_device_possible(env));
    }
    // The machine's own cards and system files count too, so "none" is only certain without them.
    std::error_code ec;
    const bool machine_has_sound = std::filesystem::exists("/dev/snd", ec) ||
                                   std::filesystem::exists("/etc/asound.conf", ec) ||
                                   std::filesystem::exists("/etc/alsa/conf.d", ec) ||
                                   std::filesystem::exists("/usr/share/alsa/alsa.conf.d", ec);
    if (!machine_has_sound) {
        EXPECT_FALSE(backends::sound_device_possible(plain));
    }
    // This file stays in the same home that `plain` points to, so it has to be written after the
    // negative check above.
    home.write(".asoundrc", "pcm.!default { type null }\n");
    EXPECT_TRUE(backends::sound_device_possible(plain));
}

TEST(MediaToolFactories, AFullEnvironmentOffersTheThreeToolsInOrderAndNoneWithoutKeys) {
    auto host = std::make_shared<ScriptedHost>();
    auto probe = std::make_shared<AudioInputProbe>(host);
    // Builds a fresh registry for each environment and returns the names in registration order. A
    // false `microphone` short-circuits, so the probe is not asked at all in that case.
    const auto names_for = [&](const qorva_base::MapEnvironment& env, bool microphone) {
        qorva_tools::ToolFactories factories;
        set_backend_tool_factories(factories, {.network = {}, .web = {}, .speech = {},
                                               .speech_limits = {}, .audio_input = probe});
        qorva_tools::ToolEnvironment environment;
        environment.variables = &env;
        environment.audio_input_available = [&] { return microphone && probe->state() != nullptr; };
        qorva_tools::ToolRegistry registry;
        qorva_tools::register_builtin_tools(registry, factories, environment, {});
        return registry.tool_names();
    };
    const qorva_base::MapEnvironment full{{"GROQ_API_KEY", "g"}, {"ELEVENLABS_API_KEY", "e"}};
    qorva_base::LogCapture capture;
    // (The environment has no HOME: the cron store is under the account's home, so cronjob is
    // offered after the media tools.) The code-host tools need no key and come first.
    EXPECT_EQ(names_for(full, true),
              (std::vector<std::string>{"github_api", "gitlab_api", "linear_api", "notion_api",
                                        "WebFetch", "web", "transcribe_audio", "text_to_speech",
                                        "voice_mode", "cronjob"}));
    // The transcription choice is logged twice: for its tool and again for voice mode.
    const auto lines = capture.records_for("qorva_agent::tool_backends");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& r) { return r.message.starts_with("transcription: using Groq"); }),
              2);
    // Without keys or a microphone, just transcribe_audio, text_to_speech and voice_mode
    // disappear, and the others keep their order.
    EXPECT_EQ(names_for(qorva_base::MapEnvironment{}, false),
              (std::vector<std::string>{"github_api", "gitlab_api", "linear_api", "notion_api",
                                        "WebFetch", "web", "cronjob"}));
}

TEST(WavTranscriber, AMissingFileIsReportedWithoutCallingTheService) {
    class Never final : public qorva_tools::TranscriptionBackend {
    public:
        std::expected<qorva_tools::Transcription, std::string>
        transcribe(std::string_view, std::string_view, const std::optional<std::string>&,
                   const qorva_runtime::CancelToken&) const override {
            // Reaching the backend fails the test even if the returned error were to look right,
            // because the file must be read before the service is called.
            ADD_FAILURE() << "the service was called";
            return std::unexpected(std::string("called"));
        }
    };
    const WavTranscriber transcriber(std::make_shared<Never>());
    const auto got = transcriber.transcribe_wav("/nonexistent/x.wav", qorva_runtime::CancelToken());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("voice_mode: failed to read WAV at /nonexistent/x.wav: "))
        << got.error();
}

TEST(AplayPlayer, APathWithAQuoteIsOneArgument) {
    tk::TempDir dir("qorva-aplay");
    // The script writes its arguments to a file beside itself with a '|' after each one. A path
    // split at a space or cut at the ';' would leave more marks or a shorter text.
    const fs::path fake = dir.write("fake-aplay", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    const AplayPlayer player(fake.string());
    EXPECT_TRUE(player.play(dir.path() / "it's; rm -rf x.wav"));
    EXPECT_EQ(dir.read("args"), (dir.path() / "it's; rm -rf x.wav").string() + "|");
    // A program that cannot be run is reported as false rather than thrown.
    const AplayPlayer missing((dir.path() / "none").string());
    EXPECT_FALSE(missing.play(dir.path() / "a.wav"));
}

} // namespace
} // namespace qorva_agent::backends
