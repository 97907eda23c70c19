/*
 * Finds which users own the listening TCP sockets that a connection to an address of this machine
 * would reach, and refuses a peer held by someone else. listeners_on collects address and owner
 * pairs for one port, either from the kernel's socket diagnostics or from the text tables. The two
 * owner functions filter those pairs by address, and check_peer_listener turns the remaining
 * owners into a verdict. No result is kept between calls, so an answer describes only the moment
 * it was asked.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <qorva_base/fs.hpp>
#include <qorva_base/owned_path.hpp>
#include <qorva_egress/listener_owner.hpp>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_egress {

namespace {

/// The kernel's socket tables: a few hundred bytes a socket; a busy server may have many.
constexpr std::size_t kTableCap = 64u << 20;
// The table prints the state in hexadecimal: 0A is the same state 10 as kTcpListen below.
constexpr std::string_view kListenState = "0A";
constexpr unsigned kTcpListen = 10; // the kernel's TCP_LISTEN state
// listeners_on asks the kernel directly only when it is given exactly this path; another directory
// is read as text tables.
const std::filesystem::path kProcNet = "/proc/net";

struct TableListener {
    IpAddress address;
    uid_t owner = 0;
};

// Accepts the whole text or nothing: an empty text, a stray character or a value above 32 bits
// fails.
bool parse_hex(std::string_view text, std::uint32_t& value) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

/// An address as the table prints it: each 32-bit word of the address as it lies in memory,
/// printed as a number of the machine's byte order.
std::optional<IpAddress> parse_table_address(std::string_view hex) {
    // Eight digits are one 32-bit word, an IPv4 address; 32 digits are four words, an IPv6
    // address.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> octets{};
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        std::uint32_t word = 0;
        if (!parse_hex(hex.substr(i * 8, 8), word)) return std::nullopt;
        std::memcpy(octets.data() + i * 4, &word, sizeof word);
    }
    if (hex.size() == 8) return IpAddress::v4({octets[0], octets[1], octets[2], octets[3]});
    return IpAddress::v6(octets);
}

// Appends to `out` without clearing it, so the IPv4 and IPv6 tables can fill one list. A row that
// does not parse is skipped without ending the walk.
void read_table(const std::filesystem::path& table, std::uint16_t port,
                std::vector<TableListener>& out) {
    auto text = qorva_base::read_file_capped(table, kTableCap);
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // Columns are found by position: the queue pair and the timer pair each contain a colon
        // but no space, so each is one field and the uid is the eighth.
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (state != kListenState) continue;
        // For "0100007F:1F90" the address is the part before the colon and the port is 0x1F90,
        // 8080. Unlike the address, the port is printed as an ordinary number and needs no byte
        // swap.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        std::uint32_t local_port = 0;
        if (!parse_hex(std::string_view(local).substr(colon + 1), local_port) || local_port != port)
            continue;
        const auto address = parse_table_address(std::string_view(local).substr(0, colon));
        if (!address) continue;
        std::uint32_t owner = 0;
        // The uid column is decimal, hence from_chars with its default base instead of parse_hex.
        const auto parsed = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (parsed.ec != std::errc() || parsed.ptr != uid.data() + uid.size()) continue;
        out.push_back({*address, static_cast<uid_t>(owner)});
    }
}

/// The listening TCP sockets on `port`, asked of the kernel's socket diagnostics: it walks the
/// listeners alone, where the text tables list every connection of the machine (a host with a
/// few thousand closing connections took 11 ms to print them). Nothing when it cannot be asked.
std::optional<std::vector<TableListener>> diagnosed_listeners(std::uint16_t port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    // Closes the socket on every return below, also when a dump fails halfway.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::vector<TableListener> found;
    // Each family needs its own dump. If either fails the whole answer is nullopt, so a list with
    // only one family is not mistaken for a complete one.
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // The field is a bit mask with one bit per state: 1 << 10 selects the listening sockets
        // alone.
        message.request.idiag_states = 1u << kTcpListen;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return std::nullopt;
        alignas(nlmsghdr) char buffer[32768];
        // A dump may take several datagrams, each with several messages, and ends with NLMSG_DONE.
        // It must be read to that end before the next family's request goes out on the same
        // socket, or the replies would mix.
        for (bool done = false; !done;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            int left = static_cast<int>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                // The request names no port, so the dump brings the listeners of all ports and
                // they are sorted out here. The port arrives in network byte order.
                if (ntohs(socket->id.idiag_sport) != port) continue;
                // The source field has room for 16 bytes in both families; an IPv4 address fills
                // only the first four.
                std::array<std::uint8_t, 16> octets{};
                std::memcpy(octets.data(), socket->id.idiag_src, 16);
                const IpAddress address =
                    socket->idiag_family == AF_INET
                        ? IpAddress::v4({octets[0], octets[1], octets[2], octets[3]})
                        : IpAddress::v6(octets);
                found.push_back({address, static_cast<uid_t>(socket->idiag_uid)});
            }
        }
    }
    return found;
}

std::vector<TableListener> listeners_on(std::uint16_t port, const std::filesystem::path& proc_net) {
    // Socket diagnostics know nothing of `proc_net`, so they may answer only for the real
    // directory. An empty list from them is a valid answer and does not lead to the tables; only
    // nullopt does.
    if (proc_net == kProcNet) {
        if (auto asked = diagnosed_listeners(port)) return std::move(*asked);
    }
    std::vector<TableListener> found;
    read_table(proc_net / "tcp", port, found);
    read_table(proc_net / "tcp6", port, found);
    return found;
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
bool is_v4_mapped(const IpAddress& address) {
    const auto& o = address.octets();
    return address.family() == IpAddress::Family::V6 &&
           std::all_of(o.begin(), o.begin() + 10, [](auto b) { return b == 0; }) && o[10] == 0xff &&
           o[11] == 0xff;
}

/// An IPv4 address written as ::ffff:a.b.c.d is that IPv4 address.
IpAddress unmapped(const IpAddress& address) {
    if (!is_v4_mapped(address)) return address;
    const auto& o = address.octets();
    return IpAddress::v4({o[12], o[13], o[14], o[15]});
}

IpAddress mapped(const IpAddress& v4) {
    std::array<std::uint8_t, 16> octets{};
    octets[10] = octets[11] = 0xff;
    std::copy_n(v4.octets().begin(), 4, octets.begin() + 12);
    return IpAddress::v6(octets);
}

bool is_unspecified(const IpAddress& address) {
    const auto& o = address.octets();
    const std::size_t size = address.family() == IpAddress::Family::V4 ? 4 : 16;
    return std::all_of(o.begin(), o.begin() + size, [](auto b) { return b == 0; });
}

bool is_loopback(const IpAddress& address) {
    if (address.family() == IpAddress::Family::V4) return address.octets()[0] == 127;
    static const IpAddress one = *IpAddress::parse("::1");
    return address == one;
}

/// A loopback address, the wildcard (a connection to it reaches this machine), or an address of
/// one of this machine's interfaces.
bool is_this_machine(const IpAddress& address) {
    if (is_loopback(address) || is_unspecified(address)) return true;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            std::array<std::uint8_t, 4> octets{};
            // The socket address is already in network byte order, the order in which the octets
            // are given to IpAddress, so the bytes are copied unchanged.
            std::memcpy(octets.data(), &in->sin_addr, 4);
            found = IpAddress::v4(octets) == address;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::array<std::uint8_t, 16> octets{};
            std::memcpy(octets.data(), &in6->sin6_addr, 16);
            found = IpAddress::v6(octets) == address;
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

bool reaches_loopback(const IpAddress& address) {
    const IpAddress plain = unmapped(address);
    return is_unspecified(plain) || is_loopback(plain);
}

} // namespace

// Gives one entry per matching listener, so a user with several sockets on the port appears
// several times.
std::vector<uid_t> loopback_listener_owners(std::uint16_t port,
                                            const std::filesystem::path& proc_net) {
    std::vector<uid_t> owners;
    for (const auto& listener : listeners_on(port, proc_net))
        if (reaches_loopback(listener.address)) owners.push_back(listener.owner);
    return owners;
}

// The address is unmapped before all comparisons. One that does not belong to this machine gives
// an empty list, since local socket tables say nothing about another host's listeners.
std::vector<uid_t> listener_owners_at(const IpAddress& connected, std::uint16_t port,
                                      const std::filesystem::path& proc_net) {
    const IpAddress address = unmapped(connected);
    if (!is_this_machine(address)) return {};
    const bool v4 = address.family() == IpAddress::Family::V4;
    std::vector<uid_t> owners;
    for (const auto& listener : listeners_on(port, proc_net)) {
        const IpAddress& bound = listener.address;
        const bool same_family = bound.family() == address.family();
        // A dual-stack listener on :: takes IPv4 connections too.
        const bool reached = bound == address || (v4 && bound == mapped(address)) ||
                             (is_unspecified(bound) && (same_family || v4));
        if (reached) owners.push_back(listener.owner);
    }
    return owners;
}

// One foreign owner among several listeners is enough to refuse, because any of them might take
// the connection. Root's listeners are accepted for every user, and a peer on another machine
// passes because it has no owners here.
std::expected<void, std::string> check_peer_listener(const IpAddress& address, std::uint16_t port,
                                                     uid_t user,
                                                     const std::filesystem::path& proc_net) {
    for (const uid_t owner : listener_owners_at(address, port, proc_net)) {
        if (owner == user || owner == 0) continue;
        // Brackets keep an IPv6 address apart from the port, as in [::1]:8080.
        const std::string shown = address.family() == IpAddress::Family::V6
                                      ? fmt::format("[{}]:{}", address.to_string(), port)
                                      : fmt::format("{}:{}", address.to_string(), port);
        return std::unexpected(fmt::format("{} is held by user {}, not by you: nothing was sent",
                                           shown, qorva_base::describe_user(owner)));
    }
    return {};
}

} // namespace qorva_egress
