#pragma once
// `quorvel-core self-update`: replaces the running program with the latest signed release, or
// with `--check-only` only prints both versions.
//
//     auto done = qorva_cli::self_update::run_self_update(/*check_only=*/false, options);
//     // current: v0.10.0 / latest:  v0.11.0 / upgraded to v0.11.0
//
// Nothing is installed unless the downloaded file verifies against the pinned Ed25519 key; the
// new program is written next to the running one and renamed over it, so a failure at any step
// leaves the old program as it was.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_cli::self_update {

/// The repository whose releases are looked up.
inline constexpr std::string_view release_repository = "Orbanteq/quorvel-core";

/// One file of a release.
struct ReleaseAsset {
    std::string name;
    std::string browser_download_url;
    static const qorva_json::Record<ReleaseAsset>& record();
};

/// The code host's answer to the latest-release lookup (the fields used; others are skipped).
struct Release {
    std::string tag_name;
    std::vector<ReleaseAsset> assets;
    static const qorva_json::Record<Release>& record();
    /// The first asset of that name, or null.
    [[nodiscard]] const ReleaseAsset* find_asset(std::string_view name) const;
};

/// The release lookup's body; "parse release JSON: …" when it does not read.
[[nodiscard]] std::expected<Release, qorva_base::Error> read_release(std::string_view body);

/// The tag without its leading "v" characters, cut before the first "-quorvel-base".
[[nodiscard]] std::string normalize_release_version(std::string_view tag);

/// The release asset of a platform: "quorvel-core-x86_64-unknown-linux-gnu" and the like.
[[nodiscard]] std::string release_asset_name(std::string_view os, std::string_view arch);

/// The running platform's asset name.
[[nodiscard]] std::string current_release_asset_name();

using UpdateKey = std::array<unsigned char, 32>;

/// The key from `QUORVEL_SELF_UPDATE_PUBKEY_B64` when it is set, else `built_in`: trimmed,
/// standard Base64 with padding, 32 bytes, a curve point of large order.
[[nodiscard]] std::expected<UpdateKey, qorva_base::Error>
pinned_update_key(const qorva_base::Environment& env, std::string_view built_in);

/// Ed25519 over the whole file, read piece by piece (the file is never held in memory); the
/// signature file holds the 64 raw bytes.
[[nodiscard]] std::expected<void, qorva_base::Error>
verify_release_signature(const UpdateKey& key, const std::filesystem::path& binary,
                         const std::filesystem::path& signature);

/// Streams `url` into `path` (created new), checking the byte count against the announced
/// length.
[[nodiscard]] std::expected<void, qorva_base::Error>
self_update_download(const qorva_egress::EgressClient& client, const std::string& url,
                     const std::filesystem::path& path);

/// Copies `downloaded` into a new file beside `executable` (synced, with the executable's
/// mode) and renames it over `executable`.
[[nodiscard]] std::expected<void, qorva_base::Error>
swap_in_new_binary(const std::filesystem::path& downloaded, const std::filesystem::path& executable);

struct SelfUpdateOptions {
    /// The code host's API origin.
    std::string api_base = "https://api.github.com";
    /// The program to replace; empty: /proc/self/exe.
    std::filesystem::path executable;
    /// The key the build is configured with.
    std::string built_in_key;
    const qorva_base::Environment* env = nullptr;
    /// Receives each output line (with its newline).
    std::function<void(std::string_view)> out;
    /// Name resolution and permitted addresses; the default refuses private addresses.
    std::optional<qorva_egress::AddressGuard> guard;
};

/// The options of this program: `QUORVEL_SELF_UPDATE_API_BASE`, the build's key, stdout.
[[nodiscard]] SelfUpdateOptions program_self_update_options();

[[nodiscard]] std::expected<void, qorva_base::Error> run_self_update(bool check_only,
                                                                     const SelfUpdateOptions& options);

} // namespace qorva_cli::self_update
