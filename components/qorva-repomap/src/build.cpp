#include <qorva_repomap/build.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_repomap/extractor/first_line.hpp>
#include <qorva_repomap/extractor/rust.hpp>
#include <qorva_repomap/extractor/typescript.hpp>
#include <qorva_runtime/process.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_repomap {
namespace {

namespace fs = std::filesystem;

/// The listing of a very large tree still fits; past this the walk is refused rather than cut.
constexpr std::size_t max_listing_bytes = std::size_t{256} << 20;
constexpr unsigned max_reader_threads = 16;

std::string os_error_text(int error) {
    return std::error_code(error, std::generic_category()).message() + " (os error " +
           std::to_string(error) + ")";
}

/// The relative paths ripgrep lists under `root`, in its order.
std::expected<std::vector<std::string>, RepoMapError>
list_files(const fs::path& root, const RepoMapOptions& options,
           const qorva_runtime::CancelToken& cancel) {
    std::vector<std::string> args{"--files", "--hidden", "--null", "--no-config", "--no-messages"};
    if (!options.respect_ignore_files) args.emplace_back("--no-ignore");
    auto builder = qorva_runtime::ProcessBuilder(options.ripgrep)
                       .args(std::move(args))
                       .cwd(root)
                       .stdin_null()
                       .stdout_capture(max_listing_bytes)
                       .stderr_null();
    auto ran = qorva_runtime::run(builder, cancel);
    if (!ran) return std::unexpected(RepoMapError(RepoMapError::Kind::Walker, {}, ran.error().display()));
    if (ran->cancelled() || cancel.is_cancelled())
        return std::unexpected(RepoMapError(RepoMapError::Kind::Cancelled, {}, {}));
    if (ran->reason != qorva_runtime::StopReason::Exited || ran->out.truncated) {
        return std::unexpected(RepoMapError(RepoMapError::Kind::Walker, {},
                                            ran->out.truncated ? "file listing too large"
                                                               : "file lister stopped"));
    }
    // 0: files listed; 1: none; 2: some entries could not be read, the rest are listed.
    const auto code = ran->status.code();
    if (!code || *code > 2) {
        return std::unexpected(
            RepoMapError(RepoMapError::Kind::Walker, {},
                         "rg exited with " + (code ? std::to_string(*code) : std::string("a signal"))));
    }
    std::vector<std::string> paths;
    std::string_view rest = ran->out.bytes;
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        const auto item = rest.substr(0, nul);
        if (!item.empty()) paths.emplace_back(item);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return paths;
}

/// An open file descriptor, closed at scope end.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// The first `size` bytes of the open file (fewer when it shrank meanwhile; a file that grows
/// while it is read is taken as it was when it was looked at), or nothing on a read error.
std::optional<std::string> read_file(int fd, std::uint64_t size) {
    std::string bytes;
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
    if (failed) return std::nullopt;
    return bytes;
}

/// The record of one listed file; nothing when it is to be left out.
std::optional<RepoFile> index_file(const fs::path& root, const std::string& relative,
                                   const RepoMapOptions& options) {
    RepoFile file;
    file.path = fs::path(relative).lexically_normal();
    if (file.path.empty() || file.path.is_absolute()) return std::nullopt;
    // One lookup of the path: opened without following a final link, then looked at. A link,
    // a directory or a special file is left out; a FIFO is never opened for reading.
    const fs::path full = root / file.path;
    FileDescriptor opened{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (opened.fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    file.size = static_cast<std::uint64_t>(info.st_size);
    if (file.size > options.max_file_bytes) return file;
    auto bytes = read_file(opened.fd, file.size);
    if (!bytes) return std::nullopt;
    file.size = bytes->size();
    if (!qorva_base::is_valid_utf8(*bytes)) return file;
    file.language = detect_language(file.path);
    file.lines = count_lines(*bytes);
    if (file.lines > options.max_file_lines) return file;
    switch (file.language) {
    case Language::Rust: {
        auto found = extractor::extract_rust_symbols(*bytes);
        file.symbols = std::move(found.symbols);
        file.imports = std::move(found.imports);
        break;
    }
    case Language::Typescript:
    case Language::Javascript: {
        auto found = extractor::extract_typescript_symbols(*bytes);
        file.symbols = std::move(found.symbols);
        file.imports = std::move(found.imports);
        break;
    }
    case Language::Other:
        file.first = extractor::first_meaningful_line(*bytes);
        break;
    }
    return file;
}

/// `a` before `b` in path order: byte order, with "/" below every other byte.
bool component_order_less(std::string_view a, std::string_view b) {
    const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    }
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
    case Kind::RootNotAccessible: return "repo root not accessible: " + m_path + ": " + m_detail;
    case Kind::Walker: return "walker error: " + m_detail;
    case Kind::Io: return "io error at " + m_path + ": " + m_detail;
    case Kind::Cancelled: return "repo map build cancelled";
    }
    return "walker error: " + m_detail;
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
    // canonical root → listing → files read in parallel (cancel checked between files) → sort.
    std::error_code error;
    RepoIndex index;
    index.root = fs::canonical(root, error);
    if (error) {
        return std::unexpected(RepoMapError(RepoMapError::Kind::RootNotAccessible,
                                            qorva_base::to_utf8_lossy(root.native()),
                                            os_error_text(error.value())));
    }
    auto listed = list_files(index.root, options, cancel);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto& paths = *listed;

    std::vector<std::optional<RepoFile>> slots(paths.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        while (true) {
            if (cancel.is_cancelled()) {
                stopped = true;
                return;
            }
            const auto at = next.fetch_add(1);
            if (at >= paths.size()) return;
            slots[at] = index_file(index.root, paths[at], options);
        }
    };
    const unsigned threads = std::clamp<unsigned>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), paths.size() / 64 + 1), 1,
        max_reader_threads);
    {
        std::vector<std::jthread> readers;
        for (unsigned i = 1; i < threads; ++i) readers.emplace_back(work);
        work();
    }
    if (stopped || cancel.is_cancelled())
        return std::unexpected(RepoMapError(RepoMapError::Kind::Cancelled, {}, {}));

    // Path order, component by component: for the normalised relative paths of the listing that
    // is byte order with the separator below every other byte.
    std::vector<std::size_t> order;
    order.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i]) order.push_back(i);
    const auto key = [&](std::size_t i) -> const std::string& { return slots[i]->path.native(); };
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return component_order_less(key(a), key(b));
    });
    index.files.reserve(order.size());
    for (const auto i : order) index.files.push_back(std::move(*slots[i]));
    index.indexed_at = unix_seconds(clock);
    return index;
}

} // namespace qorva_repomap
