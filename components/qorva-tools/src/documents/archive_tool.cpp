/*
 * Lists and extracts zip, tar and gzip-compressed tar archives through libarchive, which is loaded
 * at run time. An extraction makes two passes over one open descriptor: the first lists the
 * members and puts each target path through the name rules and the caller's check, the second
 * writes them and compares each name with the checked list. Writing goes through directory
 * descriptors opened one component at a time, and the size limits count the bytes that really come
 * out. ArchiveTool puts the JSON interface on top and has the path guard check the archive path
 * before the archive is opened.
 */
#include "files/file_tool_support.hpp"
#include "framework/library_binding.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_base/write_backup.hpp>
#include <qorva_tools/documents/archive_tool.hpp>
#include <qorva_tools/framework/vfs.hpp>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace qorva_tools::archive {

namespace {

namespace support = file_tool_support;
namespace fs = std::filesystem;

// --- libarchive, opened at first use ---------------------------------------------------------

struct Libarchive {
    // decltype takes each pointer's type from the libarchive headers, so a call with wrong
    // arguments fails at compile time although the library is bound at run time. A function added
    // here also needs its bind line in libarchive(), or its pointer stays null.
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable =
        nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
    decltype(&::archive_read_support_format_empty) archive_read_support_format_empty = nullptr;
    decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
    decltype(&::archive_read_open_fd) archive_read_open_fd = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_data) archive_read_data = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_format) archive_format = nullptr;
    decltype(&::archive_filter_code) archive_filter_code = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 = nullptr;
    decltype(&::archive_entry_size) archive_entry_size = nullptr;
    decltype(&::archive_entry_size_is_set) archive_entry_size_is_set = nullptr;
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
};

// Callers test the result before they build a Reader, because Reader keeps a reference to the
// table and calls through it without further checks.
std::expected<const Libarchive*, std::string> libarchive() {
    return library_binding::load<Libarchive>(
        {"libarchive.so.13", "libarchive13"},
        [](Libarchive& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_new);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_free);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_support_format_zip_seekable);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_support_format_tar);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_support_format_empty);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_support_filter_gzip);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_open_fd);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_next_header);
            QORVA_BIND_SYMBOL(api, lib, error, archive_read_data);
            QORVA_BIND_SYMBOL(api, lib, error, archive_error_string);
            QORVA_BIND_SYMBOL(api, lib, error, archive_format);
            QORVA_BIND_SYMBOL(api, lib, error, archive_filter_code);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_pathname);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_pathname_utf8);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_size);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_size_is_set);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_filetype);
            QORVA_BIND_SYMBOL(api, lib, error, archive_entry_symlink);
        });
}

/// libarchive converts entry names to the thread's locale; a UTF-8 locale for the duration of
/// a call keeps names as they are stored (and non-UTF-8 legacy names become valid UTF-8).
class Utf8LocaleScope {
public:
    Utf8LocaleScope() {
        // Created once, at first use, and kept for the life of the process. newlocale returns null
        // when the system lacks this locale; the scope then changes nothing, and names are
        // converted under the locale the thread already has.
        static const locale_t utf8 =
            ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        // uselocale switches the calling thread alone and returns the locale that was in force,
        // which the destructor puts back.
        if (utf8 != static_cast<locale_t>(0)) m_previous = ::uselocale(utf8);
    }
    ~Utf8LocaleScope() {
        // Null here means that no switch took place, so there is nothing to undo.
        if (m_previous != static_cast<locale_t>(0)) ::uselocale(m_previous);
    }
    // A copy would restore the old locale a second time, possibly while another scope is in force.
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

private:
    locale_t m_previous = static_cast<locale_t>(0);
};

// Wraps an errno value as a system error code, so it is worded like the std::error_code failures
// reported elsewhere in this code.
std::string os_error(int code) {
    return support::os_error_text(std::error_code(code, std::system_category()));
}

// Sole owner of a descriptor, with -1 standing for none. Declaring the move operations removes the
// copies, so two objects cannot close the same descriptor; a moved-from object holds -1 and closes
// nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this test a move onto itself would close the descriptor and then store -1.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    /// Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

