#include <algorithm>

#include <qorva_base/thread.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <qorva_base/utf8.hpp>
#include <qorva_repomap/build.hpp>
#include <qorva_repomap/extractor/first_line.hpp>
#include <qorva_repomap/extractor/rust.hpp>
#include <qorva_repomap/extractor/typescript.hpp>
#include <qorva_runtime/process.hpp>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <qorva_runtime/server_env.hpp>

namespace qorva_repomap {
namespace {

namespace fs = std::filesystem;

/// The listing of a very large tree still fits; past this the walk is refused rather than cut.
constexpr std::size_t max_listing_bytes = std::size_t{256} << 20;
/// ripgrep's walker threads.
constexpr unsigned lister_threads = 4;
/// One more reader for every this many listed files (a small project is read on one thread).
constexpr std::size_t files_per_reader = 64;

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

/// An open file descriptor, closed at scope end.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// What one reader thread keeps from file to file, so that reading and extracting a file
/// allocates only what its record keeps.
struct ReaderScratch {
    std::string bytes;    ///< the file's content
    std::string stripped; ///< the content with its comments blanked
    std::string full;     ///< the root joined with the relative path
};

/// Reads the first `size` bytes of the open file into `bytes` (fewer when it shrank meanwhile; a
/// file that grows while it is read is taken as it was when it was looked at). False on a read
/// error.
bool read_file(int fd, std::uint64_t size, std::string& bytes) {
    std::size_t have = 0;
    bool failed = false;
    bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t room) {
        while (have < room) {
            const auto got = ::read(fd, data + have, room - have);
            if (got < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (got == 0) break;
            have += static_cast<std::size_t>(got);
        }
        return have;
    });
    return !failed;
}

/// Valid UTF-8. Source text is mostly ASCII: its leading ASCII run is passed over eight bytes
/// at a time (ASCII bytes are whole characters, so the rest decides).
bool is_utf8(std::string_view bytes) {
    std::size_t at = 0;
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if ((word & high_bits) != 0) break;
    }
    return qorva_base::is_valid_utf8(bytes.substr(at));
}

/// True when `relative` is already in normal form: not empty, relative, and without empty,
/// "." or ".." components (what ripgrep lists), so that normalising would change nothing.
bool is_plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.back() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = relative.find('/', start);
        const auto part =
            relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

