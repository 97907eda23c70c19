/*
 * Decides whether a plugin's files carry an Ed25519 signature from a trusted key. Trust anchors
 * come from raw key files in a folder or from base64 texts in the configuration, and the public
 * verify functions all end in one detached check that tries those anchors in turn. A folder is
 * checked through a sorted text of file hashes and paths: with a folder signature that text must
 * verify, without one the folder may list nothing besides the program and the manifest. Failures
 * come back as PluginApiError values, while unusable keys are logged and skipped.
 */
#include <qorva_agent/plugins/sig_verifier.hpp>

#include <qorva_base/base64.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace qorva_agent::plugins {
namespace {

namespace fs = std::filesystem;
using qorva_plugin_api::PluginApiError;

constexpr std::string_view target = sig_verifier_log_target;
/// Key and signature files are tiny; a larger one is refused without being read whole.
constexpr std::size_t small_file_cap = 4096;
/// Plugin programs and components are read whole to be checked; this only stops a runaway.
constexpr std::size_t plugin_file_cap = std::size_t{1} << 30;

// The static makes sodium_init run once, even with several threads arriving together. It returns 1
// when the library was already initialised, so 0 and 1 both count as ready and a negative result
// stays a failure for the life of the process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Length alone does not make a key: 32 arbitrary bytes may not encode a usable curve point. Both
// key loaders call this before they accept an anchor. It is false when sodium could not start.
bool valid_point(const PublicKey& key) {
    return sodium_ready() && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// Reads the signature file from dir and accepts the bytes as soon as one anchor verifies them. The
// bytes are the exact message that was signed, so callers must pass them unchanged. The order of
// the checks picks the error: missing signature first, then wrong size, then no keys, then no
// match.
std::expected<void, PluginApiError> verify_detached(std::string_view plugin, const fs::path& dir,
                                                    std::string_view sig_name, std::span<const std::uint8_t> bytes,
                                                    std::span<const TrustAnchor> anchors) {
    const fs::path sig_path = dir / sig_name;
    auto signature = qorva_base::read_file_capped(sig_path, small_file_cap);
    // An I/O error is reported as a missing signature. A read refused for another reason, or a
    // file that is not exactly 64 bytes, is reported below as a failed verification. The size must
    // be settled before the raw pointer is handed to sodium, which takes no length for the
    // signature.
    if (!signature && signature.error().kind() == qorva_base::FileReadError::Kind::Io) {
        return std::unexpected(PluginApiError::signature_missing(std::string(plugin), sig_path.string()));
    }
    if (!signature || signature->size() != crypto_sign_BYTES) {
        return std::unexpected(PluginApiError::signature_verification_failed(std::string(plugin)));
    }
    // An empty key list gets its own error because it is a setup problem, not a bad signature.
    // Without this the loop below would run zero times and end in the general failure.
    if (anchors.empty()) {
        return std::unexpected(PluginApiError::config_error(fmt::format(
            "plugin {}: no trusted keys available \u2014 add ed25519 *.pub files to the trust-anchor directory "
            "(default ~/.quorvel/trusted-keys, override via QUORVEL_TRUSTED_KEYS_DIR) or set trusted_plugin_keys in "
            "plugins.toml, or set QUORVEL_PLUGIN_TRUST_UNSIGNED=1 (DEV ONLY)",
            plugin)));
    }
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data());
    // If sodium did not start, no key is tried and control falls through to the failure below, so
    // the result is a refusal.
    if (sodium_ready()) {
        for (const auto& anchor : anchors) {
            if (crypto_sign_verify_detached(sig, bytes.data(), bytes.size(), anchor.key.data()) == 0) {
                QLOG_INFO(target, "plugin signature verified",
                          {{"plugin", plugin}, {"key_fp", anchor.fingerprint()}, {"key_source", anchor.source.display()}});
                return {};
            }
        }
    }
    // The log names the keys that were available by fingerprint and source, so an operator can see
    // whether the expected key was loaded at all.
    std::string tried = "[";
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        if (i > 0) tried += ", ";
        tried += anchors[i].fingerprint() + " (" + anchors[i].source.display() + ")";
    }
    tried += "]";
    QLOG_ERROR(target, "plugin signature did not verify against any trusted key",
               {{"plugin", plugin}, {"sig_path", sig_path.string()}, {"tried_keys", tried}});
    return std::unexpected(PluginApiError::signature_verification_failed(std::string(plugin)));
}

// Writes two lowercase digits per byte, zero-padded, so byte 10 becomes "0a" and a 32-byte digest
// becomes 64 characters. The folder text is signed in this form, so a change of case or padding
// would invalidate existing folder signatures.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

