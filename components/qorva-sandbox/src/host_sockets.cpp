#include <qorva_sandbox/host_sockets.hpp>

#include <qorva_base/fs.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

namespace qorva_sandbox {

namespace {

constexpr std::string_view socket_table = "/proc/net/unix";
/// Fields before the path: "Num: RefCount Protocol Flags Type St Inode".
constexpr int fields_before_path = 7;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// The text after the inode of an entry line ("" when it has no path), or nothing when `line`
/// is not an entry (the heading, or the rest of a path that held a line feed).
std::optional<std::string_view> path_field(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_hex))
        return std::nullopt;
    std::size_t at = 0;
    for (int field = 0; field < fields_before_path; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at == line.size()) return std::nullopt;
        while (at < line.size() && line[at] != ' ') ++at;
    }
    // One blank, then the path as bound (blanks in it included).
    if (at == line.size()) return std::string_view{};
    return line.substr(at + 1);
}

} // namespace

std::vector<std::filesystem::path> unix_socket_paths(std::string_view table) {
    std::vector<std::string> paths;
    bool continues = false; // the last entry's path may go on on the next line
    while (!table.empty()) {
        const auto end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        if (auto path = path_field(line)) {
            continues = !path->empty() && path->front() == '/';
            if (continues) paths.emplace_back(*path);
        } else if (continues) {
            paths.back() += '\n';
            paths.back() += line;
        }
    }
    std::vector<std::filesystem::path> out;
    std::set<std::string> seen;
    for (auto& path : paths) {
        // A server's accepted connections repeat its path.
        if (seen.insert(path).second) out.emplace_back(std::move(path));
    }
    return out;
}

std::expected<std::vector<ProtectedPath>, std::string> host_socket_masks() {
    auto table = qorva_base::read_file_capped(std::filesystem::path(socket_table), max_socket_table_bytes);
    if (!table)
        return std::unexpected(fmt::format("cannot list the host's Unix sockets ({}): {}", socket_table,
                                           table.error().display()));
    std::vector<ProtectedPath> masks;
    for (auto& path : unix_socket_paths(*table)) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        masks.push_back({.path = std::move(path), .view = ProtectedPath::View::Masked});
    }
    return masks;
}

} // namespace qorva_sandbox
