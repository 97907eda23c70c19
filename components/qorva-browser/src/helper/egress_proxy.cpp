#include <qorva_browser/helper/egress_proxy.hpp>

#include <qorva_base/thread.hpp>

#include "procfs.hpp"

#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

std::expected<DialPlan, std::string> judge_dial(const BrowserPolicy& policy, const std::vector<HostRule>& rules,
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
        plan.lookup = rule.target;
        return plan;
    }

    if (is_internal_name(plan.host)) return std::unexpected(fmt::format("internal host name blocked: {}", plan.host));
    // A loopback name means this machine whatever a resolver would answer: judged as 127.0.0.1.
    auto literal = qorva_egress::is_loopback_name(plan.host) ? std::optional(IpAddress::v4({127, 0, 0, 1}))
                                                             : IpAddress::parse(plan.host);
    if (literal) {
        if (auto refused = address_refusal(guard, *literal)) {
            return std::unexpected(fmt::format("{} resolves to {}: {}", plan.host, literal->to_string(), *refused));
        }
        plan.addresses.push_back(*literal);
        return plan;
    }
    plan.lookup = plan.host;
    return plan;
}

std::expected<void, std::string> resolve_dial(DialPlan& plan, const qorva_egress::AddressGuard& guard) {
    if (!plan.lookup) return {}; // a literal, judged already, or a host rule's own address
    const std::string name = *std::exchange(plan.lookup, std::nullopt);
    if (name != plan.host) {
        auto mapped = guard.resolve(name);
        if (!mapped) return std::unexpected(fmt::format("{} (mapped to {}): {}", plan.host, name, mapped.error()));
        plan.addresses = std::move(*mapped);
        return {};
    }
    plan.addresses = guard.resolver ? guard.resolver(plan.host) : qorva_egress::resolve_host_addresses(plan.host);
    if (plan.addresses.empty()) return std::unexpected(fmt::format("{} does not resolve", plan.host));
    // Every address must pass: a name that points partly inside is not trusted with the rest.
    for (const IpAddress& address : plan.addresses) {
        if (auto refused = address_refusal(guard, address)) {
            return std::unexpected(fmt::format("{} resolves to {}: {}", plan.host, address.to_string(), *refused));
        }
    }
    return {};
}

std::expected<DialPlan, std::string> plan_dial(const BrowserPolicy& policy, const std::vector<HostRule>& rules,
                                               const qorva_egress::AddressGuard& guard, std::string_view url) {
    auto plan = judge_dial(policy, rules, guard, url);
    if (!plan) return plan;
    if (auto resolved = resolve_dial(*plan, guard); !resolved) return std::unexpected(resolved.error());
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
    std::uint64_t recorded = 0;

    void refuse(std::string target, std::string reason, bool vetted = false) {
        record({std::move(target), std::move(reason), vetted, false});
    }
    void record(ProxyRefusal refusal) {
        std::lock_guard lock(mutex);
        ++recorded;
        refusals.push_back(std::move(refusal));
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

    /// A connection to one of the plan's addresses, in order (blocking once connected); -1 when
    /// none answers.
    int dial(const DialPlan& plan) const;
    void serve(int client);
    /// An encrypted tunnel to `target` (host:port, as CONNECT named it) whose first bytes, a TLS
    /// record, are `first`: opened with the interception authority and judged request by request.
    void serve_opened(int client, const std::string& target, DialPlan plan, const std::string& first);

    /// The client context for the real hosts: default trust, peer verification.
    ssl_ctx_st* upstream_tls = nullptr;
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

/// The value of the field `name` (lower case): nothing when absent, "\n" (no single value) when
/// given twice.
std::optional<std::string> field(const Head& head, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : head.fields) {
        if (lower(key) != name) continue;
        if (found) return std::string("\n"); // given twice: no single value
        found = value;
    }
    return found;
}

/// Whether a field `name` lists `token` among its comma-separated values, in any case.
bool has_token(const Head& head, std::string_view name, std::string_view token) {
    for (const auto& [key, value] : head.fields) {
        if (lower(key) != name) continue;
        for (const auto& item : qorva_base::split(value, ",")) {
            if (lower(qorva_base::trim(item)) == token) return true;
        }
    }
    return false;
}

/// The head fields to pass on: without the hop-by-hop ones, ending with "Connection: CONNECTION".
std::string forwarded_fields(const Head& head, std::string_view connection = "close") {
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
    out += fmt::format("Connection: {}\r\n\r\n", connection);
    return out;
}

} // namespace