/// The record of one listed file; nothing when it is to be left out.
std::optional<RepoFile> index_file(int root_fd, const fs::path& root, std::string relative,
                                   const RepoMapOptions& options, ReaderScratch& scratch) {
    RepoFile file;
    if (is_plain_relative(relative))
        file.path = fs::path(std::move(relative));
    else
        file.path = fs::path(relative).lexically_normal();
    if (file.path.empty() || file.path.is_absolute()) return std::nullopt;
    // One lookup of the path below the open root: opened without following a final link, then
    // looked at. A link, a directory or a special file is left out; a FIFO is never opened for
    // reading.
    FileDescriptor opened(
        ::openat(root_fd, file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (opened.fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    file.size = static_cast<std::uint64_t>(info.st_size);
    if (file.size > options.max_file_bytes) return file;
    if (!read_file(opened.fd, file.size, scratch.bytes)) return std::nullopt;
    const std::string_view bytes(scratch.bytes);
    file.size = bytes.size();
    if (!is_utf8(bytes)) return file;
    file.language = detect_language(file.path);
    file.lines = count_lines(bytes);
    if (file.lines > options.max_file_lines) return file;
    switch (file.language) {
    case Language::Rust: {
        auto found = extractor::extract_rust_symbols(bytes, scratch.stripped);
        file.symbols = std::move(found.symbols);
        file.imports = std::move(found.imports);
        break;
    }
    case Language::Typescript:
    case Language::Javascript: {
        auto found = extractor::extract_typescript_symbols(bytes, scratch.stripped);
        file.symbols = std::move(found.symbols);
        file.imports = std::move(found.imports);
        break;
    }
    case Language::Other:
        if (options.withhold_first_line) {
            scratch.full.assign(root.native());
            if (scratch.full.empty() || scratch.full.back() != '/') scratch.full += '/';
            scratch.full += file.path.native();
            if (options.withhold_first_line(fs::path(scratch.full))) break;
        }
        file.first = extractor::first_meaningful_line(bytes);
        break;
    }
    return file;
}

/// One listed name and, once a reader has been at it, its record.
struct Entry {
    std::string name;
    std::optional<RepoFile> file;
};

/// The listing as ripgrep writes it (names ended by NUL), handed to the readers while it
/// arrives. The lister's monitor thread feeds it; readers take entries in batches and new
/// readers are started as the listing grows. Entries live in fixed blocks that never move, so
/// a reader fills its entries without the lock.
class Listing {
public:
    using Work = std::function<void()>;

    Listing(unsigned max_threads, Work work)
        : m_max_threads(max_threads), m_work(std::move(work)) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { join(); }

    /// Bytes of the listing, in order, as they arrive.
    void feed(std::string_view bytes) {
        std::lock_guard lock(m_mutex);
        if (m_ended || m_too_large) return;
        m_total += bytes.size();
        if (m_total > max_listing_bytes) {
            m_too_large = true;
            m_ready.notify_all();
            return;
        }
        const auto before = m_count;
        while (!bytes.empty()) {
            const auto nul = bytes.find('\0');
            if (nul == std::string_view::npos) {
                m_pending.append(bytes);
                break;
            }
            m_pending.append(bytes.substr(0, nul));
            add_pending();
            bytes.remove_prefix(nul + 1);
        }
        if (m_count == before) return;
        const auto added = m_count - before;
        const auto wanted = std::min<std::size_t>(m_max_threads, m_count / files_per_reader + 1);
        try {
            while (m_threads.size() < wanted) {
                m_threads.push_back(qorva_base::start_jthread_or_throw([this] {
                    pthread_setname_np(pthread_self(), "qorva-repomap");
                    m_work();
                }));
            }
        } catch (const std::system_error&) {
            // No more threads now: the readers there are (at the least the caller's own, once
            // the listing is complete) take the rest.
        }
        // Wake as many waiting readers as there is work for, not all of them every time.
        if (added >= m_waiting)
            m_ready.notify_all();
        else
            for (std::size_t i = 0; i < added; ++i)
                m_ready.notify_one();
    }

    /// The listing is complete (or abandoned): a last name without its NUL is taken as well.
    void end() {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        m_ended = true;
        if (!m_too_large) add_pending();
        m_ready.notify_all();
    }

    /// Readers stop taking entries.
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_ready.notify_all();
    }

    /// The next entries for one reader; false once the listing is done and taken, too large,
    /// or stopped.
    bool take(std::vector<Entry*>& batch) {
        batch.clear();
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_stopped || m_too_large || m_next < m_count || m_ended; });
        if (m_stopped || m_too_large || m_next >= m_count) return false;
        // Small batches while the listing is short, so that every reader has work.
        const auto left = m_count - m_next;
        const auto count = std::clamp<std::size_t>(left / (2 * m_max_threads), 1, 32);
        for (std::size_t i = 0; i < count; ++i)
            batch.push_back(&at(m_next++));
        return true;
    }

    [[nodiscard]] bool too_large() const {
        std::lock_guard lock(m_mutex);
        return m_too_large;
    }

    /// Waits for every reader started so far; none is started after `end`.
    void join() {
        std::vector<std::jthread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        threads.clear();
    }

    /// The records made, in listing order (after `join`).
    [[nodiscard]] std::vector<RepoFile*> files() {
        std::vector<RepoFile*> out;
        out.reserve(m_count);
        for (std::size_t i = 0; i < m_count; ++i)
            if (auto& file = at(i).file) out.push_back(&*file);
        return out;
    }

private:
    static constexpr std::size_t block_entries = 1024;

    Entry& at(std::size_t i) { return m_blocks[i / block_entries][i % block_entries]; }

    void add_pending() {
        if (m_pending.empty()) return;
        if (m_count % block_entries == 0)
            m_blocks.push_back(std::make_unique<Entry[]>(block_entries));
        at(m_count++).name = std::move(m_pending);
        m_pending.clear();
    }

    const unsigned m_max_threads;
    const Work m_work;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::unique_ptr<Entry[]>> m_blocks;
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    std::size_t m_waiting = 0; ///< readers in `take`
    std::string m_pending;
    std::uint64_t m_total = 0;
    bool m_ended = false;
    bool m_stopped = false;
    bool m_too_large = false;
    std::vector<std::jthread> m_threads;
};

/// `a` before `b` in path order: byte order, with "/" below every other byte.
bool component_order_less(std::string_view a, std::string_view b) {
    const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    const auto n = std::min(a.size(), b.size());
    const auto differ =
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
    if (differ.first != a.begin() + static_cast<std::ptrdiff_t>(n))
        return rank(*differ.first) < rank(*differ.second);
    return a.size() < b.size();
}

std::uint64_t unix_seconds(const qorva_base::Clock& clock) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch())
            .count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace

std::string RepoMapError::display() const {
    switch (m_kind) {
    case Kind::RootNotAccessible:
        return "repo root not accessible: " + m_path + ": " + m_detail;
    case Kind::Walker:
        return "walker error: " + m_detail;
    case Kind::Io:
        return "io error at " + m_path + ": " + m_detail;
    case Kind::Cancelled:
        return "repo map build cancelled";
    }
    return "walker error: " + m_detail;
}

