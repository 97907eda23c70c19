#pragma once
// Trust anchors and the detached Ed25519 signatures of on-disk plugins.
//
//     auto anchors = qorva_agent::plugins::load_trusted_keys(*qorva_agent::plugins::trusted_keys_dir());
//     auto ok = qorva_agent::plugins::verify_plugin_file("p", dir / "bin" / "p", anchors);
//     if (!ok) ok.error().display();   // SignatureMissing, SignatureVerificationFailed, ConfigError
//
// A signed plugin directory holds "quorvel-plugin.sig", the 64 raw bytes of an Ed25519
// signature over the plugin file's exact bytes, and "quorvel-manifest.sig", the same over the
// exact bytes of its plugin.toml: the manifest says which program runs with which arguments and
// permissions, so a signature that left it out would let anyone who can write the directory
// change what a signed plugin does. Keys: "*.pub" files of 32 raw bytes in the trust-anchor
// directory (make one with `openssl genpkey -algorithm ed25519` and take the last 32 bytes of
// `openssl pkey -pubout -outform DER`), sign with `openssl pkeyutl -sign -rawin`.
//
// A plugin folder that holds more than the program and the manifest (a helper module the program
// imports, data it reads) is signed whole: "quorvel-folder.sig" is the same kind of signature
// over the folder's digest (`plugin_folder_digest`), which names every regular file below the
// folder but the "*.sig" files and the `__pycache__/` folders, with its SHA-256, as `sha256sum`
// prints it. When that file is there it alone decides; without it the two signatures above
// serve, but only for a folder that holds nothing else. A symbolic link anywhere in the folder
// refuses the plugin.
//
// Ed25519 is libsodium's, which also refuses small-order keys and non-canonical encodings: such
// a key is skipped as an anchor, such a signature does not verify. Log target
// qorva_agent::plugins::sig_verifier.

#include <qorva_plugin_api/error/plugin_api_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::plugins {

inline constexpr std::string_view sig_verifier_log_target = "qorva_agent::plugins::sig_verifier";
inline constexpr std::string_view plugin_signature_file = "quorvel-plugin.sig";
inline constexpr std::string_view manifest_signature_file = "quorvel-manifest.sig";
inline constexpr std::string_view folder_signature_file = "quorvel-folder.sig";
/// A plugin folder with more files than this is refused unread.
inline constexpr std::size_t max_plugin_folder_files = 100000;

using PublicKey = std::array<std::uint8_t, 32>;

/// Where an anchor came from: a key file ("fs:" and its path) or an entry of the settings'
/// trusted_plugin_keys ("config:" and its index).
struct KeySource {
    std::optional<std::filesystem::path> file;
    std::size_t index = 0;

    [[nodiscard]] std::string display() const;
    friend bool operator==(const KeySource&, const KeySource&) = default;
};

struct TrustAnchor {
    PublicKey key{};
    KeySource source;