int EgressProxy::State::dial(const DialPlan& plan) const {
    for (const IpAddress& address : plan.addresses) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (address.family() == IpAddress::Family::V4) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(plan.port);
            std::memcpy(&in->sin_addr, address.octets().data(), 4);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(plan.port);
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
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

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
    // Judged by name first: the host is looked up only once `vet` (the egress guard, perhaps
    // the user) let the request through.
    auto plan = judge_dial(settings.policy, settings.host_rules, settings.guard, url);
    if (!plan) {
        refuse(tunnel ? target : url, plan.error());
        return answer(client, 403, "Forbidden", "refused by the browser's origin policy: " + plan.error() + "\n");
    }

    // What the tunnel carries decides what is vetted, so its first bytes are read before
    // anything is dialled.
    bool established = false;
    std::string first;
    if (settings.vet || (tunnel && settings.interception)) {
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
            if (first[0] == '\x16' && settings.interception) return serve_opened(client, target, *plan, first);
            if (first[0] == '\x16') {
                vetted = {"CONNECT", "https://" + target + "/", true};
                shown = target;
            } else {
                auto inner = parse_head(first, first.find("\r\n\r\n"));
                const auto inner_words = inner ? qorva_base::split_whitespace(inner->line) : decltype(words){};
                if (inner_words.size() != 3 || !std::string_view(inner_words[1]).starts_with('/')) return;
                const bool upgrade = has_token(*inner, "upgrade", "websocket");
                vetted = {std::string(inner_words[0]), "http://" + target + std::string(inner_words[1]), false};
                shown = (upgrade ? "ws://" : "http://") + target + std::string(inner_words[1]);
                plain_tunnel = true;
            }
        }
        if (auto refused = settings.vet ? settings.vet(vetted) : std::nullopt) {
            refuse(shown, *refused, true);
            if (tunnel && !plain_tunnel) return;
            return answer(client, 403, "Forbidden", "refused by the egress guard: " + *refused + "\n");
        }
    }

    if (auto resolved = resolve_dial(*plan, settings.guard); !resolved) {
        refuse(tunnel ? target : url, resolved.error());
        if (established) return;
        return answer(client, 403, "Forbidden", "refused by the browser's origin policy: " + resolved.error() + "\n");
    }
    // Dial the vetted addresses, and only those.
    const int upstream = dial(*plan);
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

namespace {

constexpr std::array<unsigned char, 9> http11_alpn = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
/// The longest chunk-size line of a chunked body that is read.
constexpr std::size_t max_chunk_line = 4096;

/// One end of an opened tunnel: TLS over a connected socket, with the engine fed through memory
/// buffers so that every wait goes through the proxy's poll (and sees it stop).
class TlsEnd {
public:
    TlsEnd(const std::function<bool(int, short, std::chrono::milliseconds)>& wait, int fd, SSL_CTX* context)
        : m_wait(wait), m_fd(fd), m_ssl(SSL_new(context)) {
        if (m_ssl == nullptr) return;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            SSL_free(m_ssl);
            m_ssl = nullptr;
            return;
        }
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(m_ssl, in, out);
        m_in = in;
        m_out = out;
    }
    ~TlsEnd() { SSL_free(m_ssl); }
    TlsEnd(const TlsEnd&) = delete;
    TlsEnd& operator=(const TlsEnd&) = delete;

    [[nodiscard]] SSL* ssl() const { return m_ssl; }
    [[nodiscard]] int fd() const { return m_fd; }
    /// Plain bytes received and not taken yet.
    std::string plain;

    /// Ciphertext that came before the engine was made (the start of a ClientHello).
    void feed(std::string_view bytes) { (void)BIO_write(m_in, bytes.data(), static_cast<int>(bytes.size())); }