void release_repo_map(RepoIndex&& index) {
    constexpr std::size_t files_per_thread = 4096;
    constexpr std::size_t max_threads = 8;
    auto files = std::move(index.files);
    const std::size_t parts =
        std::clamp<std::size_t>(files.size() / files_per_thread, 1, max_threads);
    if (parts > 1) {
        std::vector<std::jthread> threads;
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                threads.push_back(qorva_base::start_jthread_or_throw([&files, part, parts] {
                    const auto begin = files.size() * part / parts;
                    const auto end = files.size() * (part + 1) / parts;
                    for (auto i = begin; i < end; ++i)
                        files[i] = RepoFile{};
                }));
            } catch (const std::system_error&) {
                break; // the rest goes with the vector, on this thread
            }
        }
        const auto end = files.size() / parts;
        for (std::size_t i = 0; i < end; ++i)
            files[i] = RepoFile{};
    }
}

std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    const auto feeds = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
    return text.back() == '\n' ? feeds : feeds + 1;
}

std::expected<RepoIndex, RepoMapError> build_repo_map(const fs::path& root,
                                                      const RepoMapOptions& options,
                                                      const qorva_runtime::CancelToken& cancel,
                                                      const qorva_base::Clock& clock) {
    // canonical root → listing streamed to the readers (cancel checked between files) → the
    // lister's verdict → sort.
    std::error_code error;
    RepoIndex index;
    index.root = fs::canonical(root, error);
    if (error) {
        return std::unexpected(RepoMapError(RepoMapError::Kind::RootNotAccessible,
                                            qorva_base::to_utf8_lossy(root.native()),
                                            os_error_text(error.value())));
    }
    // Files are opened below this handle: the kernel walks the root's own path once.
    FileDescriptor root_fd(::open(index.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) {
        return std::unexpected(RepoMapError(RepoMapError::Kind::RootNotAccessible,
                                            qorva_base::to_utf8_lossy(root.native()),
                                            os_error_text(errno)));
    }

    std::atomic<bool> cancelled{false};
    const unsigned max_threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                                      std::max(options.max_readers, 1U));
    Listing* listing_ptr = nullptr;
    auto work = [&] {
        ReaderScratch scratch;
        std::vector<Entry*> batch;
        while (listing_ptr->take(batch)) {
            for (auto* entry : batch) {
                if (cancel.is_cancelled()) {
                    cancelled = true;
                    listing_ptr->stop();
                    break;
                }
                entry->file =
                    index_file(root_fd.fd, index.root, std::move(entry->name), options, scratch);
            }
        }
    };
    Listing listing(max_threads, work);
    listing_ptr = &listing;

    // A few walker threads list as fast as many (the walk waits on directories more than it
    // computes) and leave the cores to the readers.
    std::vector<std::string> args{"--files",
                                  "--hidden",
                                  "--null",
                                  "--no-config",
                                  "--no-messages",
                                  "--threads",
                                  std::to_string(lister_threads)};
    if (!options.respect_ignore_files) args.emplace_back("--no-ignore");
    auto builder = qorva_runtime::ProcessBuilder(options.ripgrep)
                       .args(std::move(args))
                       .cwd(index.root)
                       .stdin_null()
                       .stdout_chunks([&](std::string_view bytes) { listing.feed(bytes); },
                                      [&] { listing.end(); })
                       .stderr_null();
    qorva_runtime::pass_helper_environment(builder);
    auto ran = qorva_runtime::run(builder, cancel);
    listing.end();
    const auto fail = [&](RepoMapError::Kind kind, std::string detail) {
        listing.stop();
        listing.join();
        return std::unexpected(RepoMapError(kind, {}, std::move(detail)));
    };
    if (!ran) return fail(RepoMapError::Kind::Walker, ran.error().display());
    if (ran->cancelled() || cancel.is_cancelled()) return fail(RepoMapError::Kind::Cancelled, {});
    if (listing.too_large()) return fail(RepoMapError::Kind::Walker, "file listing too large");
    if (ran->reason != qorva_runtime::StopReason::Exited)
        return fail(RepoMapError::Kind::Walker, "file lister stopped");
    // 0: files listed; 1: none; 2: some entries could not be read, the rest are listed.
    const auto code = ran->status.code();
    if (!code || *code > 2) {
        return fail(RepoMapError::Kind::Walker,
                    "rg exited with " + (code ? std::to_string(*code) : std::string("a signal")));
    }
    // This thread reads too until the listing is taken.
    work();
    listing.join();
    if (cancelled || cancel.is_cancelled())
        return std::unexpected(RepoMapError(RepoMapError::Kind::Cancelled, {}, {}));

    // Path order, component by component: for the normalised relative paths of the listing that
    // is byte order with the separator below every other byte.
    auto order = listing.files();
    std::ranges::sort(order, [](const RepoFile* a, const RepoFile* b) {
        return component_order_less(a->path.native(), b->path.native());
    });
    index.files.reserve(order.size());
    for (auto* file : order)
        index.files.push_back(std::move(*file));
    index.indexed_at = unix_seconds(clock);
    return index;
}

} // namespace qorva_repomap
