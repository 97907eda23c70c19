/*
 * Records speech from the default input device into a WAV file, plays a file through an external
 * program and turns a WAV file into text. wire_voice_mode_backend joins the three into one
 * VoiceMode, or returns null when the probe has no device. MicrophoneVoiceMode works through a
 * CaptureState that it shares with an audio thread and guards with the state's mutex. A start
 * clears that state and launches the thread; a stop takes the samples out, ends the thread and
 * hands them to write_recording.
 */
#include <qorva_agent/backends/voice_mode.hpp>

#include <qorva_base/thread.hpp>

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <qorva_agent/backends/transcription.hpp>
#include <qorva_agent/backends/voice_wav.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>

#include <pthread.h>
#include <utility>
#include <qorva_runtime/server_env.hpp>

namespace qorva_agent::backends {
namespace {

constexpr std::string_view log_target = "qorva_agent::tool_backends::voice_mode";
/// Linux keeps 15 bytes of a thread's name: "quorvel-voice-audio" cut to its limit.
constexpr const char* audio_thread_name = "quorvel-voice-a";

} // namespace

// ---- the probe ----

AudioInputProbe::AudioInputProbe(std::shared_ptr<AudioInputHost> host) : m_host(std::move(host)) {}

std::shared_ptr<CaptureState> AudioInputProbe::state() {
    // The device is probed on the first call, and later calls get the same answer, a null one
    // included. A device plugged in afterwards is therefore not noticed by this probe, and the
    // warning is not repeated.
    std::call_once(m_once, [this] {
        m_state = probe_default_input_device(*m_host);
        if (!m_state) {
            QLOG_WARN(log_target,
                      fmt::format("voice_mode: {} could not bind a default input device \u2014 "
                                  "tool hidden (CI / container / SSH host?)",
                                  m_host->name()));
        }
    });
    return m_state;
}

// ---- the recorder ----

std::int32_t samples_rms(std::span<const std::int16_t> samples) {
    // An empty buffer has no mean, and the division below would be by zero.
    if (samples.empty()) return 0;
    // A square is at most 32768 * 32768 = 2^30, so 64 bits hold the sum of more than eight billion
    // samples.
    std::int64_t sum = 0;
    for (const std::int16_t sample : samples) sum += static_cast<std::int64_t>(sample) * sample;
    // The mean is an integer division and the final cast drops the fraction of the root. For
    // samples 3 and 4 the sum is 25, the mean 12, the root 3.46 and the result 3.
    const double root = std::sqrt(static_cast<double>(sum / static_cast<std::int64_t>(samples.size())));
    if (std::isnan(root)) return 0;
    if (root >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(root);
}

MicrophoneVoiceMode::MicrophoneVoiceMode(std::shared_ptr<AudioInputHost> host,
                                         std::shared_ptr<CaptureState> state,
                                         std::optional<std::filesystem::path> home)
    : m_host(std::move(host)), m_state(std::move(state)), m_home(std::move(home)) {}

// Destruction waits for the audio thread to end. The inner block gives the mutex back before that
// wait, so a thread that needs it to finish can take it.
MicrophoneVoiceMode::~MicrophoneVoiceMode() {
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->recording = false;
    }
    stop_audio_thread();
}

// A new recording counts as started once the audio thread has reported that it is ready. Each
// failure path clears the flag and joins or detaches the thread, because destroying a joinable
// std::thread calls std::terminate.
std::expected<void, std::string> MicrophoneVoiceMode::start_capture() {
    {
        const std::lock_guard lock(m_state->mutex);
        // A second start while recording succeeds without touching the samples or launching
        // another thread.
        if (m_state->recording) return {};
        m_state->samples.clear();
        m_state->dropped_since_notice = 0;
        // Set in the same locked block as the check above, so two starts at once cannot both go on
        // to launch a thread.
        m_state->recording = true;
    }
    // Without this on the failure paths, the next start_capture would take the early return and
    // report success with no audio thread running.
    const auto not_recording = [this] {
        const std::lock_guard lock(m_state->mutex);
        m_state->recording = false;
    };
    // The stop channel runs from this object to the thread; the ready channel carries one answer
    // back.
    auto [stop_tx, stop_rx] = qorva_runtime::unbounded_channel<std::monostate>();
    auto [ready_tx, ready_rx] = qorva_runtime::oneshot_channel<ReadyMessage>();
    std::thread thread;
    try {
        // The thread holds its own shared pointers to the host and the state and does not capture
        // `this`, so it can outlive this object after a detach.
        thread = qorva_base::start_thread_or_throw([host = m_host, ready = std::move(ready_tx), stop = std::move(stop_rx),
                              state = m_state]() mutable {
            (void)pthread_setname_np(pthread_self(), audio_thread_name);
            audio_thread_main(*host, std::move(ready), std::move(stop), state, state);
        });
    } catch (const std::system_error& error) {
        not_recording();
        return std::unexpected(
            fmt::format("voice_mode: failed to spawn audio thread: {}", error.what()));
    }
    // The audio thread answers once, after opening the device, which cannot take long; a
    // sound server that never answers must not hang the call.
    auto message = ready_rx.recv_for(std::chrono::seconds(10), qorva_runtime::CancelToken::never());
    // There are two layers of failure: an outer error means that no answer arrived, an inner one
    // that the thread answered with an error text.
    if (!message) {
        // A join here could block for as long as the device does, so the thread is told to stop
        // and then let go.
        if (message.error().kind() == qorva_runtime::RecvError::Kind::TimedOut) {
            (void)stop_tx.send(std::monostate{});
            thread.detach(); // it ends on its own once the device answers and sees the stop
            not_recording();
            return std::unexpected(
                std::string("voice_mode: audio thread did not become ready within 10s"));
        }
        thread.join();
        not_recording();
        return std::unexpected(std::string("voice_mode: audio thread exited before ready signal"));
    }
    if (!*message) {
        thread.join();
        not_recording();
        return std::unexpected(message->error());
    }
    {
        const std::lock_guard lock(m_thread_mutex);
        // Assigning over a joinable std::thread calls std::terminate, so an earlier thread still
        // held here is detached first.
        if (m_audio_thread && m_audio_thread->joinable()) m_audio_thread->detach();
        m_audio_thread = std::move(thread);
    }
    {
        // A previous sender dropped here ends a previous audio thread still waiting.
        const std::lock_guard lock(m_stop_mutex);
        m_stop_sender = std::move(stop_tx);
    }
    return {};
}

// Calling this again is harmless: the sender and the thread are each exchanged for nullopt under
// their own lock, so one caller gets them and a later one finds nothing to do.
void MicrophoneVoiceMode::stop_audio_thread() {
    std::optional<qorva_runtime::UnboundedSender<std::monostate>> sender;
    {
        const std::lock_guard lock(m_stop_mutex);
        sender = std::exchange(m_stop_sender, std::nullopt);
    }
    // The stop goes out before the join below; the other way round, the join would wait for a
    // thread that nobody had told to end.
    if (sender) {
        (void)sender->send(std::monostate{});
        sender.reset();
    }
    std::optional<std::thread> thread;
    {
        const std::lock_guard lock(m_thread_mutex);
        thread = std::exchange(m_audio_thread, std::nullopt);
    }
    // Neither mutex is held during the join, so other callers are not blocked on them while the
    // thread winds down.
    if (thread && thread->joinable()) thread->join();
}

// Gives the path of the written WAV file, or an empty optional when nothing was being recorded or
// no sample had arrived. An error comes only from write_recording.
std::expected<std::optional<std::filesystem::path>, std::string> MicrophoneVoiceMode::stop_capture() {
    std::vector<std::int16_t> taken;
    {
        const std::lock_guard lock(m_state->mutex);
        if (!m_state->recording) return std::optional<std::filesystem::path>();
        // The flag and the samples change under one lock, so of two callers stopping at once just
        // one gets the recording. The swap also keeps the locked part short, as the file is
        // written later.
        m_state->recording = false;
        taken.swap(m_state->samples);
    }
    stop_audio_thread();
    if (taken.empty()) return std::optional<std::filesystem::path>();
    auto path = write_recording(taken, m_home);
    if (!path) return std::unexpected(path.error());
    return std::optional<std::filesystem::path>(*std::move(path));
}

// Drops the samples without writing a file. It also works when nothing is being recorded, and
// reports success either way.
std::expected<void, std::string> MicrophoneVoiceMode::cancel() {
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->recording = false;
        m_state->samples.clear();
        m_state->dropped_since_notice = 0;
    }
    stop_audio_thread();
    return {};
}