    /// Completes the handshake within `limit`; the reason otherwise.
    std::optional<std::string> handshake(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int done = SSL_do_handshake(m_ssl);
            const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, done);
            // What the engine wrote (its flight, or the alert that says why it stopped) goes out.
            if (!flush()) return std::string("the connection closed during the TLS handshake");
            if (done == 1) return std::nullopt;
            if (error != SSL_ERROR_WANT_READ) return openssl_error("the TLS handshake failed");
            if (!pull(left(deadline))) return std::string("the connection closed or stalled during the TLS handshake");
        }
    }

    /// Decrypts what has arrived onto `plain`, waiting up to `limit` for more when nothing has;
    /// false when the peer has ended, fails, stalls or the proxy stops.
    bool read_more(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto got = decrypt();
            if (got == Got::Data) return true;
            if (got == Got::Closed) return false;
            if (!pull(left(deadline))) return false;
        }
    }

    /// Whether decrypted bytes wait in the engine, so that a poll of the socket would miss them.
    /// (Not SSL_has_pending: it also counts part of a record still arriving, and waiting for the
    /// rest by looping would spin.)
    [[nodiscard]] bool buffered() const { return SSL_pending(m_ssl) > 0; }

    enum class Got { Data, More, Closed };
    /// Decrypts what the engine holds, without waiting.
    Got decrypt() {
        if (m_closed) return Got::Closed;
        std::size_t before = plain.size();
        char buffer[16384];
        for (;;) {
            const int n = SSL_read(m_ssl, buffer, sizeof buffer);
            if (n > 0) {
                plain.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const int error = SSL_get_error(m_ssl, n);
            (void)flush();
            if (error != SSL_ERROR_WANT_READ) m_closed = true;
            break;
        }
        if (plain.size() > before) return Got::Data;
        return m_closed ? Got::Closed : Got::More;
    }

    /// Reads what the socket has (it must be readable) into the engine; false when it ended.
    bool pull_ready() {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            return BIO_write(m_in, buffer, static_cast<int>(n)) == static_cast<int>(n);
        }
    }

    /// Encrypts and sends `data`; false when the connection is gone.
    bool write(std::string_view data) {
        while (!data.empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 16384));
            if (SSL_write(m_ssl, data.data(), chunk) != chunk) return false;
            data.remove_prefix(static_cast<std::size_t>(chunk));
            if (!flush()) return false;
        }
        return true;
    }

    /// Says the end of the stream (close_notify) and sends it.
    void close() {
        (void)SSL_shutdown(m_ssl);
        (void)flush();
        ::shutdown(m_fd, SHUT_WR);
    }

private:
    static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    }

    bool pull(std::chrono::milliseconds limit) {
        if (limit <= std::chrono::milliseconds(0) || !m_wait(m_fd, POLLIN, limit)) return false;
        return pull_ready();
    }

    bool flush() {
        char buffer[16384];
        while (BIO_ctrl_pending(m_out) > 0) {
            const int n = BIO_read(m_out, buffer, sizeof buffer);
            if (n <= 0) break;
            if (!send_all(m_fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
        }
        return true;
    }

    const std::function<bool(int, short, std::chrono::milliseconds)>& m_wait;
    int m_fd;
    SSL* m_ssl;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    bool m_closed = false;
};

/// Reads onto `end.plain` until it holds a whole head; false when the peer ends first, sends a
/// longer one than a head may be, or takes longer than a head may take.
bool read_head(TlsEnd& end, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (end.plain.find("\r\n\r\n") == std::string::npos) {
        if (end.plain.size() > max_head) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0) || !end.read_more(left)) return false;
    }
    return end.plain.find("\r\n\r\n") <= max_head;
}

/// Takes the head at the front of `end.plain`; nothing when it does not read.
std::optional<Head> take_head(TlsEnd& end) {
    const auto stop = end.plain.find("\r\n\r\n");
    auto head = parse_head(end.plain, stop);
    if (!head) return std::nullopt;
    end.plain = std::move(head->rest);
    head->rest.clear();
    return head;
}

/// A Content-Length value: digits only, no sign, no list.
std::optional<std::uint64_t> content_length(const std::string& text) {
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

/// Moves `count` bytes of `from`'s stream to `to` as they come; false when either end fails.
bool relay_count(TlsEnd& from, TlsEnd& to, std::uint64_t count, std::chrono::milliseconds idle) {
    while (count > 0) {
        if (from.plain.empty() && !from.read_more(idle)) return false;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, from.plain.size()));
        if (!to.write(std::string_view(from.plain).substr(0, take))) return false;
        from.plain.erase(0, take);
        count -= take;
    }
    return true;
}

