/*
 * Turns 16-bit mono samples into WAV data, in memory with encode_wav or on disk with
 * write_recording. For a file, a name in the temp directory is chosen, validate_voice_wav_path
 * checks it against the permitted roots, and the data goes into a hidden temporary file in the
 * same directory. The final name appears only through a rename, after the header has its real
 * sizes and the data is synced, so that name does not show a half-written recording. Both ways
 * take their header from wav_header.
 */
#include <qorva_agent/backends/voice_wav.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_tools/speech/tts_paths.hpp>
#include <unistd.h>

namespace qorva_agent::backends {
namespace {

namespace fs = std::filesystem;

// This only labels the data: nothing here resamples, so callers must supply samples already taken
// at this rate.
constexpr std::uint32_t sample_rate = 16000;
constexpr std::size_t write_buffer_bytes = 8192;

std::string shown(const fs::path& path) {
    return qorva_base::to_utf8_lossy(path.string());
}

std::string os_error(int code) {
    return qorva_base::io_error_display(std::error_code(code, std::generic_category()));
}

// Least significant byte first, as WAV requires, whatever the machine's own byte order. 16000 is
// 0x3E80 and becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Builds the 44 bytes that stand before the samples. One second of sound is 16000 samples, so
// data_bytes is 32000 and the RIFF size 32036.
std::string wav_header(std::uint32_t data_bytes) {
    std::string header;
    header.reserve(44);
    header += "RIFF";
    // The RIFF size counts what follows it: the 44 header bytes without the first 8, plus the
    // data.
    put_u32(header, 36 + data_bytes);
    header += "WAVEfmt ";
    // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16.
    put_u32(header, 16);
    put_u16(header, 1); // PCM
    put_u16(header, 1); // mono
    put_u32(header, sample_rate);
    // Bytes per second: 16000 samples of 2 bytes on one channel give 32000.
    put_u32(header, sample_rate * 2);
    // Bytes per sample across all channels, then bits per sample. Both, and the rate above, depend
    // on samples being 16-bit and mono.
    put_u16(header, 2);
    put_u16(header, 16);
    header += "data";
    put_u32(header, data_bytes);
    return header;
}

/// Writes all of `bytes`; the OS error number on failure.
int write_all(int fd, std::string_view bytes) {
    // A write may take only part of the data, so each round goes on from `done`. Empty input makes
    // no system call and returns 0.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

// A root that cannot be determined is left out. With an empty list, validate_voice_wav_path
// refuses every path.
std::vector<fs::path> voice_recording_roots(const std::optional<fs::path>& home) {
    std::vector<fs::path> roots;
    std::error_code error;
    if (auto temp = fs::temp_directory_path(error); !error) roots.push_back(std::move(temp));
    if (home && !home->empty()) roots.push_back(*home / ".quorvel" / "voice");
    return roots;
}

// Returns the canonical parent directory, not the path of the file, which need not exist yet.
std::expected<fs::path, std::string> validate_voice_wav_path(const fs::path& path,
                                                             const std::optional<fs::path>& home) {
    // Whole components are compared, so "x/../y.wav" is refused while "a..b.wav" passes.
    if (std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; })) {
        return std::unexpected(fmt::format(
            "voice WAV path contains '..' segment which is not permitted: {}", shown(path)));
    }
    // "/" has no relative part, and "/tmp/" has an empty file name.
    if (!path.has_relative_path() || !path.has_filename()) {
        return std::unexpected(fmt::format("voice WAV path has no parent: {}", shown(path)));
    }
    const fs::path parent = path.parent_path();
    // A bare name such as "a.wav" ends here.
    if (parent.empty()) {
        return std::unexpected(fmt::format(
            "voice WAV path must be absolute or contain a permitted parent dir: {}", shown(path)));
    }
    std::error_code error;
    if (!fs::is_directory(parent, error)) {
        if (auto made = qorva_base::ensure_dir(parent); !made) {
            return std::unexpected(fmt::format("could not create voice parent '{}': {}",
                                               shown(parent),
                                               qorva_base::io_error_display(made.error())));
        }
    }
    // Links are resolved here and for each root below, so the comparison is between real
    // locations: a link inside a root that leads elsewhere does not count as inside.
    const fs::path canonical = fs::canonical(parent, error);
    if (error) {
        return std::unexpected(fmt::format("could not canonicalise voice parent '{}': {}",
                                           shown(parent), qorva_base::io_error_display(error)));
    }
    bool inside = false;
    for (const auto& root : voice_recording_roots(home)) {
        std::error_code root_error;
        // canonical fails on a missing path, so an absent root is created first. A root that still
        // cannot be resolved is skipped, and the others can match.
        if (!fs::exists(root, root_error)) (void)qorva_base::ensure_dir(root, qorva_base::kPrivateDirMode);
        const fs::path canonical_root = fs::canonical(root, root_error);
        if (!root_error && qorva_tools::path_within(canonical, canonical_root)) inside = true;
    }
    if (!inside) {
        return std::unexpected(fmt::format(
            "voice WAV path '{}' is outside permitted prefixes ($TMPDIR/quorvel-voice-*, "
            "~/.quorvel/voice/)",
            shown(path)));
    }
    return canonical;
}

std::string encode_wav(std::span<const std::int16_t> samples) {
    // The size fields are 32 bits wide, so the byte count has to fit in them.
    std::string out = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
    out.reserve(44 + samples.size() * 2);
    for (const std::int16_t sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
    return out;
}

std::expected<fs::path, std::string> write_recording(std::span<const std::int16_t> samples,
                                                     const std::optional<fs::path>& home) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0, not a negative number that would wrap in the unsigned
    // cast below.
    const auto nanos = since_epoch.count() < 0
                           ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // The error can be ignored because a failed lookup yields an empty directory. The path is then
    // a bare file name, which the validation refuses for want of a parent.
    std::error_code ignored;
    const fs::path path = fs::temp_directory_path(ignored) /
                          fmt::format("quorvel-voice-{}.wav", static_cast<std::uint64_t>(nanos));
    const auto resolved_home = home ? home : qorva_config::user_home_dir();
    auto dir = validate_voice_wav_path(path, resolved_home);
    if (!dir) return std::unexpected(dir.error());

    // Created in the target's own directory, because a rename is atomic only within one file
    // system.
    std::string temp = (*dir / ".quorvel-voice-XXXXXX").string();
    const int fd = ::mkstemp(temp.data()); // exclusive and 0600: the file holds a voice
    if (fd < 0) return std::unexpected("voice_mode: tempfile create failed: " + os_error(errno));
    // Failures while the descriptor is open end here, so no temporary file stays behind. Callers
    // build the text first, so close and unlink cannot change errno before it is read.
    const auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(text));
    };

    // The header goes first with both sizes 0 and is finished once every sample is written.
    std::string buffer = wav_header(0);
    std::fill_n(buffer.begin() + 4, 4, '\0'); // the RIFF size, filled in at the end
    if (const int code = write_all(fd, buffer); code != 0) {
        return fail("voice_mode: WAV writer init failed: " + os_error(code));
    }
    buffer.clear();
    buffer.reserve(write_buffer_bytes);
    for (const std::int16_t sample : samples) {
        put_u16(buffer, static_cast<std::uint16_t>(sample));
        // The buffer is full after 4096 samples. One second makes three full writes and leaves
        // 3712 samples for the write after the loop.
        if (buffer.size() >= write_buffer_bytes) {
            if (const int code = write_all(fd, buffer); code != 0) {
                return fail("voice_mode: WAV writer sample write failed: " + os_error(code));
            }
            buffer.clear();
        }
    }
    if (const int code = write_all(fd, buffer); code != 0) {
        return fail("voice_mode: WAV writer sample write failed: " + os_error(code));
    }
    const std::string header = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
    // pwrite at offset 0 replaces the placeholder exactly, since both headers are 44 bytes long.
    if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        return fail("voice_mode: WAV writer finalize failed: " + os_error(errno));
    }
    // Synced before the rename, so that the final name is not given to data that has yet to reach
    // the disk.
    if (::fsync(fd) != 0) return fail("voice_mode: fsync failed: " + os_error(errno));
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("voice_mode: atomic persist to '{}' failed: {}",
                                           shown(path), os_error(code)));
    }
    return path;
}

} // namespace qorva_agent::backends
