#include <qorva_browser/supervisor/listener_owner.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/owned_path.hpp>
#include <qorva_egress/url.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

namespace qorva_browser {

namespace {

/// The kernel's socket tables: a few hundred bytes a socket; a busy server may have many.
constexpr std::size_t kTableCap = 64u << 20;
constexpr std::string_view kListenState = "0A";

bool parse_hex(std::string_view text, std::uint32_t& value) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

/// An address as the table prints it: each 32-bit word of the address as it lies in memory,
/// printed as a number of the machine's byte order.
bool reaches_loopback(std::string_view hex) {
    if (hex.size() == 8) {
        std::uint32_t word = 0;
        if (!parse_hex(hex, word)) return false;
        in_addr address{};
        std::memcpy(&address.s_addr, &word, sizeof word);
        const std::uint32_t host = ntohl(address.s_addr);
        return host == INADDR_ANY || (host >> 24) == 127;
    }
    if (hex.size() != 32) return false;
    in6_addr address{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint32_t word = 0;
        if (!parse_hex(hex.substr(i * 8, 8), word)) return false;
        std::memcpy(address.s6_addr + i * 4, &word, sizeof word);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

void read_table(const std::filesystem::path& table, std::uint16_t port, std::vector<uid_t>& owners) {
    auto text = qorva_base::read_file_capped(table, kTableCap);
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != kListenState) continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        std::uint32_t local_port = 0;
        if (!parse_hex(std::string_view(local).substr(colon + 1), local_port) || local_port != port) continue;
        if (!reaches_loopback(std::string_view(local).substr(0, colon))) continue;
        std::uint32_t owner = 0;
        const auto parsed = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (parsed.ec != std::errc() || parsed.ptr != uid.data() + uid.size()) continue;
        owners.push_back(static_cast<uid_t>(owner));
    }
}

} // namespace

std::vector<uid_t> loopback_listener_owners(std::uint16_t port, const std::filesystem::path& proc_net) {
    std::vector<uid_t> owners;
    read_table(proc_net / "tcp", port, owners);
    read_table(proc_net / "tcp6", port, owners);
    return owners;
}

std::expected<Listener, std::string> check_own_listener(std::uint16_t port, uid_t user,
                                                        const std::filesystem::path& proc_net) {
    const auto owners = loopback_listener_owners(port, proc_net);
    for (const uid_t owner : owners) {
        if (owner != user)
            return std::unexpected(fmt::format(
                "127.0.0.1:{} is held by a program of another user, {}: the browser helper cannot run there, and "
                "nothing is sent to it",
                port, qorva_base::describe_user(owner)));
    }
    return owners.empty() ? Listener::None : Listener::Own;
}

std::expected<Listener, std::string> check_url_listener(std::string_view url) {
    auto parsed = qorva_egress::Url::parse(std::string(url));
    if (!parsed) return Listener::Own;
    std::string host = parsed->host();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host != "localhost" && host != "[::1]" && !host.starts_with("127.")) return Listener::Own;
    return check_own_listener(parsed->port_or_default());
}

} // namespace qorva_browser
