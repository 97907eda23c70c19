#pragma once
// Voice recordings as WAV files: `quorvel-voice-<ns>.wav` in the temporary directory, 16 kHz
// mono 16-bit PCM, written to a private temporary file beside it, flushed to the disk and
// renamed into place.
//
//     auto path = qorva_agent::backends::write_recording(samples);   // expected<path, string>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qorva_agent::backends {

/// The roots a recording may be written under: the temporary directory and `.quorvel/voice`
/// under `home` (left out without a home).
[[nodiscard]] std::vector<std::filesystem::path>
voice_recording_roots(const std::optional<std::filesystem::path>& home);

/// Checks a recording path: no "..", a non-empty parent (created when missing), canonical and
/// under one of the roots (which are created when missing). Returns the canonical parent.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
validate_voice_wav_path(const std::filesystem::path& path,
                        const std::optional<std::filesystem::path>& home);

/// The 44-byte header and the samples of a 16 kHz mono 16-bit WAV file.
[[nodiscard]] std::string encode_wav(std::span<const std::int16_t> samples);

/// Writes the samples (never empty) as a new recording file, 0600, and returns its path.
/// `home`: the user's home for `~/.quorvel/voice`; absent: from the environment.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
write_recording(std::span<const std::int16_t> samples,
                const std::optional<std::filesystem::path>& home = std::nullopt);

} // namespace qorva_agent::backends
