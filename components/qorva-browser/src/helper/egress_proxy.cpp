#include <qorva_browser/helper/egress_proxy.hpp>

#include "procfs.hpp"

#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_browser {

namespace {

using namespace std::chrono_literals;
using qorva_egress::IpAddress;

constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t max_refusals = 500;
constexpr auto head_wait = 30s;
constexpr auto connect_wait = 10s;
/// A tunnel or transfer with no traffic either way for this long is ended.
constexpr auto idle_wait = 10min;

std::string lower(std::string_view text) {
    return qorva_base::to_ascii_lowercase(text);
}

/// "*" matches any run of characters; everything else itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

/// "host", "host:port", "[v6]" or "[v6]:port" into the host (no brackets) and the port.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> split_host_port(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (text.find(':') != colon) return std::nullopt; // a bare IPv6 address needs brackets
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    std::optional<std::uint16_t> number;
    if (!port.empty() || text.ends_with(':')) {
        std::uint16_t value = 0;
        const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
        if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || value == 0) return std::nullopt;
        number = value;
    }
    return std::pair{std::string(host), number};
}

std::string bracketed(const IpAddress& address) {
    return address.family() == IpAddress::Family::V6 ? "[" + address.to_string() + "]" : address.to_string();
}

/// Why the origin policy's address classes or the egress guard refuse `address`, if they do.
std::optional<std::string> address_refusal(const qorva_egress::AddressGuard& guard, const IpAddress& address) {
    static const BrowserPolicy classes_only(PolicyAction::Allow, {}, {});
    const auto decision = check_url_policy(classes_only, "http://" + bracketed(address) + "/");
    if (decision.kind == OriginDecision::Kind::Deny) return decision.text;
    if (!guard.permits(address)) return fmt::format("private or reserved address blocked: {}", address.to_string());
    return std::nullopt;
}

bool is_internal_name(std::string_view host) {
    return std::ranges::find(qorva_egress::INTERNAL_HOST_NAMES, host) != qorva_egress::INTERNAL_HOST_NAMES.end();
}

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    return 80;
}

} // namespace

std::expected<std::vector<HostRule>, std::string> parse_host_rules(std::string_view text) {
    std::vector<HostRule> rules;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = qorva_base::trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        const auto words = qorva_base::split_whitespace(item);
        const std::string keyword = words.empty() ? "" : lower(words[0]);
        if (keyword == "map" && words.size() == 3) {
            HostRule rule{HostRule::Kind::Map, lower(words[1]), {}, std::nullopt};
            if (words[2] == "~NOTFOUND") {
                rule.target = "~NOTFOUND";
            } else {
                auto target = split_host_port(words[2]);
                if (!target) return std::unexpected(fmt::format("host rule `{}`: bad replacement", item));
                rule.target = lower(target->first);
                rule.port = target->second;
            }
            rules.push_back(std::move(rule));
        } else if (keyword == "exclude" && words.size() == 2) {
            rules.push_back({HostRule::Kind::Exclude, lower(words[1]), {}, std::nullopt});
        } else {
            return std::unexpected(fmt::format("host rule `{}` is neither MAP PATTERN TARGET nor EXCLUDE PATTERN", item));
        }
        if (end == text.size()) break;
    }
    return rules;
}