std::string sha256_of_bytes(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_of(digest.data(), digest.size());
}

/// The file's SHA-256, read in pieces; nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<char, 64 * 1024> buffer{};
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how much arrived, so the bytes are hashed before the loop tests the stream again. A
    // file of 100 KiB gives 65536 bytes, then 36864, then the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0)
            crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(got));
    }
    // Reaching the end of the file also sets the fail bit, so bad() is what tells a real read
    // error from a normal finish. A partly read file must not yield a hash.
    if (in.bad()) return std::nullopt;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex_of(digest.data(), digest.size());
}

/// The plugin file's path relative to the folder, "/"-separated; nothing when it lies outside.
std::optional<std::string> relative_in(const fs::path& dir, const fs::path& file) {
    std::error_code ec;
    // Both paths are made canonical first, so that dots or links in the way they were written do
    // not hide that a file is inside the folder. A relative path that starts with ".." then means
    // outside.
    const fs::path base = fs::weakly_canonical(dir, ec);
    const fs::path full = fs::weakly_canonical(file, ec);
    const fs::path relative = full.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative.generic_string();
}

} // namespace

// Lists the regular files below dir with their SHA-256, sorted by path. The read argument pairs a
// relative, "/"-separated path with bytes the caller already holds. Any link, unreadable file or
// excess count fails the whole call, so a caller gets no partial list from those cases.
std::expected<std::vector<PluginFolderFile>, PluginApiError>
plugin_folder_files(std::string_view plugin, const fs::path& dir,
                    std::span<const std::pair<std::string, std::string_view>> read) {
    if (!sodium_ready())
        return std::unexpected(PluginApiError::config_error(fmt::format("plugin {}: no SHA-256 available", plugin)));
    std::vector<PluginFolderFile> files;
    std::error_code ec;
    // Links are never followed: a link is itself a refusal.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    auto unlisted = [&](const std::error_code& error) {
        return std::unexpected(PluginApiError::config_error(
            fmt::format("plugin {}: cannot list the plugin folder {}: {}", plugin, dir.string(),
                        qorva_base::io_error_display(error))));
    };
    if (ec) return unlisted(ec);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return unlisted(ec);
        const fs::path path = it->path();
        const fs::path relative = path.lexically_relative(dir);
        std::error_code type_ec;
        // symlink_status describes the link itself, where status would describe its target and the
        // test for links below would not fire.
        const auto type = it->symlink_status(type_ec).type();
        if (type == fs::file_type::symlink)
            return std::unexpected(
                PluginApiError::link_in_plugin_folder(std::string(plugin), relative.generic_string()));
        if (type == fs::file_type::directory) {
            // Python's byte-code cache is written by the first run; it is not the plugin.
            if (path.filename() == "__pycache__") it.disable_recursion_pending();
            continue;
        }
        // Signature files stay off the list at any depth. The folder signature signs the text made
        // from this list, so it could not contain its own hash.
        if (type != fs::file_type::regular || path.extension() == ".sig") continue;
        // Tested before the push, so a folder with exactly the maximum number of files passes and
        // the next one is refused.
        if (files.size() >= max_plugin_folder_files)
            return std::unexpected(PluginApiError::config_error(fmt::format(
                "plugin {}: the plugin folder holds more than {} files", plugin, max_plugin_folder_files)));
        std::string name = relative.generic_string();
        // For a file the caller has already read, those bytes are hashed instead of opening it
        // again. The hash then describes what the caller will use, even if the file on disk
        // changed in between.
        const auto given =
            std::find_if(read.begin(), read.end(), [&](const auto& entry) { return entry.first == name; });
        std::optional<std::string> sha =
            given != read.end() ? sha256_of_bytes(given->second) : sha256_of_file(path);
        if (!sha)
            return std::unexpected(PluginApiError::config_error(
                fmt::format("plugin {}: cannot read {} of the plugin folder", plugin, path.string())));
        files.push_back(PluginFolderFile{std::move(name), std::move(*sha)});
    }
    // Directory order is unspecified and can differ between machines. Sorting by path gives the
    // signer and the checker the same text for the same files.
    std::sort(files.begin(), files.end(),
              [](const PluginFolderFile& a, const PluginFolderFile& b) { return a.path < b.path; });
    return files;
}

