#pragma once
// Where speech files may be written: the temporary directory and `~/.quorvel/tts`, as files
// ending in .mp3, .wav, .ogg or .opus. The speech tool prepares the directory with these rules
// and the backends check them again before and after writing, so that neither a model-chosen
// path nor a link planted meanwhile puts audio over a file such as `~/.bashrc`.
//
//     auto dir = qorva_tools::validate_tts_output_path(path, home);   // the canonical parent
//     if (!dir) return std::unexpected(dir.error());                  // a Configuration error

#include <expected>
#include <filesystem>
#include <optional>
#include <qorva_tools/speech/backends.hpp>
#include <string>
#include <vector>

namespace qorva_tools {

/// The temporary directory, then `.quorvel/tts` under `home` (left out without a home).
[[nodiscard]] std::vector<std::filesystem::path>
permitted_tts_output_prefixes(const std::optional<std::filesystem::path>& home);

/// Checks `path` before anything is written: no ".." component; a parent that is not empty;
/// a name ending in one of the four audio extensions; a canonical parent under a permitted
/// prefix (component by component, both sides canonical); and no existing target that is not a
/// regular file. Returns the canonical parent; every failure is a Configuration error.
[[nodiscard]] std::expected<std::filesystem::path, TtsError>
validate_tts_output_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& home);

/// For the speech tool: when the parent of `path` does not exist and lies under a permitted
/// prefix, creates it (failure: "Could not create output directory '…': …"). A missing parent
/// outside the prefixes is refused with the configuration error's display text; every other
/// path is left for the backend to judge.
[[nodiscard]] std::expected<void, std::string>
prepare_tts_output_dir(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& home);

/// Whether `path` lies under `prefix`, component by component.
[[nodiscard]] bool path_within(const std::filesystem::path& path,
                               const std::filesystem::path& prefix);

} // namespace qorva_tools