std::expected<DialPlan, std::string> plan_dial(const BrowserPolicy& policy, const std::vector<HostRule>& rules,
                                               const qorva_egress::AddressGuard& guard, std::string_view url) {
    // The policy reads http and https only; a WebSocket URL is decided as its handshake's URL.
    std::string checked(url);
    if (lower(url.substr(0, 5)) == "ws://") checked = "http://" + checked.substr(5);
    if (lower(url.substr(0, 6)) == "wss://") checked = "https://" + checked.substr(6);
    const auto decision = check_url_policy(policy, checked);
    if (decision.kind == OriginDecision::Kind::Ask) return std::unexpected(std::string("origin requires approval (Ask policy)"));
    if (decision.kind == OriginDecision::Kind::Deny) return std::unexpected(decision.text);
    auto parsed = qorva_egress::Url::parse(checked);
    if (!parsed) return std::unexpected(parsed.error().display());

    DialPlan plan;
    auto host = split_host_port(parsed->host());
    if (!host) return std::unexpected(fmt::format("invalid host {}", parsed->host()));
    plan.host = lower(host->first);
    while (plan.host.ends_with('.')) plan.host.pop_back();
    plan.port = parsed->port().value_or(default_port(parsed->scheme()));

    for (const HostRule& rule : rules) {
        if (!glob_matches(rule.pattern, plan.host)) continue;
        if (rule.kind == HostRule::Kind::Exclude) break;
        if (rule.target == "~NOTFOUND") return std::unexpected(fmt::format("{} does not resolve (host rule)", plan.host));
        if (rule.port) plan.port = *rule.port;
        // The rule names the address itself: what the name stands for was decided by whoever set
        // the rules, and the name has passed the origin policy above.
        if (auto literal = IpAddress::parse(rule.target)) {
            plan.addresses.push_back(*literal);
            return plan;
        }
        auto mapped = guard.resolve(rule.target);
        if (!mapped) return std::unexpected(fmt::format("{} (mapped to {}): {}", plan.host, rule.target, mapped.error()));
        plan.addresses = std::move(*mapped);
        return plan;
    }

    if (is_internal_name(plan.host)) return std::unexpected(fmt::format("internal host name blocked: {}", plan.host));
    if (auto literal = IpAddress::parse(plan.host)) {
        plan.addresses.push_back(*literal);
    } else {
        plan.addresses = guard.resolver ? guard.resolver(plan.host) : qorva_egress::resolve_host_addresses(plan.host);
    }
    if (plan.addresses.empty()) return std::unexpected(fmt::format("{} does not resolve", plan.host));
    // Every address must pass: a name that points partly inside is not trusted with the rest.
    for (const IpAddress& address : plan.addresses) {
        if (auto refused = address_refusal(guard, address)) {
            return std::unexpected(fmt::format("{} resolves to {}: {}", plan.host, address.to_string(), *refused));
        }
    }
    return plan;
}

namespace {

/// "0100007F:1F90" as /proc/net/tcp writes 127.0.0.1:8080.
std::string proc_net_endpoint(const sockaddr_in& address) {
    return fmt::format("{:08X}:{:04X}", address.sin_addr.s_addr, ntohs(address.sin_port));
}

/// The inode of the socket whose local end is `local` and remote end `remote`.
std::optional<std::string> socket_inode(const std::string& local, const std::string& remote) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_field, remote_field, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local_field == local && remote_field == remote) return inode;
    }
    return std::nullopt;
}

/// The processes below this one.
std::vector<pid_t> descendants() {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, parent] : detail::process_parents()) children[parent].push_back(pid);
    std::vector<pid_t> out;
    std::vector<pid_t> queue = {::getpid()};
    while (!queue.empty()) {
        const pid_t next = queue.back();
        queue.pop_back();
        for (pid_t child : children[next]) {
            out.push_back(child);
            queue.push_back(child);
        }
    }
    return out;
}

} // namespace

bool peer_is_descendant(int fd) {
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return false;
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const auto inode = socket_inode(proc_net_endpoint(peer), proc_net_endpoint(local));
    if (!inode || *inode == "0") return false;
    const std::string wanted = "socket:[" + *inode + "]";
    for (pid_t pid : descendants()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
        }
    }
    return false;
}

struct EgressProxy::State {
    EgressProxySettings settings;
    int stop_fd = -1;
    std::optional<qorva_server::Listener> listener;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::deque<ProxyRefusal> refusals;

    void refuse(std::string target, std::string reason, bool vetted = false) {
        std::lock_guard lock(mutex);
        refusals.push_back({std::move(target), std::move(reason), vetted});
        if (refusals.size() > max_refusals) refusals.pop_front();
    }

    /// Waits until `fd` has `events` or the proxy stops; false on stop or time-out.
    bool wait_for(int fd, short events, std::chrono::milliseconds limit) const {
        std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            if (fds[1].revents != 0) return false;
            return true;
        }
    }

    void serve(int client);
};

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void answer(int fd, int status, std::string_view reason, std::string_view body) {
    (void)send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   status, reason, body.size(), body));
}

struct Head {
    std::string line;
    std::vector<std::pair<std::string, std::string>> fields;
    /// Bytes that came after the head.
    std::string rest;
};

std::optional<Head> parse_head(const std::string& data, std::size_t end) {
    Head head;
    std::size_t pos = 0;
    bool first = true;
    while (pos < end) {
        auto eol = data.find("\r\n", pos);
        if (eol == std::string::npos || eol > end) eol = end;
        const std::string_view line(data.data() + pos, eol - pos);
        pos = eol + 2;
        if (first) {
            head.line = std::string(line);
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(qorva_base::trim(line.substr(colon + 1))));
    }
    head.rest = data.substr(end + 4);
    return head;
}

