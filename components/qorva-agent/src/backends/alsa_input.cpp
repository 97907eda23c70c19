// ALSA's default capture device behind `AudioInputHost`. libasound is opened at the first probe
// (most runs never record), and its error printer is silenced: without a sound card every probe
// would otherwise print the library's configuration errors to standard error.

#include <qorva_agent/backends/audio_capture.hpp>

#include <qorva_base/thread.hpp>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <qorva_base/dynlib.hpp>
#include <qorva_base/env.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace qorva_agent::backends {
namespace {

// Both the probe's answer and the name later passed back to open a stream. In ALSA, "default" is a
// name resolved through its configuration, so it need not be a hardware card.
constexpr const char* device_name = "default";
// The most frames one read asks for, about 21 ms of sound at 48 kHz. A read may return fewer.
constexpr snd_pcm_uframes_t read_frames = 1024;

// The libasound calls used here, as pointers typed from the header. decltype does not evaluate its
// operand, so naming the functions creates no link-time dependency on the library. A new call
// needs a slot here and a matching bind in load_alsa; a slot without one stays null.
struct AlsaApi {
    decltype(&snd_lib_error_set_handler) lib_error_set_handler;
    decltype(&snd_pcm_open) pcm_open;
    decltype(&snd_pcm_close) pcm_close;
    decltype(&snd_pcm_hw_params_malloc) hw_params_malloc;
    decltype(&snd_pcm_hw_params_free) hw_params_free;
    decltype(&snd_pcm_hw_params_any) hw_params_any;
    decltype(&snd_pcm_hw_params_set_access) hw_params_set_access;
    decltype(&snd_pcm_hw_params_set_format) hw_params_set_format;
    decltype(&snd_pcm_hw_params_set_channels) hw_params_set_channels;
    decltype(&snd_pcm_hw_params_set_rate) hw_params_set_rate;
    decltype(&snd_pcm_hw_params_test_rate) hw_params_test_rate;
    decltype(&snd_pcm_hw_params_get_rate_max) hw_params_get_rate_max;
    decltype(&snd_pcm_hw_params_get_channels_min) hw_params_get_channels_min;
    decltype(&snd_pcm_hw_params_set_buffer_time_near) hw_params_set_buffer_time_near;
    decltype(&snd_pcm_hw_params_set_period_time_near) hw_params_set_period_time_near;
    decltype(&snd_pcm_hw_params) hw_params;
    decltype(&snd_pcm_prepare) pcm_prepare;
    decltype(&snd_pcm_start) pcm_start;
    decltype(&snd_pcm_readi) pcm_readi;
    decltype(&snd_pcm_wait) pcm_wait;
    decltype(&snd_pcm_recover) pcm_recover;
    decltype(&snd_strerror) strerror;
};

// Must keep the exact variadic signature of libasound's error handler type, because its address is
// passed to snd_lib_error_set_handler.
void silent_error_handler(const char*, int, const char*, int, const char*, ...) {}

const qorva_base::LibrarySpec alsa_library{"libasound.so.2", "libasound2"};

// Gives back a table only when every symbol was found, so its users can call any slot without
// checking it for null.
std::expected<AlsaApi, std::string> load_alsa() {
    auto lib = qorva_base::LibraryLoader::shared().open(alsa_library);
    if (!lib) return std::unexpected(lib.error().display());
    AlsaApi api{};
    std::string missing;
    // Takes the function type from the slot itself: the reference and then the pointer are
    // stripped, and the bare function type is what symbol is asked for. Only the first missing
    // name is kept; later binds still run but do not overwrite it.
    const auto bind = [&](auto& slot, const char* name) {
        using F = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
        auto symbol = (*lib)->symbol<F>(name);
        if (!symbol) {
            if (missing.empty()) missing = symbol.error().display();
            return;
        }
        slot = *symbol;
    };
    bind(api.lib_error_set_handler, "snd_lib_error_set_handler");
    bind(api.pcm_open, "snd_pcm_open");
    bind(api.pcm_close, "snd_pcm_close");
    bind(api.hw_params_malloc, "snd_pcm_hw_params_malloc");
    bind(api.hw_params_free, "snd_pcm_hw_params_free");
    bind(api.hw_params_any, "snd_pcm_hw_params_any");
    bind(api.hw_params_set_access, "snd_pcm_hw_params_set_access");
    bind(api.hw_params_set_format, "snd_pcm_hw_params_set_format");
    bind(api.hw_params_set_channels, "snd_pcm_hw_params_set_channels");
    bind(api.hw_params_set_rate, "snd_pcm_hw_params_set_rate");
    bind(api.hw_params_test_rate, "snd_pcm_hw_params_test_rate");
    bind(api.hw_params_get_rate_max, "snd_pcm_hw_params_get_rate_max");
    bind(api.hw_params_get_channels_min, "snd_pcm_hw_params_get_channels_min");
    bind(api.hw_params_set_buffer_time_near, "snd_pcm_hw_params_set_buffer_time_near");
    bind(api.hw_params_set_period_time_near, "snd_pcm_hw_params_set_period_time_near");
    bind(api.hw_params, "snd_pcm_hw_params");
    bind(api.pcm_prepare, "snd_pcm_prepare");
    bind(api.pcm_start, "snd_pcm_start");
    bind(api.pcm_readi, "snd_pcm_readi");
    bind(api.pcm_wait, "snd_pcm_wait");
    bind(api.pcm_recover, "snd_pcm_recover");
    bind(api.strerror, "snd_strerror");
    // Has to come before the first call through the table, since any slot may still be null here.
    if (!missing.empty()) return std::unexpected(missing);
    // Installed as part of loading, so it is in place before a PCM is opened through this table.
    // The setting is global to libasound and holds for every user of it in the process.
    api.lib_error_set_handler(&silent_error_handler);
    return api;
}

// The result is a function-local static, so concurrent first callers wait for one load, and the
// table keeps its address. Pcm and AlsaInputStream rely on that: they hold references into it.
const std::expected<AlsaApi, std::string>& alsa() {
    // Loaded once; a failure is kept too (the probe runs at every engine build).
    static const std::expected<AlsaApi, std::string> api = load_alsa();
    return api;
}

/// An open PCM and its hardware parameters, both released on every way out.
class Pcm {
public:
    Pcm(const AlsaApi& api) : m_api(api) {}
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    // Each pointer is tested because open can stop after any of its steps, and because release
    // leaves the PCM pointer null. A released PCM therefore stays open while its parameters are
    // freed.
    ~Pcm() {
        if (m_params != nullptr) m_api.hw_params_free(m_params);
        if (m_pcm != nullptr) m_api.pcm_close(m_pcm);
    }
    /// Opens the capture device without blocking, so a busy device cannot hang the caller.
    [[nodiscard]] std::expected<void, std::string> open(const std::string& device) {
        // Non-blocking mode outlasts the open: reads on this PCM return -EAGAIN instead of
        // waiting, which read_loop depends on to keep looking at its stop flag.
        if (const int rc = m_api.pcm_open(&m_pcm, device.c_str(), SND_PCM_STREAM_CAPTURE,
                                          SND_PCM_NONBLOCK);
            rc < 0) {
            // Keeps the destructor from closing a handle that was never opened.
            m_pcm = nullptr;
            return std::unexpected(fmt::format("snd_pcm_open: {}", m_api.strerror(rc)));
        }
        if (const int rc = m_api.hw_params_malloc(&m_params); rc < 0) {
            m_params = nullptr;
            return std::unexpected(fmt::format("snd_pcm_hw_params_malloc: {}", m_api.strerror(rc)));
        }
        // Fills the parameters with everything the device can do. The test, get and set calls made
        // later work on this space, so they need open to have succeeded. On failure here, the
        // destructor releases what the earlier steps obtained.
        if (const int rc = m_api.hw_params_any(m_pcm, m_params); rc < 0) {
            return std::unexpected(fmt::format("snd_pcm_hw_params_any: {}", m_api.strerror(rc)));
        }
        return {};
    }
    [[nodiscard]] snd_pcm_t* pcm() const { return m_pcm; }
    [[nodiscard]] snd_pcm_hw_params_t* params() const { return m_params; }
    /// Hands the PCM over; the parameters are still freed here.
    [[nodiscard]] snd_pcm_t* release() { return std::exchange(m_pcm, nullptr); }

private:
    const AlsaApi& m_api;
    snd_pcm_t* m_pcm = nullptr;
    snd_pcm_hw_params_t* m_params = nullptr;
};

// Owns an already prepared PCM and the thread that reads it. Both callbacks run on that thread, so
// they must not destroy the stream: the destructor joins the thread and would be waiting for
// itself.
class AlsaInputStream final : public AudioInputStream {
public:
    AlsaInputStream(const AlsaApi& api, snd_pcm_t* pcm, InputConfig config,
                    AudioInputHost::DataCallback on_data, AudioInputHost::ErrorCallback on_error)
        : m_api(api), m_pcm(pcm), m_config(config), m_on_data(std::move(on_data)),
          m_on_error(std::move(on_error)) {}