/// Reads one CRLF-ended line of `from` (at most `cap` bytes) and takes it, CRLF included.
std::optional<std::string> take_line(TlsEnd& from, std::size_t cap, std::chrono::milliseconds idle) {
    for (;;) {
        if (const auto eol = from.plain.find("\r\n"); eol != std::string::npos) {
            if (eol > cap) return std::nullopt;
            std::string line = from.plain.substr(0, eol + 2);
            from.plain.erase(0, eol + 2);
            return line;
        }
        if (from.plain.size() > cap || !from.read_more(idle)) return std::nullopt;
    }
}

/// Moves a chunked body of `from` to `to` as it is, to its last chunk and trailer; false when it
/// does not read or an end fails.
bool relay_chunked(TlsEnd& from, TlsEnd& to, std::chrono::milliseconds idle) {
    for (;;) {
        auto line = take_line(from, max_chunk_line, idle);
        if (!line) return false;
        const std::string_view size_text = std::string_view(*line).substr(0, line->find_first_of(";\r"));
        std::uint64_t size = 0;
        const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || parsed.ec != std::errc() || parsed.ptr != size_text.data() + size_text.size()) return false;
        if (!to.write(*line)) return false;
        if (size == 0) break;
        if (!relay_count(from, to, size, idle)) return false;
        auto end = take_line(from, 0, idle);
        if (!end || !to.write(*end)) return false;
    }
    // The trailer: fields up to an empty line.
    for (;;) {
        auto line = take_line(from, max_head, idle);
        if (!line || !to.write(*line)) return false;
        if (*line == "\r\n") return true;
    }
}

/// Moves bytes both ways, as they are, until either side ends.
void relay_raw(TlsEnd& a, TlsEnd& b, int stop_fd, std::chrono::milliseconds idle) {
    std::array<pollfd, 3> fds{pollfd{a.fd(), POLLIN, 0}, pollfd{b.fd(), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    for (;;) {
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            if (from->decrypt() == TlsEnd::Got::Closed && from->plain.empty()) return;
            if (!from->plain.empty()) {
                if (!to->write(from->plain)) return;
                from->plain.clear();
            }
        }
        if (a.buffered() || b.buffered()) continue;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(idle.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[2].revents != 0) return;
        if (fds[0].revents != 0 && !a.pull_ready()) return;
        if (fds[1].revents != 0 && !b.pull_ready()) return;
    }
}

/// "host[:port]" as the browser writes it in a URL: lower case, without ":443".
std::string url_authority(const std::string& target) {
    std::string authority = lower(target);
    if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
    return authority;
}

} // namespace

