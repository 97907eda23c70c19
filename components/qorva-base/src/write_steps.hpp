#pragma once
// The system calls of a replacement, each a point where the tests' fault hook may strike
// (write_backup.hpp), and the in-place write's record and backup.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <sodium.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>

namespace qorva_base::write_steps {

/// 12 random letters and digits, for the names of temporary files and backups.
[[nodiscard]] std::string random_tag();

/// The errno the hook gives for "{when} {what}" (0: none, or no hook installed).
[[nodiscard]] int fault(std::string_view when, std::string_view what);

/// Runs `call` (returning -1 with errno on failure) between the "before" and "after" points of
/// `what`; an "after" fault reports a failure of a call that took effect.
template <class Call> auto step(std::string_view what, Call&& call) -> decltype(call()) {
    if (const int code = fault("before", what)) {
        errno = code;
        return -1;
    }
    auto result = call();
    if (result < 0) return result;
    if (const int code = fault("after", what)) {
        errno = code;
        return -1;
    }
    return result;
}

/// An open made a step: on an "after" fault the descriptor is closed again.
[[nodiscard]] int open_step(std::string_view what, int dir_fd, const char* name, int flags,
                            mode_t mode = 0);

/// Writes all of `bytes` at `offset` (the file's offset when negative) as the step "{call}
/// {what}" ("pwrite" or "write"), with its "half" point; the error of the write that failed.
[[nodiscard]] std::error_code write_step(std::string_view what, int fd, std::string_view bytes,
                                         off_t offset);

/// SHA-256 in lower-case hex.
class Hasher {
public:
    Hasher() { crypto_hash_sha256_init(&m_state); }
    void add(std::string_view bytes) {
        crypto_hash_sha256_update(&m_state, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
    }
    [[nodiscard]] std::string hex();

private:
    crypto_hash_sha256_state m_state{};
};

/// The hash of what `fd` holds from its start, read with pread; empty when a read fails.
[[nodiscard]] std::string hash_of_file(int fd, std::uint64_t* size = nullptr);

/// An in-place write's record and backup, alive from before the file's first byte changes until
/// the file holds the new content (`finish`) or its old content again (`restore`).
class InPlaceJournal {
public:
    /// Copies the content of `file_fd` (the file at `path`, absolute, described by `st`) to a new
    /// backup, then makes the record durable; the error of the failing step, with nothing left.
    [[nodiscard]] static std::expected<InPlaceJournal, std::error_code>
    open(int file_fd, const struct stat& st, const std::filesystem::path& path,
         std::string_view new_content);

    InPlaceJournal(InPlaceJournal&& other) noexcept;
    InPlaceJournal& operator=(InPlaceJournal&&) = delete;
    InPlaceJournal(const InPlaceJournal&) = delete;
    InPlaceJournal& operator=(const InPlaceJournal&) = delete;
    /// Without `finish` or `keep`, drops the record and the backup.
    ~InPlaceJournal();

    /// Writes the old content back into `file_fd`; true when the file then holds it, whole (its
    /// hash checked), after which the record and the backup go.
    [[nodiscard]] bool restore(int file_fd);
    /// The file holds the new content: the record and the backup go.
    void finish();
    /// The file is neither old nor new: record and backup stay for the next start.
    void keep();
    [[nodiscard]] std::filesystem::path backup_path() const;

private:
    InPlaceJournal() = default;
    void drop();

    int m_dir_fd = -1;
    std::filesystem::path m_dir;
    std::string m_id;
    int m_backup_fd = -1;
    std::uint64_t m_old_size = 0;
    std::string m_old_hash;
    bool m_live = false;
};

/// Remembers `file` for `partly_written_backup`.
void remember_partly_written(const std::filesystem::path& path,
                             const std::filesystem::path& backup);

} // namespace qorva_base::write_steps
