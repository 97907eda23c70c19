/*
 * Decides where synthesised speech may be written: below the system temp directory or below
 * .quorvel/tts in the home directory. prepare_tts_output_dir creates a missing parent directory
 * inside those places, and validate_tts_output_path needs that parent to exist, so preparing has
 * to come first. Both start from the list in permitted_tts_output_prefixes and compare resolved
 * paths, but preparing uses the weak form because the directory isn't there yet.
 */
#include <qorva_tools/speech/tts_paths.hpp>

#include <fmt/format.h>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <algorithm>
#include <array>
#include <sys/stat.h>
#include <system_error>

namespace qorva_tools {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& path) {
    // File names may hold bytes that aren't valid UTF-8, so they are converted before they go into
    // a message.
    return qorva_base::to_utf8_lossy(path.string());
}

std::string outside_text(const fs::path& path) {
    return fmt::format("output_path '{}' is outside permitted prefixes (temp dir, ~/.quorvel/tts/)",
                       shown(path));
}

bool has_parent_component(const fs::path& path) {
    // Compares whole components, so "/tmp/a..b.mp3" is fine while "/tmp/../b.mp3" is caught.
    return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

bool has_audio_extension(const fs::path& path) {
    static constexpr std::array<std::string_view, 4> extensions{".mp3", ".wav", ".ogg", ".opus"};
    // The match is case-sensitive, so "a.MP3" is refused. A file named just ".mp3" has no
    // extension by the filesystem library's rules and is refused too.
    const std::string extension = path.extension().string();
    return std::ranges::find(extensions, extension) != extensions.end();
}

/// The prefixes in canonical form, those that cannot be canonicalised left out.
std::vector<fs::path> canonical_prefixes(const std::optional<fs::path>& home) {
    std::vector<fs::path> out;
    for (const auto& prefix : permitted_tts_output_prefixes(home)) {
        std::error_code error;
        auto canonical = fs::canonical(prefix, error);
        if (!error) out.push_back(std::move(canonical));
    }
    return out;
}

/// The prefixes with their existing part canonical and the rest as written: a prefix that does
/// not exist yet (a fresh `~/.quorvel/tts`) still counts.
std::vector<fs::path> weak_prefixes(const std::optional<fs::path>& home) {
    std::vector<fs::path> out;
    for (const auto& prefix : permitted_tts_output_prefixes(home)) {
        std::error_code error;
        auto weak = fs::weakly_canonical(prefix, error);
        if (!error) out.push_back(std::move(weak));
    }
    return out;
}

} // namespace

// Compares component by component instead of by characters: "/tmp/x" lies within "/tmp", but
// "/tmpfoo/x" doesn't. A path equal to the prefix counts as within. Links aren't resolved here, so
// callers must pass both sides in resolved form.
bool path_within(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue; // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

std::vector<fs::path> permitted_tts_output_prefixes(const std::optional<fs::path>& home) {
    std::vector<fs::path> prefixes;
    std::error_code error;
    if (auto temp = fs::temp_directory_path(error); !error) prefixes.push_back(std::move(temp));
    // An empty home would yield the relative prefix ".quorvel/tts", which would depend on the
    // working directory.
    if (home && !home->empty()) prefixes.push_back(*home / ".quorvel" / "tts");
    return prefixes;
}

// On success returns the canonical parent directory, not the file path; the caller still has to
// append the file name.
std::expected<fs::path, TtsError> validate_tts_output_path(const fs::path& path,
                                                          const std::optional<fs::path>& home) {
    if (has_parent_component(path)) {
        return std::unexpected(TtsError::configuration(fmt::format(
            "TTS output_path contains '..' segment which is not permitted: {}", shown(path))));
    }
    // Catches "/", which has nothing after the root, and "/tmp/", which ends without a file name.
    if (!path.has_relative_path() || !path.has_filename()) {
        return std::unexpected(
            TtsError::configuration(fmt::format("output_path has no parent: {}", shown(path))));
    }
    const fs::path parent = path.parent_path();
    // A bare name such as "a.mp3" ends up here.
    if (parent.empty()) {
        return std::unexpected(TtsError::configuration(fmt::format(
            "output_path must be absolute or contain a permitted parent dir: {}", shown(path))));
    }
    if (!has_audio_extension(path)) {
        return std::unexpected(TtsError::configuration(
            fmt::format("output_path must end in .mp3, .wav, .ogg or .opus: {}", shown(path))));
    }
    std::error_code error;
    // Resolves links in the parent before the prefix test, so "/tmp/link/a.mp3" is judged by where
    // "link" leads. It fails when the directory doesn't exist.
    fs::path canonical = fs::canonical(parent, error);
    if (error) {
        return std::unexpected(TtsError::configuration(
            fmt::format("could not canonicalise output_path parent '{}': {}", shown(parent),
                        qorva_base::io_error_display(error))));
    }
    const auto prefixes = canonical_prefixes(home);
    if (std::ranges::none_of(prefixes,
                             [&](const fs::path& prefix) { return path_within(canonical, prefix); })) {
        return std::unexpected(TtsError::configuration(outside_text(path)));
    }
    // Renaming over a link, a directory or a device would replace what the user keeps there.
    struct stat info {};
    // Only the parent was resolved, so the last component may still be a link, and lstat reports
    // the link itself. If nothing exists there lstat fails, and the name is free to use.
    if (::lstat((canonical / path.filename()).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return std::unexpected(TtsError::configuration(
            fmt::format("output_path '{}' exists and is not a regular file", shown(path))));
    }
    return canonical;
}

std::expected<void, std::string> prepare_tts_output_dir(const fs::path& path,
                                                        const std::optional<fs::path>& home) {
    // Returning success here only means that nothing was created; judging such a path is left to
    // validate_tts_output_path, which has the fitting messages.
    if (has_parent_component(path) || !path.has_filename()) return {};
    const fs::path parent = path.parent_path();
    std::error_code error;
    if (parent.empty() || fs::exists(parent, error)) return {};
    // Plain canonical would fail on a missing directory. The path is made absolute first, as a
    // relative one with no existing part could stay relative and match no prefix.
    const fs::path weak = fs::weakly_canonical(fs::absolute(parent, error), error);
    if (error) return {};
    const auto prefixes = weak_prefixes(home);
    // With home "/home/u", a missing "/home/u/.quorvel/tts/new" may be created, while a missing
    // "/home/u/music" is refused before anything touches the disk.
    if (std::ranges::none_of(prefixes,
                             [&](const fs::path& prefix) { return path_within(weak, prefix); })) {
        return std::unexpected(TtsError::configuration(outside_text(path)).display());
    }
    if (auto made = qorva_base::ensure_dir(parent); !made) {
        return std::unexpected(fmt::format("Could not create output directory '{}': {}",
                                           shown(parent),
                                           qorva_base::io_error_display(made.error())));
    }
    return {};
}

} // namespace qorva_tools