/// One open archive reader over one file, restricted to the kind's format.
class Reader {
public:
    // Opens nothing yet: open must have succeeded before next, name or read is used. `api` is kept
    // by reference and must outlive the reader.
    Reader(const Libarchive& api, ArchiveKind kind) : m_api(api), m_kind(kind) {}
    // The body runs before the members are destroyed, so libarchive lets go of the descriptor
    // while it is still open. archive_read_open_fd does not take ownership; m_file closes it
    // afterwards.
    ~Reader() {
        if (m_archive != nullptr) m_api.archive_read_free(m_archive);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Opens `path`; the cause "cannot open archive: …" when the file cannot be opened.
    std::expected<void, std::string> open(const fs::path& path) {
        // Has to come before ::open, since opening a FIFO for reading, for one, blocks until a
        // writer appears.
        if (auto special = refuse_special_file(path)) return std::unexpected("cannot open archive: " + special->display());
        m_file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_file.valid()) return std::unexpected("cannot open archive: " + os_error(errno));
        // Opening a directory read-only succeeds on Linux, so it is caught here and worded as
        // EISDIR. A failing fstat is not an error in itself; reading goes on and reports what it
        // finds.
        struct stat st {};
        if (::fstat(m_file.get(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::unexpected("cannot open archive: " + os_error(EISDIR));
        return start();
    }

    /// Reads the same open file again from its first byte: what was listed is what is
    /// extracted, whatever happens to the path meanwhile.
    std::expected<void, std::string> rewind() {
        // A libarchive reader cannot go back, so it is freed and a new one is built over the same
        // descriptor. The stored open error and the entry index are reset with it, so messages of
        // the second pass count entries from 0 again.
        if (m_archive != nullptr) m_api.archive_read_free(m_archive);
        m_archive = nullptr;
        m_open_error.reset();
        m_index = 0;
        // The new reader begins at the descriptor's current offset, which the first pass has
        // moved, so the seek must come before start.
        if (::lseek(m_file.get(), 0, SEEK_SET) != 0) return std::unexpected("cannot open archive: " + os_error(errno));
        return start();
    }

private:
    // Enables just the formats that belong to the kind, so a tar stream in a file named .zip is
    // not read as tar. Used by both open and rewind, which gives the two passes the same settings.
    std::expected<void, std::string> start() {
        m_archive = m_api.archive_read_new();
        if (m_archive == nullptr)
            return std::unexpected("cannot open archive: " + os_error(ENOMEM));
        if (m_kind == ArchiveKind::Zip) {
            m_api.archive_read_support_format_zip_seekable(m_archive);
        } else {
            m_api.archive_read_support_format_tar(m_archive);
            // With this format a zero-byte file reads as an archive without entries, which the
            // list action reports as empty, instead of as an unknown format.
            m_api.archive_read_support_format_empty(m_archive);
            // A plain Tar reader gets no decompression filter, so a gzip stream named .tar is not
            // unpacked.
            if (m_kind == ArchiveKind::TarGz) m_api.archive_read_support_filter_gzip(m_archive);
        }
        // A failure here is stored, not returned: next reports it in the words used for a bad
        // first entry, so callers see one kind of message for unreadable content.
        if (m_api.archive_read_open_fd(m_archive, m_file.get(), 64 * 1024) != ARCHIVE_OK)
            m_open_error = error_text();
        return {};
    }

public:

    /// The next entry; null at the end; the failure cause as this kind words it.
    std::expected<archive_entry*, std::string> next() {
        // Counted up before anything can fail, so the first entry is 0 in messages, and m_index -
        // 1 is the entry in hand when name runs.
        const auto index = m_index++;
        if (m_open_error) return std::unexpected(first_failure(*m_open_error));
        archive_entry* entry = nullptr;
        const int status = m_api.archive_read_next_header(m_archive, &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        // ARCHIVE_WARN still delivers a usable entry, so it is accepted; any other status ends the
        // walk.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            const auto text = error_text();
            if (m_kind == ArchiveKind::Zip) {
                // Format code 0 on the first entry means that no zip structure was recognized at
                // all. Once the format is known, or on a later entry, the failure is put down to
                // that one entry.
                if (index == 0 && m_api.archive_format(m_archive) == 0)
                    return std::unexpected("not a valid zip archive: " + text);
                return std::unexpected(fmt::format("corrupt zip entry {}: {}", index, text));
            }
            return std::unexpected("corrupt tar entry: " + text);
        }
        // The name-based kind decides: a plain tar stream named as gzip is refused.
        if (m_kind == ArchiveKind::TarGz &&
            m_api.archive_filter_code(m_archive, 0) != ARCHIVE_FILTER_GZIP)
            return std::unexpected(std::string("corrupt tar entry: invalid gzip header"));
        return entry;
    }

    /// The entry's name as the archive holds it (its bytes, UTF-8 or not: the member is written
    /// under them); the tar cause when it has none.
    std::expected<std::string, std::string> name(archive_entry* entry) const {
        const char* name = m_api.archive_entry_pathname(entry);
        // libarchive returns null when it cannot convert the name to the wanted form, so the UTF-8
        // accessor is a second attempt before giving up.
        if (name == nullptr) name = m_api.archive_entry_pathname_utf8(entry);
        if (name == nullptr) {
            const auto text = std::string("entry has no readable path");
            if (m_kind == ArchiveKind::Zip)
                return std::unexpected(fmt::format("corrupt zip entry {}: {}", m_index - 1, text));
            return std::unexpected("invalid tar entry path: " + text);
        }
        // Copied because the characters belong to the entry, which libarchive reuses for the next
        // header.
        return std::string(name);
    }

    /// Reads the next piece of the entry's data into `buffer`: its size, 0 at the end, or the
    /// reader's error text.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) {
        // ARCHIVE_RETRY says that the same call may be repeated. Every other negative code ends
        // the read, ARCHIVE_WARN included, so a warning about data is a failure here although next
        // accepts one about a header.
        for (;;) {
            const auto got = m_api.archive_read_data(m_archive, buffer, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (got == ARCHIVE_RETRY) continue;
            return std::unexpected(error_text());
        }
    }

    [[nodiscard]] const Libarchive& api() const { return m_api; }

private:
    std::string error_text() const {
        // libarchive gives null when it has no message recorded, and a std::string must not be
        // built from null.
        const char* text = m_api.archive_error_string(m_archive);
        return text ? std::string(text) : std::string("unknown archive error");
    }
    std::string first_failure(const std::string& text) const {
        if (m_kind == ArchiveKind::Zip) return "not a valid zip archive: " + text;
        return "corrupt tar entry: " + text;
    }

    const Libarchive& m_api;
    ArchiveKind m_kind;
    FileDescriptor m_file;
    // Null until start has run, and again for a moment in rewind, so that neither the destructor
    // nor a failed rewind frees the same handle twice.
    struct archive* m_archive = nullptr;
    // Set by start and reported by next; while it holds a value, next does not touch the
    // libarchive handle.
    std::optional<std::string> m_open_error;
    // Number of next calls since start, not the index of the current entry, which is one less.
    std::size_t m_index = 0;
};

// --- entry names -----------------------------------------------------------------------------

bool is_separator(char c) {
    // The backslash counts although it is an ordinary character in Linux file names. That way
    // "a\..\b" is split into parts and its ".." is noticed, and "dir\x.txt" lands in a directory
    // "dir".
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// The end of the component that starts at `from` (the next separator or the end).
std::size_t component_end(std::string_view text, std::size_t from) {
    // When `from` is already at a separator or at the end, the result is `from` itself, which
    // has_share_prefix reads as an empty component.
    while (from < text.size() && !is_separator(text[from]))
        ++from;
    return from;
}

/// True when `name` begins with a share or device prefix: two separators and then "?" or "."
/// and a separator (verbatim, device namespace), or a non-empty server and share.
bool has_share_prefix(std::string_view name) {
    // For "//srv/share/x" the rest is "srv/share/x": the server ends at 3 and the share at 9,
    // beyond 4, so the result is true. "//srv" has no share and "///x" has no server, so both give
    // false; entry_components still refuses them for their leading separator.
    if (name.size() < 2 || !is_separator(name[0]) || !is_separator(name[1])) return false;
    const auto rest = name.substr(2);
    if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && is_separator(rest[1]))
        return true;
    const auto server_end = component_end(rest, 0);
    if (server_end == 0 || server_end >= rest.size()) return false;
    const auto share_end = component_end(rest, server_end + 1);
    return share_end > server_end + 1;
}

/// The components of an entry name below the destination, or the refusal cause.
std::expected<std::vector<std::string_view>, std::string> entry_components(std::string_view name) {
    // A null byte would cut the name short once it is passed to the system as a C string, so the
    // file written would not be the one checked.
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected("entry name contains null byte: " + qorva_base::debug_quote(name));
    // Both "C:\x" and "C:x" are refused, the first as an absolute path and the second as a prefix.
    // The test does not depend on the platform, so a member named "a:b" is refused as well.
    const bool drive = name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
    if ((drive && name.size() >= 3 && is_separator(name[2])) || has_share_prefix(name))
        return std::unexpected("refused archive entry with absolute path: " +
                               qorva_base::debug_quote(name));
    if (drive || (!name.empty() && is_separator(name[0])))
        return std::unexpected("refused archive entry with root/prefix component: " +
                               qorva_base::debug_quote(name));
    // The parts are views into `name`, so the caller's string must outlive them.
    std::vector<std::string_view> components;
    // The loop also visits the empty part after a final separator, which is then skipped: "a/"
    // gives just "a", and "a//./b" gives "a" and "b". Names such as "" and "./" give no parts,
    // which stands for the destination itself.
    for (std::size_t begin = 0; begin <= name.size();) {
        const auto end = component_end(name, begin);
        const auto part = name.substr(begin, end - begin);
        begin = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused wherever it appears, even where it would cancel out: "a/../b" is not reduced to
        // "b".
        if (part == "..")
            return std::unexpected("refused archive entry with `..` traversal: " +
                                   qorva_base::debug_quote(name));
        components.push_back(part);
    }
    return components;
}

// Compares whole components, so "/out2/x" is not below "/out", as a comparison of the plain text
// would have it.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue; // a trailing separator of the prefix
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

// --- writing below the destination -----------------------------------------------------------

/// Opens (creating when missing) the directories `components` below `base`, never following a
/// link; the last one's descriptor, or the errno of the failing step.
std::expected<FileDescriptor, int> open_directories(int base,
                                                    std::span<const std::string_view> components) {
    // Works on a duplicate, so `base` stays with its owner while `current` is replaced and closed
    // along the way. With no components the duplicate itself is returned, open on the base
    // directory.
    FileDescriptor current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return std::unexpected(errno);
    for (const auto component : components) {
        const std::string name(component);
        // EEXIST is accepted whatever is there; the type checks further down decide whether it can
        // be used. Creating first also avoids a gap between looking for the directory and making
        // it.
        if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(errno);
        // O_PATH opens a link itself instead of failing on it, so a link is told apart from a
        // file in the way and refused as what it is; nothing is ever opened through it.
        FileDescriptor next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        // The type is read from the descriptor already held, not from the path, so what is checked
        // is the very object the next step descends into.
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        // Closes the previous directory, which is no longer needed once the next one is open.
        current = std::move(next);
    }
    return current;
}

/// A path as the file tools take it back (`qorva_base::name_as_text`).
std::string display(const fs::path& path) {
    return qorva_base::name_as_text(path.native());
}

// The second pass of an extraction. It needs a reader that has been rewound, an open destination
// directory and the names checked in the first pass. The reader, the names and the callback are
// held by reference, so an object must not outlive the call that builds it.
class Extraction {
public:
    Extraction(Reader& reader, ArchiveKind kind, fs::path destination, int destination_fd,
               const ExtractLimits& limits, const std::vector<std::string>& checked,
               std::vector<fs::path>* replaced,
               const std::function<void(const fs::path&)>& before_write)
        : m_reader(reader), m_kind(kind), m_destination(std::move(destination)),
          m_destination_fd(destination_fd), m_limits(limits), m_checked(checked),
          m_replaced(replaced), m_before_write(before_write) {}

    std::expected<std::uint64_t, std::string> run() {
        // Counts files, not directories. The first failing member ends the run, and files written
        // by earlier members stay in place.
        std::uint64_t files = 0;
        for (std::size_t index = 0;; ++index) {
            auto entry = m_reader.next();
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (*entry == nullptr) return files;
            // Only the members that were checked are written, in the order they were listed.
            auto name = m_reader.name(*entry);
            if (!name) return std::unexpected(std::move(name.error()));
            // Names are compared position by position, so duplicate names are fine as long as the
            // order holds. The index test covers a listing that has fewer entries than this pass
            // meets.
            if (index >= m_checked.size() || *name != m_checked[index])
                return std::unexpected("archive changed while it was extracted: member " +
                                       qorva_base::debug_quote(*name) + " was not checked");
            auto written = one_entry(*entry);
            if (!written) return std::unexpected(std::move(written.error()));
            if (*written) ++files;
        }
    }

private:
    /// True when a file was written, false for a directory.
    std::expected<bool, std::string> one_entry(archive_entry* entry) {
        const auto& api = m_reader.api();
        auto name = m_reader.name(entry);
        if (!name) return std::unexpected(std::move(name.error()));
        // The components are views into *name, so `name` must stay alive and unmodified until the
        // function returns.
        auto components = entry_components(*name);
        if (!components) return std::unexpected(std::move(components.error()));
        // `output` serves messages, the callback and the list of replaced files. The writes
        // themselves use the components and directory descriptors, not this path.
        fs::path output = m_destination;
        for (const auto component : *components)
            output /= fs::path(std::string(component));
        if (!starts_with_components(output, m_destination))
            return std::unexpected("refused archive entry escaping destination: " +
                                   qorva_base::debug_quote(*name));

        // A zip entry is a directory when its name ends in a separator, a tar entry when its type
        // says so. entries_of applies the same rule; the two must stay alike, or the listing would
        // disagree with what is written.
        const bool directory = m_kind == ArchiveKind::Zip
                                   ? (!name->empty() && is_separator(name->back()))
                                   : api.archive_entry_filetype(entry) == AE_IFDIR;
        if (directory) {
            // All components are opened, the last included, so missing parents are created too. An
            // entry such as "./" has none and simply succeeds on the destination.
            auto opened = open_directories(m_destination_fd, *components);
            if (!opened)
                return std::unexpected(fmt::format("cannot create dir {}: {}", display(output),
                                                   os_error(opened.error())));
            return false;
        }
        const auto quoted = qorva_base::debug_quote(*name);
        // The declared size is an early way out that saves reading the data; copy_data counts the
        // real bytes in any case. The test for a positive value comes first because a negative one
        // would turn into a huge unsigned number in the cast.
        if (api.archive_entry_size_is_set(entry) != 0) {
            const auto declared = api.archive_entry_size(entry);
            if (declared > 0 && static_cast<std::uint64_t>(declared) > m_limits.entry_bytes)
                return std::unexpected(entry_limit_text(quoted));
        }
        // A file entry named "." would have to replace the destination directory itself. Returning
        // here also keeps size() - 1 from wrapping around just after.
        if (components->empty())
            return std::unexpected(
                fmt::format("cannot write {}: {}", display(output), os_error(EISDIR)));

        // For "a/b/c.txt" the parents are "a" and "b" and the leaf is "c.txt". Parents are created
        // as needed, since an archive need not hold entries for its directories.
        const std::span<const std::string_view> parents(components->data(), components->size() - 1);
        auto parent = open_directories(m_destination_fd, parents);
        if (!parent)
            return std::unexpected(fmt::format("cannot create dir {}: {}",
                                               display(output.parent_path()),
                                               os_error(parent.error())));
        // The member's content replaces what is there in one step, relative to the open folder
        // and never through a link, the same writer as every other file the tools change.
        const std::string leaf(components->back());
        // Runs ahead of the replacement, while an existing file at that path is still untouched.
        // An empty function is allowed and skipped.
        if (m_before_write) m_before_write(output);
        // The parent's descriptor is only lent to the replacement; `parent` is declared earlier
        // and so stays open until `file` is gone.
        auto file = qorva_base::FileReplacement::begin_at(parent->get(), leaf, qorva_base::kept_file());
        if (!file)
            return std::unexpected(fmt::format("cannot write {}: {}", display(output),
                                               support::os_error_text(file.error())));

        auto copied = copy_data(entry, *file, display(output), quoted);
        if (!copied) return std::unexpected(std::move(copied.error()));
        // Reached only after the whole member has been copied within both limits.
        if (auto committed = file->commit(); !committed) {
            std::string text = fmt::format("error extracting {}: {}", display(output),
                                           os_error(committed.error().value()));
            // An in-place write whose old content could not be put back says where it is.
            if (file->target_changed() && file->backup_path())
                text += "; " + qorva_base::partly_written_text({output, *file->backup_path()});
            return std::unexpected(std::move(text));
        }
        // Recorded after a successful commit, so a member that failed is not listed as replaced.
        if (file->replaced_existing() && m_replaced != nullptr) m_replaced->push_back(output);
        return true;
    }

    std::expected<void, std::string> copy_data(archive_entry* entry,
                                               qorva_base::FileReplacement& file,
                                               const std::string& output, const std::string& quoted) {
        // Starts at 0 for each member, whereas m_total runs on through the whole extraction.
        std::uint64_t written = 0;
        const auto put = [&](const char* data,
                             std::size_t size) -> std::expected<void, std::string> {
            // Both limits are tested before the write, so a piece that would cross one is refused
            // whole: with a limit of 100 and 90 bytes written, a piece of 20 fails, while one of
            // 10 just fits. This holds whatever size the archive declared.
            if (written + size > m_limits.entry_bytes)
                return std::unexpected(entry_limit_text(quoted));
            if (m_total + size > m_limits.total_bytes)
                return std::unexpected(
                    fmt::format("archive exceeds {}-byte total limit", m_limits.total_bytes));
            if (auto error = file.write(std::string_view(data, size)))
                return std::unexpected(
                    fmt::format("error extracting {}: {}", output, os_error(error.value())));
            written += size;
            m_total += size;
            return {};
        };
        for (;;) {
            auto got = m_reader.read(m_buffer.data(), m_buffer.size());
            if (!got)
                return std::unexpected(fmt::format("error extracting {}: {}", output, got.error()));
            if (*got == 0) break;
            if (auto ok = put(m_buffer.data(), *got); !ok) return ok;
        }
        // A zip link keeps its target as its data; the reader hands that over as the link's
        // target instead of as data.
        if (written == 0 && m_kind == ArchiveKind::Zip &&
            m_reader.api().archive_entry_filetype(entry) == AE_IFLNK) {
            // Passing the target through put applies the limits to it as well. The outcome is a
            // regular file that contains the target's path; no link is created.
            if (const char* target = m_reader.api().archive_entry_symlink(entry))
                return put(target, std::char_traits<char>::length(target));
        }
        return {};
    }

    std::string entry_limit_text(const std::string& quoted) const {
        return fmt::format("archive entry {} exceeds {}-byte limit", quoted, m_limits.entry_bytes);
    }

    Reader& m_reader;
    ArchiveKind m_kind;
    fs::path m_destination;
    // Borrowed: extract_archive owns the descriptor and keeps it open until run has returned.
    int m_destination_fd;
    ExtractLimits m_limits;
    // One name for each listed entry, directories included, in archive order; run relies on that
    // order.
    const std::vector<std::string>& m_checked;
    // Null when the caller does not want to know which files were replaced.
    std::vector<fs::path>* m_replaced;
    const std::function<void(const fs::path&)>& m_before_write;
    // Data bytes written for all members so far, held against total_bytes.
    std::uint64_t m_total = 0;
    // One buffer serves every member, so there is no allocation per file.
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
};

} // namespace

// Goes by the name alone and ignores case, so "A.TAR.GZ" is TarGz; whether the content fits is
// found out by Reader. A plain "x.gz" gives no kind, since it need not hold an archive.
std::optional<ArchiveKind> detect_archive_kind(const fs::path& path) {
    const auto name = path.filename();
    // A path that ends in a separator has no file name.
    if (name.empty()) return std::nullopt;
    const auto lower = qorva_base::to_lowercase(qorva_base::to_utf8_lossy(name.native()));
    const auto ends_with = [&](std::string_view suffix) { return lower.ends_with(suffix); };
    if (ends_with(".zip")) return ArchiveKind::Zip;
    if (ends_with(".tar.gz") || ends_with(".tgz")) return ArchiveKind::TarGz;
    if (ends_with(".tar")) return ArchiveKind::Tar;
    return std::nullopt;
}

// Builds the path from the same name rules as the extraction, so the path that is checked is the
// path that is written: "a/./b" below "/out" gives "/out/a/b". It works on the text alone,
// touching no disk and resolving no links.
std::expected<fs::path, std::string> resolve_entry_path(const fs::path& destination,
                                                        std::string_view name) {
    auto components = entry_components(name);
    if (!components) return std::unexpected(std::move(components.error()));
    fs::path joined = destination;
    for (const auto component : *components)
        joined /= fs::path(std::string(component));
    // The name rules have already refused ".." and absolute names; this tests the joined result
    // itself, independently of them.
    if (!starts_with_components(joined, destination))
        return std::unexpected("refused archive entry escaping destination: " +
                               qorva_base::debug_quote(name));
    return joined;
}

namespace {

/// Every entry of an opened reader, in archive order; up to the first whose declared size is
/// above `stop_above` (included), since the extraction stops there.
std::expected<std::vector<ArchiveEntry>, std::string>
entries_of(Reader& reader, ArchiveKind kind, std::uint64_t stop_above = UINT64_MAX) {
    // With the default `stop_above` no size is greater, so the whole archive is walked.
    const auto& l = reader.api();
    std::vector<ArchiveEntry> entries;
    for (;;) {
        auto entry = reader.next();
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (*entry == nullptr) return entries;
        auto name = reader.name(*entry);
        if (!name) return std::unexpected(std::move(name.error()));
        // An unknown or negative size is listed as 0 and therefore does not stop the walk.
        const bool sized =
            l.archive_entry_size_is_set(*entry) != 0 && l.archive_entry_size(*entry) > 0;
        const std::uint64_t size =
            sized ? static_cast<std::uint64_t>(l.archive_entry_size(*entry)) : 0;
        const bool is_dir = kind == ArchiveKind::Zip
                                ? (!name->empty() && is_separator(name->back()))
                                : l.archive_entry_filetype(*entry) == AE_IFDIR;
        entries.push_back(ArchiveEntry{std::move(*name), size, is_dir});
        // The entry is added before the walk stops, so the extraction meets it under its checked
        // name and can report the limit for it. Going on could be costly: in a compressed tar the
        // next header is reached only by decompressing all of this entry's data.
        if (size > stop_above) return entries;
    }
}

} // namespace

std::expected<std::vector<ArchiveEntry>, std::string> list_archive(const fs::path& archive,
                                                                   ArchiveKind kind) {
    auto api = libarchive();
    if (!api) return std::unexpected(api.error());
    // Must be in force before the reader converts any name. Declared ahead of the reader, it is
    // also undone after the reader is gone.
    Utf8LocaleScope locale;
    Reader reader(**api, kind);
    if (auto opened = reader.open(archive); !opened) return std::unexpected(opened.error());
    // The sizes are the declared ones, and no limit applies because no data is written.
    return entries_of(reader, kind);
}

std::expected<std::uint64_t, std::string> extract_archive(const fs::path& archive, ArchiveKind kind,
                                                          const fs::path& destination,
                                                          const ExtractLimits& limits,
                                                          const MemberCheck& check,
                                                          std::vector<fs::path>* replaced,
                                                          const std::function<void(const fs::path&)>& before_write) {
    auto api = libarchive();
    if (!api) return std::unexpected(api.error());
    Utf8LocaleScope locale;
    Reader reader(**api, kind);
    if (auto opened = reader.open(archive); !opened) return std::unexpected(opened.error());
    // Every member is listed and checked before the first byte is written; one refusal refuses
    // the whole archive.
    auto entries = entries_of(reader, kind, limits.entry_bytes);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries) {
        // The check receives the resolved path, not the name in the archive, and it runs for
        // directories as well as for files.
        auto output = resolve_entry_path(destination, entry.name);
        if (!output) return std::unexpected(std::move(output.error()));
        // An empty check is allowed; the members then have to pass the name rules alone.
        if (check) {
            if (auto allowed = check(*output); !allowed)
                return std::unexpected(fmt::format("refused archive member {}: {}",
                                                   qorva_base::debug_quote(entry.name), allowed.error()));
        }
        // Moved last, because the refusal text above still needs the name.
        names.push_back(std::move(entry.name));
    }
    if (auto rewound = reader.rewind(); !rewound) return std::unexpected(rewound.error());

    std::error_code created;
    // Done only now, so a refused archive leaves no new directory behind. The return value is of
    // no use here, as it is false for a directory that already exists; the error code is what
    // counts.
    fs::create_directories(destination, created);
    if (created)
        return std::unexpected(fmt::format("cannot create destination {}: {}", display(destination),
                                           support::os_error_text(created)));
    // Every member is written relative to this descriptor, so renaming the destination path during
    // the extraction does not redirect the remaining files.
    FileDescriptor destination_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination_fd.valid())
        return std::unexpected(
            fmt::format("cannot create destination {}: {}", display(destination), os_error(errno)));
    // The temporary lives until run has returned, within the lifetime of the reader, the names and
    // the descriptor it refers to.
    return Extraction(reader, kind, destination, destination_fd.get(), limits, names, replaced, before_write)
        .run();
}

