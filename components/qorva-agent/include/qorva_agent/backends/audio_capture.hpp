#pragma once
// The default microphone as a buffer of 16 kHz mono 16-bit samples for voice mode.
//
// `probe_default_input_device` decides at start-up whether voice mode exists and makes the
// shared `CaptureState`; each recording runs `audio_thread_main` on its own thread
// ("quorvel-voice-audio"), which opens an input stream whose reader calls `on_audio_data` and
// `on_stream_error`. The audio-input library sits behind `AudioInputHost`: ALSA's `default`
// capture device on this platform (libasound, opened at first use), a scripted host in tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_runtime/channel.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_agent::backends {

/// Samples per second kept, and the most kept (60 s).
inline constexpr std::uint32_t capture_target_rate = 16000;
inline constexpr std::size_t capture_buffer_limit = 960000;

/// The capture record shared by the backend, the audio thread and the stream's callbacks; every
/// field is read and written under `mutex`.
struct CaptureState {
    std::mutex mutex;
    std::vector<std::int16_t> samples; ///< oldest first, at most `capture_buffer_limit`
    std::uint64_t dropped_total = 0;
    std::uint64_t dropped_since_notice = 0;
    std::uint32_t device_sample_rate = 0;
    std::uint16_t device_channels = 0;
    bool recording = false;

    /// Room for the whole 60 s, so appends never reallocate during a recording.
    CaptureState(std::uint32_t sample_rate, std::uint16_t channels);
};

/// A device's input configuration.
struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

/// An open input stream; destroying it stops the capture and its reader.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    /// Starts the capture: the callbacks run from now on.
    [[nodiscard]] virtual std::expected<void, std::string> start() = 0;
};

/// What voice mode needs of an audio-input library.
class AudioInputHost {
public:
    using DataCallback = std::function<void(std::span<const float> interleaved)>;
    using ErrorCallback = std::function<void(const std::string& error)>;

    virtual ~AudioInputHost() = default;
    /// The library's name for log texts ("ALSA").
    [[nodiscard]] virtual std::string_view name() const = 0;
    /// The default input device's name, or nothing when there is none.
    [[nodiscard]] virtual std::optional<std::string> default_input_device() = 0;
    /// The device's default input configuration.
    [[nodiscard]] virtual std::expected<InputConfig, std::string>
    default_input_config(const std::string& device) = 0;
    /// Opens a 32-bit float input stream; `on_data` and `on_error` run on the stream's own
    /// thread once it is started.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioInputStream>, std::string>
    open_input_stream(const std::string& device, InputConfig config, DataCallback on_data,
                      ErrorCallback on_error) = 0;
};

/// ALSA's default capture device. The library is opened at the first use; its own error
/// messages are kept off standard error.
[[nodiscard]] std::shared_ptr<AudioInputHost> alsa_input_host();

/// Whether ALSA could have a capture device: a sound card, a configuration of the user's or
/// the system's beyond the stock one, or ALSA's own variables. Without any, the host reports no
/// device without loading the library.
[[nodiscard]] bool sound_device_possible(const qorva_base::Environment& env);

/// Loads the ALSA library now unless that is done (the host opens it at its first use
/// otherwise). For a start that loads the libraries it will need on a worker, in turn.
void load_sound_library();

/// The shared capture record for the default input device, or nothing when there is none (or
/// its configuration cannot be read).
[[nodiscard]] std::shared_ptr<CaptureState> probe_default_input_device(AudioInputHost& host);

/// One message from the audio thread to the starter: success, or a failure text.
using ReadyMessage = std::expected<void, std::string>;

/// The body of the "quorvel-voice-audio" thread: opens and starts the stream, reports on
/// `ready`, waits on `stop` until a message comes or every sender is gone, then drops the stream.
void audio_thread_main(AudioInputHost& host, qorva_runtime::OneshotSender<ReadyMessage> ready,
                       qorva_runtime::Receiver<std::monostate> stop,
                       std::shared_ptr<CaptureState> data_state,
                       std::shared_ptr<CaptureState> error_state);

/// The data callback: downmix, decimate to 16 kHz, convert and append while recording.
void on_audio_data(CaptureState& state, std::span<const float> interleaved);

/// The error callback: a warning, and the recording stops collecting.
void on_stream_error(CaptureState& state, std::string_view library, const std::string& error);

} // namespace qorva_agent::backends
