#pragma once
// What the fuzz targets share: cutting an input into the chunks a network would deliver, and
// a check that stops the run with a message (libFuzzer records the input as a finding).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_fuzz {

/// Stops the run when `condition` is false: the property a target checks does not hold.
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

/// An input split into a payload and the chunk sizes it is fed in. The first byte says how many
/// of the next bytes are chunk sizes (each 1..256, taken in turn, over and over); the rest is
/// the payload. An input too short for its sizes is all payload, fed in one piece.
struct ChunkedInput {
    std::string_view payload;
    std::vector<std::size_t> sizes;

    ChunkedInput(const std::uint8_t* data, std::size_t size) {
        const std::string_view all(reinterpret_cast<const char*>(data), size);
        if (all.empty()) return;
        const std::size_t count = static_cast<std::uint8_t>(all[0]) % 16;
        if (all.size() < 1 + count) {
            payload = all;
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            sizes.push_back(static_cast<std::uint8_t>(all[1 + i]) + std::size_t{1});
        payload = all.substr(1 + count);
    }

    /// The payload in chunks of the input's sizes (one piece when it gives none).
    [[nodiscard]] std::vector<std::string_view> chunks() const {
        std::vector<std::string_view> out;
        if (sizes.empty()) {
            out.push_back(payload);
            return out;
        }
        std::size_t at = 0;
        for (std::size_t i = 0; at < payload.size(); ++i) {
            const std::size_t n = std::min(sizes[i % sizes.size()], payload.size() - at);
            out.push_back(payload.substr(at, n));
            at += n;
        }
        return out;
    }
};

/// A directory of this process for the files a target writes, removed when the process exits.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qorva-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}

/// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace qorva_fuzz