ArchiveTool::ArchiveTool(std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Archive), m_guard(std::move(guard)) {}

nlohmann::json ArchiveTool::input_schema() const {
    // dest_dir is left out of "required" because listing does not need it; run refuses an extract
    // without it.
    return {
        {"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"list", "extract"}},
            {"description", "Operation to perform"}}},
          {"archive_path",
           {{"type", "string"}, {"description", "Absolute path to the .zip/.tar/.tar.gz archive"}}},
          {"dest_dir",
           {{"type", "string"},
            {"description", "Absolute destination directory (required for extract)"}}}}},
        {"required", {"action", "archive_path"}},
    };
}

ToolOutput ArchiveTool::execute(nlohmann::json input) const {
    return run(input, ToolContext::detached());
}

ToolOutput ArchiveTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    return run(input, context);
}

// Finds out whether an extraction needs a question to the user, looking first at the destination
// and then at each member's target. Input that is incomplete, refused or unreadable gives no
// question, because run reports those cases as errors itself.
std::optional<std::string> ArchiveTool::question_in_every_mode(const nlohmann::json& input) const {
    const auto* action = support::string_member(input, "action");
    const auto* archive_path = support::string_member(input, "archive_path");
    const auto* dest_dir = support::string_member(input, "dest_dir");
    if (action == nullptr || *action != "extract" || archive_path == nullptr || dest_dir == nullptr)
        return std::nullopt;
    const auto& guard = support::guard_or_default(m_guard);
    // Asked on the path as given and before the archive is opened, so a question about the
    // destination costs no listing.
    if (auto question = guard.write_question(*dest_dir)) return question;
    auto archive = guard.check(*archive_path);
    auto destination = guard.check(*dest_dir);
    if (!archive || !destination) return std::nullopt;
    const auto kind = detect_archive_kind(*archive);
    if (!kind) return std::nullopt;
    auto entries = list_archive(*archive, *kind);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        auto output = resolve_entry_path(*destination, entry.name);
        // A name that the rules refuse needs no question, as extract_archive refuses the whole
        // archive because of it.
        if (!output) continue;
        // The first member with a question ends the search, and the text names that member.
        if (auto question = guard.write_question(output->native()))
            return "archive member " + qorva_base::debug_quote(entry.name) + ": " + *question;
    }
    return std::nullopt;
}