bool MicrophoneVoiceMode::is_recording() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->recording;
}

// Measures everything in the buffer, not just the latest moments, and holds the mutex throughout.
// Ten seconds at 16 kHz mean 160000 samples for each call.
std::int32_t MicrophoneVoiceMode::current_rms() const {
    const std::lock_guard lock(m_state->mutex);
    return samples_rms(m_state->samples);
}

// ---- playback and speech to text ----

bool AplayPlayer::play(const std::filesystem::path& path) const {
    qorva_runtime::ProcessBuilder builder(m_program);
    builder.arg(path.string()).stdout_inherit().stderr_inherit();
    qorva_runtime::pass_helper_environment(builder);
    // With a token that never cancels, this call lasts until the program has ended.
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    const std::string shown = qorva_base::to_utf8_lossy(path.string());
    if (!output) {
        QLOG_WARN(log_target, fmt::format("voice_mode: failed to spawn {} for {}: {}", m_program,
                                          shown, output.error().display()));
        return false;
    }
    if (!output->success()) {
        QLOG_WARN(log_target, fmt::format("voice_mode: {} exited non-zero {} for {}", m_program,
                                          output->status.display(), shown));
        return false;
    }
    return true;
}

std::expected<std::string, std::string>
WavTranscriber::transcribe_wav(const std::filesystem::path& path,
                               const qorva_runtime::CancelToken& cancel) const {
    // A recording is at most 60 s of 16 kHz mono: far below this cap.
    auto bytes = qorva_base::read_file_capped(path, 64u * 1024 * 1024);
    if (!bytes) {
        return std::unexpected(fmt::format("voice_mode: failed to read WAV at {}: {}",
                                           qorva_base::to_utf8_lossy(path.string()),
                                           bytes.error().display()));
    }
    auto transcript = m_backend->transcribe("audio/wav", *bytes, std::nullopt, cancel);
    // Backend errors pass through unchanged; only a failed read gets the voice_mode prefix.
    if (!transcript) return std::unexpected(transcript.error());
    return std::move(transcript->text);
}