    /// The first 8 bytes of the key in lower-case hex: the `key_fp` of log lines.
    [[nodiscard]] std::string fingerprint() const;
    friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

/// QUORVEL_TRUSTED_KEYS_DIR when set, valid UTF-8 and not empty; else ~/.quorvel/trusted-keys;
/// nothing without a home directory.
[[nodiscard]] std::optional<std::filesystem::path> trusted_keys_dir();

/// Every "*.pub" entry of `dir` (extension exactly "pub") holding exactly 32 raw bytes that
/// form a valid Ed25519 key, in listing order. A directory that cannot be listed gives nothing;
/// bad files are skipped with a warning ("trusted key file unreadable — skipping", "trusted key
/// file is not 32 raw ed25519 bytes — skipping", "trusted key parse failed — skipping").
[[nodiscard]] std::vector<TrustAnchor> load_trusted_keys(const std::filesystem::path& dir);

/// The key whose standard, padded Base64 text (no white space) is `text`; nothing for any
/// other text, a length other than 32 or an invalid point.
[[nodiscard]] std::optional<PublicKey> decode_trusted_plugin_key(std::string_view text);

/// The configured keys in order, each with its index; a malformed entry is skipped with the
/// warning "plugins.toml: malformed trusted_plugin_key — skipping" {index, key}.
[[nodiscard]] std::vector<TrustAnchor> config_trust_anchors(const std::vector<std::string>& keys);

/// ConfigError "plugin {}: plugin_path {} has no parent directory" for a path without a parent;
/// SignatureVerificationFailed when the file cannot be read; otherwise verify_plugin_signature
/// over its bytes in its directory.
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
verify_plugin_file(std::string_view plugin, const std::filesystem::path& path, std::span<const TrustAnchor> anchors);

/// Checks `dir`/quorvel-plugin.sig against `bytes`: SignatureMissing when it cannot be read,
/// SignatureVerificationFailed when it is not 64 bytes, ConfigError "… no trusted keys
/// available …" without anchors, then the anchors in order (info "plugin signature verified"
/// {plugin, key_fp, key_source} at the first that verifies; error "plugin signature did not
/// verify against any trusted key" {plugin, sig_path, tried_keys} and
/// SignatureVerificationFailed when none does).
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
verify_plugin_signature(std::string_view plugin, const std::filesystem::path& dir, std::span<const std::uint8_t> bytes,
                        std::span<const TrustAnchor> anchors);

/// The same check of `dir`/quorvel-manifest.sig against the manifest's exact bytes.
[[nodiscard]] std::expected<void, qorva_plugin_api::PluginApiError>
verify_manifest_signature(std::string_view plugin, const std::filesystem::path& dir, std::string_view manifest_bytes,
                          std::span<const TrustAnchor> anchors);

/// One regular file of a plugin folder.
struct PluginFolderFile {
    std::string path;   ///< relative to the folder, "/"-separated
    std::string sha256; ///< lower-case hex

    friend bool operator==(const PluginFolderFile&, const PluginFolderFile&) = default;
};

/// Every regular file below `dir` except "*.sig" files and what lies in `__pycache__/` folders,
/// sorted by path in byte order, each hashed from disk, except the files named in `read`
/// (relative path, bytes), whose bytes as the loader already read them are hashed instead.
/// LinkInPluginFolder at the first symbolic link; ConfigError when the folder cannot be listed,
/// a file cannot be read, or more than `max_plugin_folder_files` are found.
[[nodiscard]] std::expected<std::vector<PluginFolderFile>, qorva_plugin_api::PluginApiError>
plugin_folder_files(std::string_view plugin, const std::filesystem::path& dir,
                    std::span<const std::pair<std::string, std::string_view>> read = {});

/// The signed text: one line "<sha256>  <path>" per file as `sha256sum` prints it (a path that
/// holds a backslash, a line feed or a carriage return is written with them escaped as "\\",
/// "\n" and "\r", and its line opens with a backslash), joined with line feeds; no line feed
/// after the last.
[[nodiscard]] std::string plugin_folder_digest(std::span<const PluginFolderFile> files);

/// What verified a plugin folder.
enum class FolderTrust {
    Folder,             ///< quorvel-folder.sig over the whole folder
    ProgramAndManifest, ///< no folder signature, and the folder holds only these two: the
                        ///< caller checks their own signatures
};

/// The folder check of a plugin whose program (or component) is `program` and whose manifest is
/// `manifest` (both inside `dir`), the bytes already read as in `plugin_folder_files`. With
/// "quorvel-folder.sig" present: Folder when it verifies over the digest (as
/// verify_plugin_signature checks), else FolderSignatureVerificationFailed (or its other
/// errors). Without it: ProgramAndManifest when the folder holds no other file, else
/// FolderNotSigned naming the first files not covered.
[[nodiscard]] std::expected<FolderTrust, qorva_plugin_api::PluginApiError>
verify_plugin_folder(std::string_view plugin, const std::filesystem::path& dir, const std::filesystem::path& program,
                     const std::filesystem::path& manifest, std::span<const TrustAnchor> anchors,
                     std::span<const std::pair<std::string, std::string_view>> read = {});

} // namespace qorva_agent::plugins
