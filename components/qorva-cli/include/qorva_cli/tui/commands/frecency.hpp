#pragma once
// How often and how recently each slash command and file reference was used: a count and a
// last-use time per key, a score that halves every three days without use, kept in
// `frecency.json` in the data home.
//
//     auto store = qorva_cli::tui::FrecencyStore::load();    // empty when missing or malformed
//     store.record("/model");
//     (void)store.save();                                    // callers ignore a failure
//     double s = store.score("/model", unix_now);
//
// The file is {"entries": {"<key>": {"hits": n, "last_used": secs}}}, written whole through a
// temporary file and a rename, so a crash leaves the old or the new map, never a cut one.

#include <qorva_base/error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qorva_cli::tui {

class FrecencyStore {
public:
    struct Entry {
        std::uint32_t hits = 0;
        std::uint64_t last_used = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// The store of `frecency.json` in the data home; empty on any failure.
    [[nodiscard]] static FrecencyStore load();
    /// The store of one file; empty on any failure.
    [[nodiscard]] static FrecencyStore load_from(const std::filesystem::path& file);
    /// Writes the whole store to the data home's `frecency.json` (creating the directory).
    [[nodiscard]] std::expected<void, qorva_base::Error> save() const;
    [[nodiscard]] std::expected<void, qorva_base::Error> save_to(const std::filesystem::path& file) const;

    /// One use of `key` now (hits stop at their maximum).
    void record(std::string_view key);
    /// hits × 2^(−age / 259200); 0 for an unknown key.
    [[nodiscard]] double score(std::string_view key, std::uint64_t now) const;

    std::unordered_map<std::string, Entry> entries;
    /// Seconds since the Unix epoch for `record`; the system clock unless a test replaces it.
    std::function<std::uint64_t()> clock;
};

} // namespace qorva_cli::tui