// ---- wiring ----

std::shared_ptr<const qorva_tools::VoiceMode>
wire_voice_mode_backend(AudioInputProbe& probe, const qorva_base::Environment& env,
                        const BackendNetwork& network, const SpeechEndpoints& endpoints,
                        SpeechLimits limits) {
    auto state = probe.state();
    if (!state) return nullptr;
    // Every voice mode wired from one probe shares that probe's state, and with it the recording
    // flag and the samples.
    auto capture = std::make_shared<MicrophoneVoiceMode>(probe.host(), std::move(state));
    std::shared_ptr<const qorva_tools::SpeechToText> transcriber;
    if (auto backend = select_transcription_backend(env, network, endpoints, limits)) {
        transcriber = std::make_shared<WavTranscriber>(std::move(backend));
    } else {
        QLOG_INFO(log_target, "voice_mode: no STT backend configured \u2014 capture works, "
                              "transcribe will error (set GROQ_API_KEY or OPENAI_API_KEY)");
        transcriber = std::make_shared<qorva_tools::MissingTranscriber>();
    }
    return std::make_shared<const qorva_tools::VoiceMode>(qorva_tools::voice_mode_temp_dir(
        std::move(capture), std::move(transcriber), std::make_shared<AplayPlayer>(),
        std::make_shared<qorva_tools::VoiceEnvironmentProbe>()));
}

} // namespace qorva_agent::backends