// Checks run in a fixed order: presence of both parameters, the guard, the archive type, and only
// then the value of the action. An unknown action with a refused path is therefore reported as a
// refused path.
ToolOutput ArchiveTool::run(const nlohmann::json& input, const ToolContext& context) const {
    const auto* action = support::string_member(input, "action");
    if (action == nullptr) return support::missing_parameter("action");
    const auto* archive_path = support::string_member(input, "archive_path");
    if (archive_path == nullptr) return support::missing_parameter("archive_path");
    const auto& guard = support::guard_or_default(m_guard);
    auto archive = guard.check(*archive_path);
    if (!archive)
        return ToolOutput::error("Refused archive_path " + *archive_path + ": " +
                                 archive.error().display());
    const auto kind = detect_archive_kind(*archive);
    if (!kind)
        return ToolOutput::error("Unsupported archive type for " + *archive_path +
                                 " (expected .zip/.tar/.tar.gz/.tgz)");
    if (*action == "list") {
        auto entries = list_archive(*archive, *kind);
        if (!entries)
            return ToolOutput::error("Failed to list " + *archive_path + ": " + entries.error());
        // An archive without entries is a valid answer, not an error.
        if (entries->empty()) return ToolOutput::success("Archive is empty");
        std::string out = fmt::format("{} entries:", entries->size());
        for (const auto& entry : *entries) {
            const std::string name = qorva_base::name_as_text(entry.name);
            if (entry.is_dir)
                out += fmt::format("\n  {}/ (dir)", name);
            else
                out += fmt::format("\n  {} ({} bytes)", name, entry.size);
        }
        return ToolOutput::success(std::move(out));
    }
    if (*action == "extract") {
        const auto* dest_dir = support::string_member(input, "dest_dir");
        if (dest_dir == nullptr)
            return ToolOutput::error("Missing required parameter for extract: dest_dir");
        // The same value goes into the check of the destination and of every member, so all of
        // them are judged under the same `asked`.
        const WriteAccess access{.asked = context.asked};
        auto destination = guard.check_write(*dest_dir, access);
        if (!destination)
            return ToolOutput::error("Refused dest_dir " + *dest_dir + ": " +
                                     destination.error().display());
        // Each member where it lands, through what is already on disk there.
        const MemberCheck check = [&guard, &access](const fs::path& member) -> std::expected<void, std::string> {
            // The guard is asked about each member separately because approval of the destination
            // alone says nothing about what already lies below it.
            auto allowed = guard.check_write(member.native(), access);
            if (!allowed) return std::unexpected(allowed.error().display());
            return {};
        };
        std::vector<fs::path> replaced;
        // Each member is the program's own write, as a file the Write tool writes is.
        const auto before_write = [&context](const fs::path& member) {
            // The hook is optional in the context, so it is tested at each call; the lambda itself
            // is always handed over.
            if (context.before_write) context.before_write->before_write(member);
        };
        // The empty braces stand for ExtractLimits with its default values.
        auto count = extract_archive(*archive, *kind, *destination, {}, check, &replaced, before_write);
        if (!count)
            return ToolOutput::error("Failed to extract " + *archive_path + ": " + count.error());
        std::string text = fmt::format("Extracted {} file(s) to {}", *count, display(*destination));
        // These files are already part of the count above; they are named so that the caller
        // learns which existing content was replaced.
        for (const auto& path : replaced)
            text += "\nReplaced existing file " + display(path);
        return ToolOutput::success(std::move(text));
    }
    // Actions are compared exactly, so "List" ends up here as well.
    return ToolOutput::error(fmt::format("Unknown action: {} (expected list|extract)", *action));
}

// Works on unchecked input: a member that cannot be read shows as "?", so an empty object gives
// "Archive ?: ?".
std::string ArchiveTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* action = support::string_member(input, "action");
    const auto* archive_path = support::string_member(input, "archive_path");
    return fmt::format("Archive {}: {}", action ? *action : std::string("?"),
                       archive_path ? *archive_path : std::string("?"));
}

} // namespace qorva_tools::archive