void EgressProxy::State::serve_opened(int client, const std::string& target, DialPlan plan,
                                      const std::string& first) {
    const std::function<bool(int, short, std::chrono::milliseconds)> wait = [this](int fd, short events,
                                                                                  std::chrono::milliseconds limit) {
        return wait_for(fd, events, limit);
    };
    auto context = settings.interception->server_context(plan.host);
    if (!context) return refuse(target, context.error());
    TlsEnd browser(wait, client, *context);
    if (browser.ssl() == nullptr) return;
    SSL_set_accept_state(browser.ssl());
    browser.feed(first);
    // A ClientHello the proxy cannot answer (no common version, only protocols it cannot read)
    // ends the tunnel: nothing inside could be judged.
    if (browser.handshake(head_wait)) return;

    const std::string authority = url_authority(target);
    const auto refuse_request = [&](int status, std::string_view reason, const std::string& body) {
        const std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                             "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             status, reason, body.size(), body);
        (void)browser.write(text);
        browser.close();
    };

    // One request at a time: its head is judged, then it goes on a connection of its own to the
    // host, and its answer comes back before the next request of the connection is read.
    for (;;) {
        if (!read_head(browser, browser.plain.empty() ? idle_wait : head_wait)) return;
        auto head = take_head(browser);
        if (!head) return refuse_request(400, "Bad Request", "proxy: bad request head\n");
        const auto words = qorva_base::split_whitespace(head->line);
        if (words.size() != 3 || !std::string_view(words[1]).starts_with('/') ||
            (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) {
            return refuse_request(400, "Bad Request", "proxy: not an HTTP/1.1 request in origin form\n");
        }
        const std::string method(words[0]);
        const std::string path(words[1]);
        // The host the request names must be the one the tunnel was opened to and judged for.
        const auto host = field(*head, "host");
        if (!host || url_authority(*host) != authority) {
            return refuse_request(400, "Bad Request", fmt::format("proxy: the request's Host is not {}\n", authority));
        }
        const bool upgrade = has_token(*head, "upgrade", "websocket");
        const auto length_text = field(*head, "content-length");
        const bool chunked = has_token(*head, "transfer-encoding", "chunked");
        const auto length = length_text ? content_length(*length_text) : std::optional<std::uint64_t>(0);
        if (!length || (chunked && length_text) || (field(*head, "transfer-encoding") && !chunked)) {
            return refuse_request(400, "Bad Request", "proxy: the request's body length does not read\n");
        }

        const std::string url = "https://" + authority + path;
        const std::string shown = (upgrade ? "wss://" : "https://") + authority + path;
        if (auto refused = settings.vet ? settings.vet({method, url, false}) : std::nullopt) {
            refuse(shown, *refused, true);
            return refuse_request(403, "Forbidden", "refused by the egress guard: " + *refused + "\n");
        }

        // The name is looked up only now, for a request the guard let through.
        if (auto resolved = resolve_dial(plan, settings.guard); !resolved) {
            refuse(shown, resolved.error());
            return refuse_request(403, "Forbidden", "refused by the browser's origin policy: " + resolved.error() + "\n");
        }
        const int upstream_fd = dial(plan);
        if (upstream_fd < 0) {
            return refuse_request(502, "Bad Gateway", fmt::format("proxy: cannot connect to {}:{}\n", plan.host, plan.port));
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } close_upstream{upstream_fd};
        TlsEnd host_end(wait, upstream_fd, upstream_tls);
        if (host_end.ssl() == nullptr) return refuse_request(502, "Bad Gateway", "proxy: cannot start TLS\n");
        SSL_set_connect_state(host_end.ssl());
        const bool literal = IpAddress::parse(plan.host).has_value();
        const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(host_end.ssl()), plan.host.c_str()) == 1
                                   : SSL_set_tlsext_host_name(host_end.ssl(), plan.host.c_str()) == 1 &&
                                         SSL_set1_host(host_end.ssl(), plan.host.c_str()) == 1;
        if (!named) return refuse_request(502, "Bad Gateway", "proxy: cannot name the host for TLS\n");
        if (auto failed = host_end.handshake(connect_wait)) {
            const long verified = SSL_get_verify_result(host_end.ssl());
            const std::string why = verified != X509_V_OK
                                        ? fmt::format("the certificate of {} is not trusted: {}", lower(target),
                                                      X509_verify_cert_error_string(verified))
                                        : fmt::format("TLS with {} failed: {}", lower(target), *failed);
            record({shown, why, /*vetted=*/false, /*unverified=*/true});
            return refuse_request(502, "Bad Gateway", "proxy: " + why + "\n");
        }

        if (upgrade) {
            // The handshake goes as the browser wrote it; after it both ends speak for themselves.
            std::string request = head->line + "\r\n";
            for (const auto& [name, value] : head->fields) {
                if (!lower(name).starts_with("proxy-")) request += name + ": " + value + "\r\n";
            }
            if (!host_end.write(request + "\r\n")) return;
            return relay_raw(browser, host_end, stop_fd, idle_wait);
        }
        // The body is passed on before the answer is read, so a browser that waits for
        // "100 Continue" is told to go on here, and the host is not asked to say it again.
        const bool expects_continue = has_token(*head, "expect", "100-continue");
        if (expects_continue) {
            std::erase_if(head->fields, [](const auto& entry) { return lower(entry.first) == "expect"; });
        }
        if (!host_end.write(head->line + "\r\n" + forwarded_fields(*head))) return;
        if (expects_continue && !browser.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
        if (chunked ? !relay_chunked(browser, host_end, idle_wait) : !relay_count(browser, host_end, *length, idle_wait)) {
            return;
        }

        // The answer: interim ones (100 Continue) as they come, then the final head and its body.
        std::optional<Head> answer_head;
        int status = 0;
        for (;;) {
            if (!read_head(host_end, idle_wait)) return;
            answer_head = take_head(host_end);
            const auto answer_words = answer_head ? qorva_base::split_whitespace(answer_head->line) : decltype(words){};
            if (answer_words.size() < 2) return;
            const auto parsed = std::from_chars(answer_words[1].data(), answer_words[1].data() + answer_words[1].size(), status);
            if (parsed.ec != std::errc() || status < 100 || status > 999) return;
            if (status >= 200 || status == 101) break;
            if (!browser.write(answer_head->line + "\r\n" + forwarded_fields(*answer_head, "keep-alive"))) return;
        }
        if (status == 101) return; // a switch the request did not ask for
        const bool bodiless = method == "HEAD" || status == 204 || status == 304;
        const auto answer_length_text = field(*answer_head, "content-length");
        const auto answer_length = answer_length_text ? content_length(*answer_length_text) : std::nullopt;
        const bool answer_chunked = has_token(*answer_head, "transfer-encoding", "chunked");
        // The browser may keep the connection when the answer's end can be told without its
        // closing; otherwise the answer runs to the host's close and so does the connection.
        const bool keep = words[2] == "HTTP/1.1" && !has_token(*head, "connection", "close") &&
                          (bodiless || (answer_length && !answer_chunked) || answer_chunked);
        if (!browser.write(answer_head->line + "\r\n" + forwarded_fields(*answer_head, keep ? "keep-alive" : "close"))) return;
        if (bodiless) {
        } else if (answer_chunked) {
            if (!relay_chunked(host_end, browser, idle_wait)) return;
        } else if (answer_length) {
            if (!relay_count(host_end, browser, *answer_length, idle_wait)) return;
        } else {
            for (;;) {
                if (!host_end.plain.empty() && !browser.write(host_end.plain)) return;
                host_end.plain.clear();
                if (!host_end.read_more(idle_wait)) break;
            }
        }
        if (!keep) return browser.close();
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
    if (state->settings.interception) {
        // The system's trust (SSL_CERT_FILE and SSL_CERT_DIR when set), read once per proxy.
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1 ||
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_alpn_protos(context, http11_alpn.data(), static_cast<unsigned>(http11_alpn.size())) != 0) {
            SSL_CTX_free(context);
            ::close(state->stop_fd);
            return std::unexpected("proxy cannot set up TLS to the hosts: " + openssl_error("OpenSSL failed"));
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        state->upstream_tls = context;
    }
    state->listener.emplace(std::move(*listener));
    State* raw = state.get();
    state->acceptor = qorva_base::start_thread_or_throw([raw] {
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
    SSL_CTX_free(m_state->upstream_tls);
}

std::uint16_t EgressProxy::port() const {
    return m_state->listener->port();
}

std::string EgressProxy::address() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

std::optional<std::string> EgressProxy::refusal_for(std::string_view url) const {
    const auto& settings = m_state->settings;
    // By name only: nothing is looked up before the request itself has passed the guard.
    auto plan = judge_dial(settings.policy, settings.host_rules, settings.guard, url);
    if (plan) return std::nullopt;
    return plan.error();
}

std::vector<ProxyRefusal> EgressProxy::refusals() const {
    std::lock_guard lock(m_state->mutex);
    return {m_state->refusals.begin(), m_state->refusals.end()};
}

std::uint64_t EgressProxy::refusal_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->recorded;
}

std::optional<std::string> EgressProxy::unverified_since(std::uint64_t since, std::string_view url) const {
    std::lock_guard lock(m_state->mutex);
    const auto fresh = static_cast<std::size_t>(std::min<std::uint64_t>(m_state->recorded - since, m_state->refusals.size()));
    for (auto it = m_state->refusals.end() - static_cast<std::ptrdiff_t>(fresh); it != m_state->refusals.end(); ++it) {
        if (it->unverified && it->target == url) return it->reason;
    }
    return std::nullopt;
}

namespace {

/// The host a refusal's target or a page's URL names ("https://Host:8443/x", "host:443"), in
/// lower case, without user or port.
std::string host_named(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
        target.remove_prefix(scheme + 3);
        target = target.substr(0, target.find_first_of("/?#"));
    }
    if (const auto at = target.rfind('@'); at != std::string_view::npos)
        target.remove_prefix(at + 1);
    if (target.starts_with('[')) return lower(target.substr(0, target.find(']') + 1));
    return lower(target.substr(0, target.find(':')));
}

} // namespace

std::optional<std::string> EgressProxy::refused_since(std::uint64_t since,
                                                      std::string_view url) const {
    const std::string host = host_named(url);
    if (host.empty()) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    const auto fresh = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_state->recorded - since, m_state->refusals.size()));
    for (auto it = m_state->refusals.end() - static_cast<std::ptrdiff_t>(fresh);
         it != m_state->refusals.end(); ++it) {
        if (!it->vetted && !it->unverified && host_named(it->target) == host) return it->reason;
    }
    return std::nullopt;
}

} // namespace qorva_browser