/// The head fields to pass on: without the hop-by-hop ones, ending with "Connection: close".
std::string forwarded_fields(const Head& head) {
    std::set<std::string> dropped = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                                     "proxy-authenticate", "te", "trailer", "upgrade"};
    for (const auto& [name, value] : head.fields) {
        if (lower(name) != "connection") continue;
        for (const auto& token : qorva_base::split(value, ",")) dropped.insert(lower(qorva_base::trim(token)));
    }
    std::string out;
    for (const auto& [name, value] : head.fields) {
        const std::string key = lower(name);
        if (dropped.contains(key)) continue;
        out += name + ": " + value + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

} // namespace

void EgressProxy::State::serve(int client) {
    const auto admitted = settings.admit ? settings.admit(client) : peer_is_descendant(client);
    if (!admitted) return answer(client, 403, "Forbidden", "proxy: not a client of this browser\n");

    // Reads from `fd` onto `data` until `complete(data)`; false when the peer ends, sends more
    // than a head may hold or takes longer than a head may take.
    const auto read_until = [this](int fd, std::string& data, const auto& complete) {
        const auto deadline = std::chrono::steady_clock::now() + head_wait;
        for (;;) {
            if (complete(data)) return true;
            if (data.size() > max_head) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !wait_for(fd, POLLIN, left)) return false;
            char chunk[8192];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.append(chunk, static_cast<std::size_t>(n));
        }
    };
    const auto head_complete = [](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; };

    // The request head.
    std::string request;
    if (!read_until(client, request, head_complete)) return;
    auto head = parse_head(request, request.find("\r\n\r\n"));
    if (!head) return;
    const auto words = qorva_base::split_whitespace(head->line);
    if (words.size() != 3) return answer(client, 400, "Bad Request", "proxy: bad request line\n");
    const std::string method(words[0]);
    const std::string target(words[1]);
    const bool tunnel = method == "CONNECT";

    std::string url;
    if (tunnel) {
        auto authority = split_host_port(target);
        if (!authority || !authority->second) return answer(client, 400, "Bad Request", "proxy: bad CONNECT target\n");
        url = fmt::format("{}://{}/", *authority->second == 80 ? "http" : "https", target);
    } else {
        if (lower(target.substr(0, 7)) != "http://") return answer(client, 400, "Bad Request", "proxy: absolute http URL required\n");
        url = target;
    }
    auto plan = plan_dial(settings.policy, settings.host_rules, settings.guard, url);
    if (!plan) {
        refuse(tunnel ? target : url, plan.error());
        return answer(client, 403, "Forbidden", "refused by the browser's origin policy: " + plan.error() + "\n");
    }

    // What the tunnel carries decides what is vetted, so its first bytes are read before
    // anything is dialled.
    bool established = false;
    std::string first;
    if (settings.vet) {
        ProxyTarget vetted{method, url, false};
        std::string shown = url;
        bool plain_tunnel = false;
        if (tunnel) {
            if (!send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
            established = true;
            first = head->rest;
            // A TLS record (encrypted) or a whole plain head.
            const auto readable = [&](const std::string& data) {
                return (!data.empty() && data[0] == '\x16') || head_complete(data);
            };
            if (!read_until(client, first, readable)) return;
            if (first[0] == '\x16') {
                vetted = {"CONNECT", "https://" + target + "/", true};
                shown = target;
            } else {
                auto inner = parse_head(first, first.find("\r\n\r\n"));
                const auto inner_words = inner ? qorva_base::split_whitespace(inner->line) : decltype(words){};
                if (inner_words.size() != 3 || !std::string_view(inner_words[1]).starts_with('/')) return;
                bool upgrade = false;
                for (const auto& [name, value] : inner->fields) {
                    upgrade = upgrade || (lower(name) == "upgrade" && lower(value) == "websocket");
                }
                vetted = {std::string(inner_words[0]), "http://" + target + std::string(inner_words[1]), false};
                shown = (upgrade ? "ws://" : "http://") + target + std::string(inner_words[1]);
                plain_tunnel = true;
            }
        }
        if (auto refused = settings.vet(vetted)) {
            refuse(shown, *refused, true);
            if (tunnel && !plain_tunnel) return;
            return answer(client, 403, "Forbidden", "refused by the egress guard: " + *refused + "\n");
        }
    }

    // Dial the vetted addresses, and only those.
    int upstream = -1;
    for (const IpAddress& address : plan->addresses) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.family() == IpAddress::Family::V4) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(plan->port);
            std::memcpy(&in->sin_addr, address.octets().data(), 4);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(plan->port);
            std::memcpy(&in6->sin6_addr, address.octets().data(), 16);
            length = sizeof(sockaddr_in6);
        }
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
        if (rc != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, connect_wait)) {
            int error = 0;
            socklen_t size = sizeof error;
            rc = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
        } else if (rc != 0) {
            rc = -1;
        }
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            upstream = fd;
            break;
        }
        ::close(fd);
    }
    if (upstream < 0) {
        return answer(client, 502, "Bad Gateway", fmt::format("proxy: cannot connect to {}:{}\n", plan->host, plan->port));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_upstream{upstream};

    if (tunnel) {
        if (!established && !send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
        if (established) head->rest = std::move(first);
    } else {
        // Origin form of the target: what follows "http://authority".
        const auto path_start = target.find('/', 7);
        std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
        const std::string request = fmt::format("{} {} {}\r\n", method, path, words[2]) + forwarded_fields(*head);
        if (!send_all(upstream, request)) return;
    }
    if (!head->rest.empty() && !send_all(upstream, head->rest)) return;

    // Relay both ways. A plain HTTP answer gets "Connection: close" so that the browser never
    // sends its next request, perhaps for another host, down this connection.
    bool answer_head_pending = !tunnel;
    std::string answer_head;
    bool client_open = true;
    std::array<pollfd, 3> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        fds[0].fd = client_open ? client : -1;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(idle_wait).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[2].revents != 0) return;
        if (client_open && fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                client_open = false;
                ::shutdown(upstream, SHUT_WR);
            } else if (!send_all(upstream, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (answer_head_pending && !answer_head.empty()) (void)send_all(client, answer_head);
                ::shutdown(client, SHUT_WR);
                return;
            }
            std::string_view data(buffer, static_cast<std::size_t>(n));
            if (answer_head_pending) {
                answer_head.append(data);
                const auto end = answer_head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (answer_head.size() > max_head) return;
                    continue;
                }
                auto parsed = parse_head(answer_head, end);
                if (!parsed) return;
                answer_head_pending = false;
                if (!send_all(client, parsed->line + "\r\n" + forwarded_fields(*parsed) + parsed->rest)) return;
                continue;
            }
            if (!send_all(client, data)) return;
        }
    }
}

