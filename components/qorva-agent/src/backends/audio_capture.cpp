/*
 * Turns blocks of interleaved float audio from an input host into mono 16-bit samples at the
 * target rate, held in a bounded buffer. The probe creates the shared state with the device's rate
 * and channel count. `audio_thread_main` then opens and starts a stream, reports the outcome once,
 * and keeps the stream alive until it is told to stop. Meanwhile the stream's callbacks work on
 * the state under its mutex: blocks are kept only while `recording` is set, and a stream error
 * clears it.
 */
#include <qorva_agent/backends/audio_capture.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fmt/format.h>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_runtime/cancel.hpp>

#include <utility>

namespace qorva_agent::backends {
namespace {

constexpr std::string_view log_target = "qorva_agent::tool_backends::voice_mode";
constexpr std::uint64_t overflow_notice_every = 100;

// Scales by 32767 on both sides and truncates: 1.0 gives 32767, 0.5 gives 16383, and -1.0 or
// anything below it gives -32767.
std::int16_t to_sample(float value) {
    const float clamped = std::clamp(value, -1.0F, 1.0F) * 32767.0F;
    return static_cast<std::int16_t>(std::clamp(clamped, -32768.0F, 32767.0F));
}

/// Appends `incoming` behind the held samples, dropping the oldest beyond the limit, with the
/// same counts and warnings as dropping them one at a time.
void append(CaptureState& state, const std::vector<std::int16_t>& incoming) {
    // The caller must hold the state's mutex.
    const std::size_t total = state.samples.size() + incoming.size();
    const std::size_t drops = qorva_base::saturating_sub(total, capture_buffer_limit);
    // Only counts; the samples are removed below. With the notice counter at 0, 250 drops warn at
    // the 100th and 200th and leave it at 50.
    for (std::size_t i = 0; i < drops; ++i) {
        ++state.dropped_total;
        if (++state.dropped_since_notice == overflow_notice_every) {
            QLOG_WARN(log_target, fmt::format("voice_mode: ring buffer overflow \u2014 dropped {} "
                                              "samples total",
                                              state.dropped_total));
            state.dropped_since_notice = 0;
        }
    }
    // Held samples are older, so they go first. If the limit were 100, 90 held and 30 incoming
    // would drop 20 held; 90 held and 130 incoming would drop all 90 and the first 30 incoming.
    const std::size_t from_held = std::min(drops, state.samples.size());
    state.samples.erase(state.samples.begin(),
                        state.samples.begin() + static_cast<std::ptrdiff_t>(from_held));
    const std::size_t from_incoming = drops - from_held;
    state.samples.insert(state.samples.end(),
                         incoming.begin() + static_cast<std::ptrdiff_t>(from_incoming),
                         incoming.end());
}

} // namespace

CaptureState::CaptureState(std::uint32_t sample_rate, std::uint16_t channels)
    : device_sample_rate(sample_rate), device_channels(channels) {
    // append erases before it inserts, so the size stays within this reserve and the audio
    // callback does not reallocate the buffer.
    samples.reserve(capture_buffer_limit);
}

std::shared_ptr<CaptureState> probe_default_input_device(AudioInputHost& host) {
    auto device = host.default_input_device();
    if (!device) return nullptr;
    auto config = host.default_input_config(*device);
    if (!config) return nullptr;
    return std::make_shared<CaptureState>(config->sample_rate, config->channels);
}

void on_audio_data(CaptureState& state, std::span<const float> interleaved) {
    const std::lock_guard lock(state.mutex);
    // Besides skipping unwanted blocks, this guards the arithmetic: zero channels would divide by
    // zero, and a zero rate would give a step of 0 and an endless loop.
    if (!state.recording || state.device_sample_rate == 0 || state.device_channels == 0) return;
    const std::size_t channels = state.device_channels;
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0F;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    // Source frames per output sample. From 48 kHz to 16 kHz it is 3, so frames 0, 3, 6 and so on
    // are picked, and 1024 frames give 342 samples. A device slower than the target has a step
    // below 1 and its frames are repeated.
    const float step = static_cast<float>(state.device_sample_rate) /
                       static_cast<float>(capture_target_rate);
    std::vector<std::int16_t> incoming;
    incoming.reserve(static_cast<std::size_t>(static_cast<float>(frames) / step) + 1);
    for (float pos = 0.0F; static_cast<std::size_t>(pos) < frames; pos += step) {
        incoming.push_back(to_sample(mono[static_cast<std::size_t>(pos)]));
    }
    append(state, incoming);
}

// Logs before taking the lock, so the audio path does not wait on logging. Samples already held
// are kept.
void on_stream_error(CaptureState& state, std::string_view library, const std::string& error) {
    QLOG_WARN(log_target, fmt::format("voice_mode: {} input stream error: {}", library, error));
    const std::lock_guard lock(state.mutex);
    state.recording = false;
}

// Blocks until stopped, so it needs a thread of its own. Every path sends exactly one ready
// message.
void audio_thread_main(AudioInputHost& host, qorva_runtime::OneshotSender<ReadyMessage> ready,
                       qorva_runtime::Receiver<std::monostate> stop,
                       std::shared_ptr<CaptureState> data_state,
                       std::shared_ptr<CaptureState> error_state) {
    auto device = host.default_input_device();
    if (!device) {
        (void)ready.send(std::unexpected(std::string(
            "voice_mode: the default input device disappeared after the start-up probe")));
        return;
    }
    auto config = host.default_input_config(*device);
    if (!config) {
        (void)ready.send(std::unexpected(
            fmt::format("voice_mode: reading the default input configuration failed: {}",
                        config.error())));
        return;
    }
    // The error callback keeps its own copy, so it does not depend on what the host's view points
    // to.
    const std::string library(host.name());
    auto stream = host.open_input_stream(
        *device, *config,
        [state = std::move(data_state)](std::span<const float> data) { on_audio_data(*state, data); },
        [state = std::move(error_state), library](const std::string& error) {
            on_stream_error(*state, library, error);
        });
    if (!stream) {
        (void)ready.send(std::unexpected(
            fmt::format("voice_mode: opening the input stream failed: {}", stream.error())));
        return;
    }
    if (auto started = (*stream)->start(); !started) {
        // Releases the stream before the failure is announced, so the receiver does not hear of it
        // while the device is still held.
        stream->reset();
        (void)ready.send(std::unexpected(
            fmt::format("voice_mode: starting the input stream failed: {}", started.error())));
        return;
    }
    (void)ready.send(ReadyMessage{});
    // Until a stop message arrives or every sender is gone.
    (void)stop.recv(qorva_runtime::CancelToken::never());
    stream->reset();
}

} // namespace qorva_agent::backends
