/*
 * Tells whether a loopback port is free, held by the given user or held by another user, the last
 * being returned as an error; the URL form hands loopback hosts on to the port form.
 */
#include <qorva_browser/supervisor/listener_owner.hpp>

#include <qorva_base/owned_path.hpp>
#include <qorva_egress/listener_owner.hpp>
#include <qorva_egress/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace qorva_browser {

std::expected<Listener, std::string> check_own_listener(std::uint16_t port, uid_t user,
                                                        const std::filesystem::path& proc_net) {
    const auto owners = qorva_egress::loopback_listener_owners(port, proc_net);
    for (const uid_t owner : owners) {
        // A single owner with another uid is enough to refuse the port.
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
    // Own also stands for having no objection: a URL that does not parse, or whose host is not
    // loopback, passes without a lookup.
    if (!parsed) return Listener::Own;
    std::string host = parsed->host();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host != "localhost" && host != "[::1]" && !host.starts_with("127.")) return Listener::Own;
    return check_own_listener(parsed->port_or_default());
}

} // namespace qorva_browser