    // The order matters: raise the flag, wait for the reader, then close. Closing first would take
    // the PCM away under a running read. The joinable test covers a stream that was never started
    // or whose start failed.
    ~AlsaInputStream() override {
        m_stop.store(true);
        if (m_reader.joinable()) m_reader.join();
        m_api.pcm_close(m_pcm);
    }

    // Expects a prepared PCM, as open_input_stream leaves it, and may succeed only once: assigning
    // a new thread over one that is still joinable terminates the process.
    std::expected<void, std::string> start() override {
        if (const int rc = m_api.pcm_start(m_pcm); rc < 0) {
            return std::unexpected(fmt::format("snd_pcm_start: {}", m_api.strerror(rc)));
        }
        try {
            // The thread holds a bare `this`, so the object must stay at its address until the
            // destructor has joined it.
            m_reader = qorva_base::start_thread_or_throw([this] { read_loop(); });
        } catch (const std::system_error& error) {
            // The PCM is already running at this point; it is closed when the stream is destroyed.
            return std::unexpected(fmt::format("could not start the capture thread: {}", error.what()));
        }
        return {};
    }

private:
    // Loops until the flag is raised or a read error cannot be recovered. Every wait inside is
    // short, 20 ms of sleep or a 50 ms device wait plus 5 ms, so a stop request is noticed soon.
    void read_loop() {
        (void)pthread_setname_np(pthread_self(), "qorva-voice-pcm");
        // One float per channel per frame: with 2 channels, 1024 frames need 2048 floats.
        std::vector<float> buffer(read_frames * m_config.channels);
        const auto began = std::chrono::steady_clock::now();
        // Counts frames, not samples, so that dividing by the rate gives time. The rate must not
        // be zero; default_input_config refuses such a configuration.
        std::uint64_t frames_read = 0;
        while (!m_stop.load()) {
            // A device never delivers faster than its rate; virtual ones (a file, the null
            // device) would, and would fill the 60 s buffer at once. Reading no further ahead of
            // real time keeps the buffer holding what was said.
            const auto due = began + std::chrono::microseconds(frames_read * 1000000 /
                                                               m_config.sample_rate);
            // At 48 kHz, after 4800 frames the next read is due 100 ms after the start. If only 70
            // ms have passed, 30 ms remain, and the loop sleeps 20 ms, checks the flag, and then
            // sleeps the rest.
            if (std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
                continue;
            }
            // Returns a count of frames, possibly fewer than asked for, or a negative error code.
            const snd_pcm_sframes_t got = m_api.pcm_readi(m_pcm, buffer.data(), read_frames);
            if (got == -EAGAIN) {
                // Nothing yet: wait a little for the device, then look at m_stop again.
                if (m_api.pcm_wait(m_pcm, 50) <= 0) {
                    // pcm_wait gives 0 on a timeout and a negative code on an error. An error can
                    // come back at once, and without this pause the loop would spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            if (got < 0) {
                // Recovers from an overrun, an interrupted call or a suspended device by making
                // the PCM usable again; other codes come back unchanged as failures. The last
                // argument keeps the library from printing. Frames lost meanwhile are not counted,
                // so the pacing falls behind real time and simply stops delaying reads.
                if (m_api.pcm_recover(m_pcm, static_cast<int>(got), 1) >= 0) continue;
                // Reports the code of the read, not of the recovery, and at most once per stream,
                // because the thread ends here.
                m_on_error(m_api.strerror(static_cast<int>(got)));
                return; // the stream stays open until it is dropped
            }
            frames_read += static_cast<std::uint64_t>(got);
            // The span covers only the frames just read and points into a buffer the next read
            // overwrites, so the callback must copy what it wants to keep.
            m_on_data(std::span<const float>(buffer.data(),
                                             static_cast<std::size_t>(got) * m_config.channels));
        }
    }

    const AlsaApi& m_api;
    snd_pcm_t* m_pcm;
    // Must match what was set on the PCM: the channel count sizes the read buffer, and a larger
    // real count would let pcm_readi write past its end.
    InputConfig m_config;
    AudioInputHost::DataCallback m_on_data;
    AudioInputHost::ErrorCallback m_on_error;
    // Written by the destroying thread and read by the reader, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// Keeps no state between calls. Each call opens the device anew, and only open_input_stream leaves
// it open, inside the stream it returns.
class AlsaInputHost final : public AudioInputHost {
public:
    std::string_view name() const override { return "ALSA"; }

    std::optional<std::string> default_input_device() override {
        // Asked before alsa(), which would load the library.
        if (!sound_device_possible(qorva_base::process_environment())) return std::nullopt;
        const auto& api = alsa();
        if (!api) return std::nullopt;
        Pcm pcm(*api);
        // Opening is the test of existence, so a device that is present but busy also counts as
        // none. It is closed again on return.
        if (!pcm.open(device_name)) return std::nullopt;
        return std::string(device_name);
    }

    std::expected<InputConfig, std::string> default_input_config(const std::string& device) override {
        const auto& api = alsa();
        if (!api) return std::unexpected(api.error());
        Pcm pcm(*api);
        if (auto opened = pcm.open(device); !opened) return std::unexpected(opened.error());
        // The device's own preference where it has one: 48 kHz when offered (an exact 3:1 step
        // down to 16 kHz), else its highest rate; its smallest channel count.
        unsigned rate = 48000;
        // Zero means the rate is offered; the last argument, 0, asks for exactly this rate. The
        // test does not narrow the parameters, so the channel query below still sees everything.
        if (api->hw_params_test_rate(pcm.pcm(), pcm.params(), rate, 0) != 0) {
            int dir = 0;
            if (const int rc = api->hw_params_get_rate_max(pcm.params(), &rate, &dir); rc < 0) {
                return std::unexpected(fmt::format("snd_pcm_hw_params_get_rate_max: {}",
                                                   api->strerror(rc)));
            }
        }
        unsigned channels = 0;
        if (const int rc = api->hw_params_get_channels_min(pcm.params(), &channels); rc < 0) {
            return std::unexpected(
                fmt::format("snd_pcm_hw_params_get_channels_min: {}", api->strerror(rc)));
        }
        // A zero rate would be a division by zero in read_loop, and zero channels would leave it
        // an empty buffer.
        if (channels == 0 || rate == 0) return std::unexpected(std::string("no usable configuration"));
        return InputConfig{.channels = static_cast<std::uint16_t>(channels), .sample_rate = rate};
    }

    // Narrows the parameters step by step, commits them, and prepares the PCM. The stream comes
    // back ready but silent until start is called. On any failure the local Pcm closes the device.
    std::expected<std::unique_ptr<AudioInputStream>, std::string>
    open_input_stream(const std::string& device, InputConfig config, DataCallback on_data,
                      ErrorCallback on_error) override {
        const auto& api = alsa();
        if (!api) return std::unexpected(api.error());
        Pcm pcm(*api);
        if (auto opened = pcm.open(device); !opened) return std::unexpected(opened.error());
        // Names the failing step in the message. Each later step runs only while `set` still holds
        // a value, so the first error is the one returned.
        const auto check = [&](int rc, std::string_view step) -> std::expected<void, std::string> {
            if (rc < 0) return std::unexpected(fmt::format("{}: {}", step, api->strerror(rc)));
            return {};
        };
        // Interleaved access is what pcm_readi requires, and it gives the callback frames laid out
        // channel by channel.
        std::expected<void, std::string> set = check(
            api->hw_params_set_access(pcm.pcm(), pcm.params(), SND_PCM_ACCESS_RW_INTERLEAVED),
            "snd_pcm_hw_params_set_access");
        // Matches the float buffer of read_loop, which is filled without any conversion.
        if (set) set = check(api->hw_params_set_format(pcm.pcm(), pcm.params(), SND_PCM_FORMAT_FLOAT_LE),
                             "snd_pcm_hw_params_set_format");
        if (set) set = check(api->hw_params_set_channels(pcm.pcm(), pcm.params(), config.channels),
                             "snd_pcm_hw_params_set_channels");
        // The 0 demands the exact rate. An unsupported one fails here instead of being rounded, so
        // the config handed to the stream stays true.
        if (set) set = check(api->hw_params_set_rate(pcm.pcm(), pcm.params(), config.sample_rate, 0),
                             "snd_pcm_hw_params_set_rate");
        if (set) {
            // A short buffer: some devices' default holds seconds, and the first samples would
            // arrive only once it has filled. The device picks the nearest sizes it supports.
            unsigned buffer_us = 200000;
            // At 48 kHz this asks for 960 frames per period and 9600 in the buffer, ten periods.
            // Both sizes are wishes: their results are ignored, and the commit below decides
            // whether a usable configuration remains.
            unsigned period_us = 20000;
            int dir = 0;
            (void)api->hw_params_set_buffer_time_near(pcm.pcm(), pcm.params(), &buffer_us, &dir);
            (void)api->hw_params_set_period_time_near(pcm.pcm(), pcm.params(), &period_us, &dir);
            set = check(api->hw_params(pcm.pcm(), pcm.params()), "snd_pcm_hw_params");
        }
        if (set) set = check(api->pcm_prepare(pcm.pcm()), "snd_pcm_prepare");
        if (!set) return std::unexpected(set.error());
        // release passes ownership of the PCM to the stream, which closes it from now on; the
        // parameters are no longer needed and are freed on return.
        return std::make_unique<AlsaInputStream>(*api, pcm.release(), config, std::move(on_data),
                                                 std::move(on_error));
    }
};

} // namespace

// Without a card and with only the stock configuration, ALSA's default device is card 0, which
// is not there: loading the library and reading its configuration (milliseconds at every start)
// could only end in no device.
bool sound_device_possible(const qorva_base::Environment& env) {
    namespace fs = std::filesystem;
    // Any of these can point ALSA at another configuration or card, so the checks below could not
    // rule out a device.
    for (const char* variable : {"ALSA_CONFIG_PATH", "ALSA_CONFIG_DIR", "ALSA_CARD", "ALSA_PCM_CARD"}) {
        if (auto value = env.get(variable); value && !value->empty()) return true;
    }
    std::error_code ec;
    // A missing or unreadable directory sets the error code, which ends the loop and counts as no
    // match instead of throwing.
    const auto has_entry = [&](const fs::path& dir, std::string_view prefix) {
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().native().starts_with(prefix)) return true;
        }
        return false;
    };
    // The kernel creates one control node per card, such as controlC0 for the first.
    if (has_entry("/dev/snd", "controlC")) return true;
    // Every name starts with the empty prefix, so this asks whether either directory holds
    // anything at all.
    if (has_entry("/etc/alsa/conf.d", "") || has_entry("/usr/share/alsa/alsa.conf.d", "")) return true;
    // One of these files may define a default device that needs no card, so its mere presence is
    // enough; the contents are not read.
    std::vector<fs::path> files = {"/etc/asound.conf"};
    if (auto home = env.get("HOME"); home && !home->empty()) {
        files.push_back(fs::path(*home) / ".asoundrc");
        files.push_back(fs::path(*home) / ".asoundrc.asoundconf");
        files.push_back(fs::path(*home) / ".config" / "alsa" / "asoundrc");
    }
    if (auto config = env.get("XDG_CONFIG_HOME"); config && !config->empty())
        files.push_back(fs::path(*config) / "alsa" / "asoundrc");
    // With an error code passed in, a path that cannot be examined counts as absent instead of
    // throwing.
    return std::any_of(files.begin(), files.end(), [&](const fs::path& file) { return fs::exists(file, ec); });
}

std::shared_ptr<AudioInputHost> alsa_input_host() {
    static const auto host = std::make_shared<AlsaInputHost>();
    return host;
}

// Only opens the library: no symbols are bound and the error printer is not yet replaced. The
// result can be dropped because alsa() opens the same library itself and keeps any error.
void load_sound_library() {
    if (sound_device_possible(qorva_base::process_environment()))
        (void)qorva_base::LibraryLoader::shared().open(alsa_library);
}

} // namespace qorva_agent::backends