// Builds the text that the folder signature covers: one line per file with the hash, two spaces
// and the path, in the line style of sha256sum. Lines are joined by a newline with none at the
// end, and an empty list gives an empty text. The order is taken as given, so the list must arrive
// sorted.
std::string plugin_folder_digest(std::span<const PluginFolderFile> files) {
    std::string out;
    for (const auto& file : files) {
        if (!out.empty()) out += '\n';
        // Without escaping, a newline inside a file name could read as the start of another entry.
        // A name made of a, newline, b is written as a\nb, and its line starts with an extra
        // backslash to mark the escaped form.
        const bool escaped = file.path.find_first_of("\\\n\r") != std::string::npos;
        if (!escaped) {
            out += file.sha256 + "  " + file.path;
            continue;
        }
        out += "\\" + file.sha256 + "  ";
        for (char c : file.path) {
            if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else out += c;
        }
    }
    return out;
}

// Returns which kind of trust applies to the folder. Folder means a signature over the whole
// listing has verified. ProgramAndManifest means no signature was checked here, just that nothing
// else is listed, so the program and manifest signatures still have to be verified separately. The
// listing comes first in both cases, so a link is refused either way.
std::expected<FolderTrust, PluginApiError>
verify_plugin_folder(std::string_view plugin, const fs::path& dir, const fs::path& program, const fs::path& manifest,
                     std::span<const TrustAnchor> anchors,
                     std::span<const std::pair<std::string, std::string_view>> read) {
    auto files = plugin_folder_files(plugin, dir, read);
    if (!files) return std::unexpected(std::move(files.error()));
    std::error_code ec;
    // Just a definite not-found leads to the rule without a folder signature. If the entry exists,
    // or its status cannot be read, the signature has to verify; a bad one does not fall back to
    // the weaker rule.
    if (fs::symlink_status(dir / folder_signature_file, ec).type() != fs::file_type::not_found) {
        const std::string digest = plugin_folder_digest(*files);
        const auto* data = reinterpret_cast<const std::uint8_t*>(digest.data());
        auto verified =
            verify_detached(plugin, dir, folder_signature_file, std::span(data, digest.size()), anchors);
        if (!verified) {
            // This one kind is renamed so the message points at the folder signature. A missing
            // signature or an empty key list passes through as it is.
            if (verified.error().kind() == PluginApiError::Kind::SignatureVerificationFailed)
                return std::unexpected(PluginApiError::folder_signature_verification_failed(std::string(plugin)));
            return std::unexpected(std::move(verified.error()));
        }
        return FolderTrust::Folder;
    }
    const auto program_name = relative_in(dir, program);
    const auto manifest_name = relative_in(dir, manifest);
    std::vector<std::string> uncovered;
    for (const auto& file : *files) {
        // A program or manifest outside the folder has no relative name here, and an empty
        // optional equals no path, so it excuses none of the listed files.
        if (file.path == program_name || file.path == manifest_name) continue;
        uncovered.push_back(file.path);
    }
    if (uncovered.empty()) return FolderTrust::ProgramAndManifest;
    constexpr std::size_t named = 5;
    std::string list;
    for (std::size_t i = 0; i < std::min(named, uncovered.size()); ++i)
        list += (i > 0 ? ", " : "") + uncovered[i];
    // The message stays short: with 8 uncovered files it names the first 5 and adds " and 3 more".
    if (uncovered.size() > named) list += fmt::format(" and {} more", uncovered.size() - named);
    return std::unexpected(PluginApiError::folder_not_signed(std::string(plugin), std::move(list)));
}

std::string KeySource::display() const {
    if (file) return "fs:" + file->string();
    return "config:" + std::to_string(index);
}

// The first 8 key bytes as 16 hex digits. It labels keys in logs; the signature check uses the
// full key.
std::string TrustAnchor::fingerprint() const {
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", key[i]);
    return out;
}

// The environment variable wins when it is non-empty valid UTF-8; otherwise it is passed over and
// the program folder is used. Nothing is returned when that folder is unknown too.
std::optional<fs::path> trusted_keys_dir() {
    if (auto dir = qorva_base::get_env("QUORVEL_TRUSTED_KEYS_DIR");
        dir && !dir->empty() && qorva_base::is_valid_utf8(*dir)) {
        return fs::path(*dir);
    }
    if (auto dir = qorva_config::program_dir()) return *dir / "trusted-keys";
    return std::nullopt;
}