EgressProxy::EgressProxy(std::shared_ptr<State> state) : m_state(std::move(state)) {}

std::expected<std::unique_ptr<EgressProxy>, std::string> EgressProxy::start(EgressProxySettings settings) {
    auto state = std::make_shared<State>();
    state->settings = std::move(settings);
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    auto listener = qorva_server::Listener::bind("127.0.0.1:0");
    if (!listener) {
        ::close(state->stop_fd);
        return std::unexpected("proxy cannot listen on 127.0.0.1: " + listener.error().display());
    }
    state->listener.emplace(std::move(*listener));
    State* raw = state.get();
    state->acceptor = std::thread([raw] {
        qorva_server::ServeLimits limits;
        limits.max_connections = 256;
        (void)raw->listener->serve([raw](qorva_server::Connection& conn) { raw->serve(conn.native_handle()); },
                                   [](qorva_server::Connection& conn) {
                                       answer(conn.native_handle(), 503, "Service Unavailable", "proxy: too many connections\n");
                                   },
                                   limits);
    });
    return std::unique_ptr<EgressProxy>(new EgressProxy(std::move(state)));
}

EgressProxy::~EgressProxy() {
    const std::uint64_t one = 1;
    (void)::write(m_state->stop_fd, &one, sizeof one);
    m_state->listener->stop();
    if (m_state->acceptor.joinable()) m_state->acceptor.join();
    m_state->listener.reset(); // waits for the connection threads, which see the stop at once
    ::close(m_state->stop_fd);
}

std::uint16_t EgressProxy::port() const {
    return m_state->listener->port();
}

std::string EgressProxy::address() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

std::optional<std::string> EgressProxy::refusal_for(std::string_view url) const {
    const auto& settings = m_state->settings;
    auto plan = plan_dial(settings.policy, settings.host_rules, settings.guard, url);
    if (plan) return std::nullopt;
    return plan.error();
}

std::vector<ProxyRefusal> EgressProxy::refusals() const {
    std::lock_guard lock(m_state->mutex);
    return {m_state->refusals.begin(), m_state->refusals.end()};
}

} // namespace qorva_browser
