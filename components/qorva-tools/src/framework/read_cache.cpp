/*
 * Remembers the text of file reads in a least-recently-used cache and tells whether a remembered
 * read still matches the disk. A list holds the entries, latest use first, and an index leads from
 * the normalized path to the list node; both must change together, along with the byte total. An
 * entry is built from a file stamp, plus a digest of the bytes when the file changed too recently
 * for its time stamp to settle the matter. The later check compares the stamp first and the digest
 * after it. Writers of files store the new text through the same path as readers.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <qorva_base/saturating.hpp>
#include <qorva_config/sections/session.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_tools {
namespace {
using qorva_base::saturating_sub;

// Stands in for a configured entry limit of 0, which therefore means neither an empty nor an
// unlimited cache.
constexpr std::size_t default_capacity = 100;

// Right-aligns the number in six columns: 42 becomes four spaces, "42", a tab and the line. A
// number of more than six digits widens the column instead of being cut. The largest 64-bit value
// has 20 digits, so the 24-byte buffer always suffices and the conversion needs no error check.
void append_numbered_line(std::string& out, std::uint64_t number, std::string_view line) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    const auto width = static_cast<std::size_t>(end - digits.data());
    if (width < 6) {
        out.append(6 - width, ' ');
    }
    out.append(digits.data(), width);
    out += '\t';
    out += line;
}

} // namespace

// ---- key paths ----

std::filesystem::path cache_key_path(const std::filesystem::path& path) {
    // Works on the text alone: symbolic links are not resolved and a relative path is not made
    // absolute. "/a/./b//../c" gives "/a/c", "/../x" gives "/x", "../../x" stays as it is, and "."
    // gives an empty key.
    const std::string& text = path.native();
    const bool rooted = !text.empty() && text.front() == '/';
    std::vector<std::string_view> parts; // ".." kept where nothing can be removed
    // The parts are views into the caller's path, so no text is copied until the key is put
    // together.
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('/');
        const auto part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Empty parts come from a leading, doubled or trailing slash.
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // Only a real name can be taken back by ".."; a kept ".." must stay, or "../.." would
            // shrink to nothing.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (rooted && parts.empty()) {
                // Right after the root: dropped.
            } else {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return std::filesystem::path(std::move(out));
}

// ---- FileCacheEntries ----

FileCacheEntries::FileCacheEntries(std::uint64_t max_entries, std::uint64_t max_size_bytes)
    : m_capacity(max_entries == 0 ? default_capacity
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(
                                        max_entries, std::numeric_limits<std::size_t>::max()))),
      m_byte_budget(max_size_bytes) {}

// The index entry goes first because its key is read from the list node, which the last step
// destroys.
void FileCacheEntries::remove(Order::iterator position) {
    m_total_bytes = saturating_sub(m_total_bytes, position->second.content.size());
    m_index.erase(position->first);
    m_order.erase(position);
}

// Stores the entry as the most recently used one and evicts from the back of the list to make
// room. With a budget of 100, a total of 90 and 20 new bytes, entries go until the total is at
// most 80. Only the content is weighed, not the key or the other fields.
void FileCacheEntries::put(const std::filesystem::path& path, CachedRead entry) {
    auto key = cache_key_path(path).native();
    const std::uint64_t weight = entry.content.size();
    // The old entry of this key goes before any eviction, so its bytes do not push out others and
    // the key is never listed twice.
    if (auto found = m_index.find(key); found != m_index.end()) {
        remove(found->second);
    }
    // The test for an empty list ends the loop when the new content alone exceeds the budget; it
    // then becomes the sole entry.
    while (m_byte_budget < m_total_bytes + weight && !m_order.empty()) {
        remove(std::prev(m_order.end()));
    }
    // One removal is enough here, since each call adds a single entry and the list was within its
    // capacity before.
    if (m_order.size() >= m_capacity && !m_order.empty()) {
        remove(std::prev(m_order.end()));
    }
    // The list takes a copy of the key and the index then takes the original, so these two lines
    // cannot be swapped as they stand.
    m_order.emplace_front(key, std::move(entry));
    m_index.emplace(std::move(key), m_order.begin());
    m_total_bytes += weight;
}

// Counts as a use: the node moves to the front. Splicing keeps list iterators valid, so the index
// needs no update. The returned pointer is good only until the entry is replaced, evicted or
// cleared.
const CachedRead* FileCacheEntries::get(const std::filesystem::path& path) {
    auto found = m_index.find(cache_key_path(path).native());
    if (found == m_index.end()) {
        return nullptr;
    }
    m_order.splice(m_order.begin(), m_order, found->second);
    return &m_order.front().second;
}

// Leaves the order alone, so looking at an entry this way does not protect it from eviction.
const CachedRead* FileCacheEntries::peek(const std::filesystem::path& path) const {
    auto found = m_index.find(cache_key_path(path).native());
    return found == m_index.end() ? nullptr : &found->second->second;
}

void FileCacheEntries::clear() {
    m_order.clear();
    m_index.clear();
    m_total_bytes = 0;
}

// Clears only the flag; content, stamps and order stay, so the entries can still be found.
void FileCacheEntries::forget_served() {
    for (auto& [key, entry] : m_order) {
        entry.in_conversation = false;
    }
}

// The keys run from the most to the least recently used.
std::vector<std::string> FileCacheEntries::keys() const {
    std::vector<std::string> keys;
    keys.reserve(m_order.size());
    for (const auto& [key, entry] : m_order) {
        keys.push_back(key);
    }
    return keys;
}

// ---- FileCache ----

FileCache::FileCache(std::uint64_t max_entries, std::uint64_t max_size_bytes)
    : m_entries(FileCacheEntries(max_entries, max_size_bytes)) {}

// A disabled cache is a null pointer, which the recording and forgetting helpers below accept as
// nothing to do.
std::shared_ptr<FileCache> FileCache::from_config(const qorva_config::FileCacheConfig& config) {
    if (!config.enabled) {
        return nullptr;
    }
    return std::make_shared<FileCache>(config.max_entries, config.max_size_bytes);
}

// ---- helpers ----

std::optional<std::uint64_t> file_mtime_ms(const std::filesystem::path& path) {
    // A time before 1970 is refused because the unsigned conversion would turn it into a huge
    // value. 12 s and 345678901 ns give 12345.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000;
}

namespace {

/// git's rule: a file changed less than this after it was looked at may change again without its
/// time stamp moving (FAT keeps 2 s, exFAT 1 s).
constexpr std::chrono::nanoseconds racy_window = std::chrono::seconds(2);
/// A racy file larger than this is not hashed: its entry counts as changed at its next use.
constexpr std::size_t max_digest_bytes = std::size_t{256} << 20;

// An unkeyed libsodium generic hash fed piece by piece, so a file need not be in memory as a
// whole. An object serves for one digest: nothing may be added after finish().
class Digest {
public:
    Digest() { crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES); }
    void add(std::string_view bytes) {
        crypto_generichash_update(&m_state, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
    }
    std::string finish() {
        std::string out(crypto_generichash_BYTES, '\0');
        crypto_generichash_final(&m_state, reinterpret_cast<unsigned char*>(out.data()),
                                 out.size());
        return out;
    }

private:
    crypto_generichash_state m_state{};
};

std::string digest_of(std::string_view bytes) {
    Digest digest;
    digest.add(bytes);
    return digest.finish();
}

/// The digest of the file's bytes now; empty when it cannot be read whole within the cap.
std::string digest_of_file(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang; O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return {};
    }
    Digest digest;
    std::string buffer(1 << 16, '\0');
    std::size_t total = 0;
    bool whole = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The size test comes before the end-of-file test, so a file whose last chunk passes the
        // cap is refused too. A file of exactly the cap is still hashed.
        if (n < 0 || total > max_digest_bytes) {
            whole = false;
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
        digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return whole ? digest.finish() : std::string();
}

// A time stamp in the future gives a negative age and so counts as racy as well. A change 1.5 s
// ago is racy, one exactly 2 s ago is not.
bool is_racy(const FileStamp& stamp) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto mtime =
        std::chrono::seconds(stamp.mtime_sec) + std::chrono::nanoseconds(stamp.mtime_nsec);
    return now - mtime < racy_window;
}

} // namespace

// Size and mtime alone would miss some changes: a file replaced by renaming usually has another
// inode, and setting mtime back still moves ctime.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    return FileStamp{.size = static_cast<std::uint64_t>(info.st_size),
                     .device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .mtime_sec = info.st_mtim.tv_sec,
                     .mtime_nsec = info.st_mtim.tv_nsec,
                     .ctime_sec = info.st_ctim.tv_sec,
                     .ctime_nsec = info.st_ctim.tv_nsec};
}

// The caller supplies the stamp. When the written bytes are passed, the digest comes from them and
// not from the disk, so a different text put there by someone else shows up as a change.
CachedRead make_cached_read(const std::filesystem::path& path, const FileStamp& stamp,
                            std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                            std::string content, std::optional<std::string_view> written) {
    CachedRead entry{.offset = offset,
                     .limit = limit,
                     .content = std::move(content),
                     .mtime_ms = static_cast<std::uint64_t>(stamp.mtime_sec) * 1000 +
                                 static_cast<std::uint64_t>(stamp.mtime_nsec) / 1000000,
                     .in_conversation = true,
                     .stamp = stamp,
                     .racy_digest = std::nullopt};
    // The digest field has three states: absent for a file that was not racy, empty when hashing
    // failed, and otherwise the hash to compare with.
    if (is_racy(stamp)) {
        entry.racy_digest = written ? digest_of(*written) : digest_of_file(path);
    }
    return entry;
}

// Copies everything but the text, which is enough for file_state_since, as that reads only the
// stamp and the digest.
CachedRead stamp_of(const CachedRead& entry) {
    return CachedRead{.offset = entry.offset,
                      .limit = entry.limit,
                      .content = {},
                      .mtime_ms = entry.mtime_ms,
                      .in_conversation = entry.in_conversation,
                      .stamp = entry.stamp,
                      .racy_digest = entry.racy_digest};
}

// The cheap stamp comparison comes first; the file is read again only when the stamps agree and
// the entry was racy when made. An entry without a stamp counts as changed.
FileState file_state_since(const CachedRead& entry, const std::filesystem::path& path) {
    const auto now = file_stamp(path);
    if (!now) {
        return FileState::Unknown;
    }
    if (!entry.stamp || *entry.stamp != *now) {
        return FileState::Changed;
    }
    // A racy entry whose bytes could not be hashed cannot be told from a changed one.
    if (entry.racy_digest &&
        (entry.racy_digest->empty() || digest_of_file(path) != *entry.racy_digest)) {
        return FileState::Changed;
    }
    return FileState::Unchanged;
}

std::string format_numbered_lines(std::string_view text, std::optional<std::uint64_t> offset,
                                  std::optional<std::uint64_t> limit) {
    const std::uint64_t start = offset.value_or(0);
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    if (limit) {
        // Compares with the room left rather than adding first, so a huge limit cannot overflow;
        // the end then stays at the maximum.
        end = *limit > end - start ? end : start + *limit;
    }
    std::string out;
    if (start >= end) {
        return out;
    }
    // First find the window's bytes and its line count, so that the text is built in one
    // allocation (a whole large file would otherwise be copied at every doubling).
    std::uint64_t index = 0;
    std::size_t position = 0;
    // When the text ends early, the index stays below the start and the count below becomes 0:
    // skipping 10 lines of a 4-line text stops at 4.
    while (index < start && position < text.size()) {
        const auto newline = text.find('\n', position);
        position = newline == std::string_view::npos ? text.size() : newline + 1;
        ++index;
    }
    const std::size_t window_begin = position;
    while (index < end && position < text.size()) {
        const auto newline = text.find('\n', position);
        position = newline == std::string_view::npos ? text.size() : newline + 1;
        ++index;
    }
    const std::uint64_t first = start;
    const std::uint64_t count = saturating_sub(index, first);
    if (count == 0) {
        return out;
    }
    // The last line has the widest number. The 2 extra bytes per line cover the tab and the
    // newline, so the reserve is never too small.
    const std::size_t number_width = std::max<std::size_t>(6, std::to_string(first + count).size());
    out.reserve(position - window_begin + count * (number_width + 2));

    position = window_begin;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto newline = text.find('\n', position);
        std::string_view line;
        if (newline == std::string_view::npos) {
            line = text.substr(position);
            position = text.size();
        } else {
            line = text.substr(position, newline - position);
            // Only a carriage return right before a newline is dropped; one at the end of an
            // unterminated last line stays.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            position = newline + 1;
        }
        if (i > 0) {
            out += '\n';
        }
        append_numbered_line(out, first + i + 1, line);
    }
    return out;
}

// Stores the new text as a read of the whole file, with neither offset nor limit. If the file
// cannot be stamped, the cache stays as it was.
void record_written_file(const std::shared_ptr<FileCache>& cache, const std::filesystem::path& path,
                         std::string_view content) {
    if (!cache) {
        return;
    }
    // The metadata query and the formatting happen under the lock, so that the entry's time and
    // text belong to the same write even when another writer of the path follows at once.
    (void)cache->with_entries([&](FileCacheEntries& entries) {
        const auto stamp = file_stamp(path);
        if (!stamp) {
            return;
        }
        entries.put(path, make_cached_read(
                              path, *stamp, std::nullopt, std::nullopt,
                              format_numbered_lines(content, std::nullopt, std::nullopt), content));
    });
}

void forget_served_reads(const std::shared_ptr<FileCache>& cache) {
    if (!cache) {
        return;
    }
    (void)cache->with_entries([](FileCacheEntries& entries) { entries.forget_served(); });
}

} // namespace qorva_tools