// Reads raw 32-byte public keys from the folder. A folder that cannot be opened gives an empty
// list instead of an error, and a bad file is skipped without losing the others. Anchors come in
// directory order, which is unspecified.
std::vector<TrustAnchor> load_trusted_keys(const fs::path& dir) {
    std::vector<TrustAnchor> anchors;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return anchors;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        // "x.pub" only: ".pub" alone has no extension, "x.PUB" and "x.pub.txt" are other files.
        if (path.extension() != ".pub") continue;
        auto bytes = qorva_base::read_file_capped(path, small_file_cap);
        if (!bytes && bytes.error().kind() == qorva_base::FileReadError::Kind::Io) {
            QLOG_WARN(target, "trusted key file unreadable \u2014 skipping",
                      {{"file", path.string()}, {"error", bytes.error().display()}});
            continue;
        }
        if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) {
            std::error_code size_ec;
            // When the read was refused there are no bytes to count, so the length for the log is
            // asked from the file system.
            const auto size = bytes ? bytes->size() : static_cast<std::size_t>(fs::file_size(path, size_ec));
            QLOG_WARN(target, "trusted key file is not 32 raw ed25519 bytes \u2014 skipping",
                      {{"file", path.string()}, {"len", size}});
            continue;
        }
        TrustAnchor anchor;
        std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(anchor.key.data()));
        if (!valid_point(anchor.key)) {
            QLOG_WARN(target, "trusted key parse failed \u2014 skipping",
                      {{"file", path.string()}, {"error", std::string("not a valid Ed25519 public key")}});
            continue;
        }
        anchor.source.file = path;
        anchors.push_back(std::move(anchor));
    }
    return anchors;
}

std::optional<PublicKey> decode_trusted_plugin_key(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Strict: padded standard alphabet, no ignored characters, nothing after the last quantum.
    // A 44-character text holds 33 bytes' room; the decoder refuses non-zero bits after the
    // last byte, so the one text that reads is the canonical one.
    const auto bytes =
        qorva_base::base64_decode(text, qorva_base::Base64::Standard, qorva_base::MissingPadding::Refuse);
    // Well-formed base64 may still have the wrong length: 40 characters without padding decode to
    // 30 bytes, which must be refused before the copy into the fixed-size key.
    if (!bytes || bytes->size() != sizeof(PublicKey)) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (!valid_point(key)) return std::nullopt;
    return key;
}

// The source index is the position in the configured list, not among the accepted keys. If entry 0
// is malformed, entry 1 is still shown as "config:1", so logs match the configuration.
std::vector<TrustAnchor> config_trust_anchors(const std::vector<std::string>& keys) {
    std::vector<TrustAnchor> anchors;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        auto key = decode_trusted_plugin_key(keys[index]);
        if (!key) {
            QLOG_WARN(target, "plugins.toml: malformed trusted_plugin_key \u2014 skipping",
                      {{"index", index}, {"key", keys[index]}});
            continue;
        }
        anchors.push_back(TrustAnchor{*key, KeySource{std::nullopt, index}});
    }
    return anchors;
}

// Checks a single file against the plugin signature kept in its parent folder. The file is read
// whole, up to the cap, and a file that cannot be read is reported as a failed verification.
std::expected<void, PluginApiError> verify_plugin_file(std::string_view plugin, const fs::path& path,
                                                       std::span<const TrustAnchor> anchors) {
    const fs::path parent = path.parent_path();
    if (path.empty() || path == path.root_path()) {
        return std::unexpected(PluginApiError::config_error(
            fmt::format("plugin {}: plugin_path {} has no parent directory", plugin, path.string())));
    }
    auto bytes = qorva_base::read_file_capped(path, plugin_file_cap);
    if (!bytes) return std::unexpected(PluginApiError::signature_verification_failed(std::string(plugin)));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return verify_plugin_signature(plugin, parent, std::span(data, bytes->size()), anchors);
}

std::expected<void, PluginApiError> verify_plugin_signature(std::string_view plugin, const fs::path& dir,
                                                            std::span<const std::uint8_t> bytes,
                                                            std::span<const TrustAnchor> anchors) {
    return verify_detached(plugin, dir, plugin_signature_file, bytes, anchors);
}

// Same check as for the program, but against the manifest's own signature file. The bytes must be
// the manifest as stored, since parsing and writing it again could change them and break the
// signature.
std::expected<void, PluginApiError> verify_manifest_signature(std::string_view plugin, const fs::path& dir,
                                                              std::string_view manifest_bytes,
                                                              std::span<const TrustAnchor> anchors) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(manifest_bytes.data());
    auto verified = verify_detached(plugin, dir, manifest_signature_file, std::span(data, manifest_bytes.size()), anchors);
    // The program may be intact: name the file whose check failed.
    if (!verified && verified.error().kind() == PluginApiError::Kind::SignatureVerificationFailed)
        return std::unexpected(PluginApiError::manifest_signature_verification_failed(std::string(plugin)));
    return verified;
}

} // namespace qorva_agent::plugins
