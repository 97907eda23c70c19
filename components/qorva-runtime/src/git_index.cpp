/*
 * Reads git's binary index directly to tell which paths a worktree tracks, without running git.
 * git_index_holds finds the git folder, takes the hash size from its config, parses the index and
 * compares the file's path relative to the worktree with each entry. The hash size must be right,
 * since it fixes where flags and names lie in an entry. A damaged index yields the entries read
 * before the damage, and an unreadable one yields none.
 */
#include <qorva_runtime/git_index.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/git_settings.hpp>

#include <algorithm>

namespace qorva_runtime {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_config_bytes = 1024u * 1024u;

// The casts through unsigned char stop bytes of 0x80 and above from being sign-extended. The
// caller must have checked that four bytes exist at this offset.
std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

} // namespace

std::vector<GitIndexEntry> git_index_entries(const fs::path& index, std::size_t hash_bytes) {
    std::vector<GitIndexEntry> out;
    auto read = qorva_base::read_file_capped(index, max_git_index_bytes);
    if (!read || read->size() < 12 || read->compare(0, 4, "DIRC") != 0) return out;
    const std::string& bytes = *read;
    const std::uint32_t version = big_endian_32(bytes, 4);
    const std::uint32_t count = big_endian_32(bytes, 8);
    if (version < 2 || version > 4) return out;
    // ctime, mtime, dev, ino, mode, uid, gid, size: ten 32-bit fields; then the hash and flags.
    const std::size_t fixed = 40 + hash_bytes + 2;
    std::size_t at = 12;
    std::string previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t start = at;
        // Covers the fixed fields read below; the name is bounded separately by the search for its
        // NUL.
        if (at + fixed > bytes.size()) return out;
        const std::uint32_t mode = big_endian_32(bytes, at + 24);
        const auto flags = static_cast<std::uint16_t>(
            (static_cast<unsigned char>(bytes[at + 40 + hash_bytes]) << 8) |
            static_cast<unsigned char>(bytes[at + 41 + hash_bytes]));
        at += fixed;
        if (version >= 3 && (flags & 0x4000) != 0) at += 2; // the extended flags
        std::string name;
        if (version == 4) {
            // How much of the previous name to drop, as git's offset varint, then the rest.
            std::size_t strip = 0;
            // Each later byte adds one before shifting, so 0x81 0x02 gives ((1 + 1) << 7) | 2 =
            // 258.
            for (bool first = true;; first = false) {
                if (at >= bytes.size()) return out;
                const auto c = static_cast<unsigned char>(bytes[at++]);
                strip = first ? (c & 0x7f) : ((strip + 1) << 7) | (c & 0x7f);
                if ((c & 0x80) == 0) break;
            }
            // Dropping more than the previous name holds means damage, and the subtraction below
            // would wrap around.
            if (strip > previous.size()) return out;
            const auto end = bytes.find('\0', at);
            if (end == std::string::npos) return out;
            name = previous.substr(0, previous.size() - strip) + bytes.substr(at, end - at);
            at = end + 1;
        } else {
            // With a 20-byte hash and no extended flags, a 9-byte name ends at offset 71 and the
            // next entry starts at 72; a 10-byte name ends at 72 and the next starts at 80.
            const auto end = bytes.find('\0', at);
            if (end == std::string::npos) return out;
            name = bytes.substr(at, end - at);
            // Padded with one to eight NULs to a multiple of eight bytes.
            at = start + ((end - start) / 8 + 1) * 8;
        }
        previous = name;
        out.push_back({std::move(name), mode});
    }
    return out;
}

std::optional<fs::path> git_folder_of(const fs::path& dot_git) {
    std::error_code error;
    // symlink_status does not follow links, so a .git that is a symbolic link takes the pointer
    // path below, as a plain file does.
    if (fs::is_directory(fs::symlink_status(dot_git, error))) return dot_git;
    return git_pointed_folder(dot_git, "gitdir:", dot_git.parent_path());
}

std::size_t git_hash_bytes(const fs::path& git_dir) {
    auto config = qorva_base::read_file_capped(git_dir / "config", max_config_bytes);
    // Lowercasing lets the usual spelling objectFormat match. A config that is missing or over the
    // size cap means 20 bytes.
    if (config && qorva_base::to_ascii_lowercase(*config).find("objectformat = sha256") != std::string::npos)
        return 32;
    return 20;
}

bool git_index_holds(const fs::path& worktree, const fs::path& file) {
    const auto git_dir = git_folder_of(worktree / ".git");
    if (!git_dir) return false;
    std::error_code error;
    // Both paths are resolved the same way, so a link in the worktree's own path does not make its
    // files look foreign.
    const fs::path tree = fs::weakly_canonical(worktree, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(file, error);
    if (error) return false;
    const fs::path relative = resolved.lexically_relative(tree);
    // A leading ".." means the file lies outside the worktree.
    if (relative.empty() || *relative.begin() == "..") return false;
    // Index names use forward slashes, hence the generic form.
    const std::string wanted = relative.generic_string();
    const auto entries = git_index_entries(*git_dir / "index", git_hash_bytes(*git_dir));
    return std::any_of(entries.begin(), entries.end(), [&](const GitIndexEntry& entry) { return entry.path == wanted; });
}

} // namespace qorva_runtime
