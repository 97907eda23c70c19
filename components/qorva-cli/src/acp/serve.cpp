// `acp serve`: the key from the keychain (made and stored on the first run), the configuration,
// the turn engine, the routes, and the listener.

#include <qorva_cli/acp/command.hpp>

#include "output.hpp"

#include <qorva_cli/acp_engine/engine.hpp>

#include <qorva_acp/transport/rest.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_server/guard.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <qorva_cli/stop_signals.hpp>

#include <qorva_base/log.hpp>

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <filesystem>
#include <system_error>

namespace qorva_cli::acp {

namespace {

constexpr std::string_view kKeyService = "acp";
constexpr std::string_view kKeyAccount = "acp-server-key";

constexpr std::string_view kServeLogTarget = "qorva_cli::acp";

} // namespace

std::expected<std::string, qorva_base::Error>
server_api_key(const std::shared_ptr<qorva_config::SecretBackend>& backend, std::chrono::milliseconds patience) {
    auto stored = qorva_config::keyring_get_secret(kKeyService, kKeyAccount, backend);
    if (stored && !stored->empty()) return std::move(*stored);
    std::string key = generate_api_key();
    // A keyring daemon started just before the server makes its default collection while the
    // server's first store arrives ("Object does not exist at path …/collection/login"): that
    // store is tried again for a short while instead of ending the server.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::chrono::milliseconds pause(50);
    while (true) {
        auto saved = qorva_config::keyring_set_secret(kKeyService, kKeyAccount, key, backend);
        if (saved) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string inner = "authentication error: keychain store failed: " + saved.error().display();
            return std::unexpected(qorva_base::Error(
                "keychain store failed: " + inner +
                "; start the keyring daemon before the server (an unlocked keyring on the session bus, "
                "as the README's headless block does) or unlock the login keyring, then start the server again"));
        }
        std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()) +
                                                        std::chrono::milliseconds(1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
        // Another server may have stored its key meanwhile: that one is the key.
        auto again = qorva_config::keyring_get_secret(kKeyService, kKeyAccount, backend);
        if (again && !again->empty()) return std::move(*again);
    }
    write_err(fmt::format("quorvel-core acp: generated API key (first run) \u2014 pass as X-API-Key header:\n  {}\n", key));
    return key;
}

namespace {

std::expected<void, qorva_base::Error> serve(const AcpServe& args, qorva_runtime::Runtime& runtime) {
    auto bind = parse_bind(args.bind);
    if (!bind) return std::unexpected(qorva_base::Error(fmt::format("invalid bind address {}: {}", args.bind, bind.error())));
    auto key = server_api_key();
    if (!key) return std::unexpected(key.error());

    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(qorva_base::Error("resolve cwd: " + ec.message()));
    const std::string cwd_text = qorva_base::to_utf8_lossy(cwd.string());

    qorva_config::ConfigOverrides overrides;
    overrides.provider = args.provider;
    overrides.api_key = args.api_key;
    overrides.model = args.model;
    overrides.base_url = args.base_url;
    auto loaded = qorva_config::load_config(overrides);
    if (!loaded) return std::unexpected(qorva_base::Error("config resolve: " + loaded.error().display()));
    qorva_config::LoadedConfig config = std::move(*loaded);
    qorva_egress::install_egress_guard(
        qorva_egress::EgressGuardSettings{config.security.enabled, config.security.egress_allow, config.base_url});
    // A server states its guard as it starts, before anything it says about its listener.
    qorva_egress::settle_egress_guard();

    if (args.allow_all_tools) {
        write_err(fmt::format("WARNING: --allow-all-tools is set. The API key is now root-equivalent: any caller "
                              "presenting it can run shell, file-write, and sub-agent tools without approval. "
                              "Ensure the bind ({}) is trusted and access-controlled.\n",
                              args.bind));
    }
    auto engine = std::make_shared<acp_engine::AcpEngine>(config, cwd_text, runtime);
    engine->allow_all_tools = args.allow_all_tools;
    auto server = std::make_shared<qorva_acp::AcpServer>(engine);
    auto auth = std::make_shared<const qorva_acp::ApiKeyAuth>(std::move(*key));

    qorva_server::Endpoint endpoint{.address = bind->host, .port = bind->port, .loopback = false};
    auto listener = qorva_server::Listener::bind(endpoint);
    if (!listener) return std::unexpected(listener.error());
    const qorva_server::Endpoint& local = listener->local_endpoint();
    // Plain HTTP: beyond loopback, whoever is on the network path reads the key with the requests.
    if (!local.loopback)
        write_err(fmt::format(
            "WARNING: acp serve listens on {}, beyond loopback, over plain HTTP: its API key and "
            "every request and answer travel in clear on the network\n",
            local.to_string()));

    qorva_acp::AppOptions options;
    // On a loopback bind no page of another site may drive the server through the browser.
    if (local.loopback) options.guard = qorva_server::HostGuard::loopback_and("");
    // The key, Host and Origin are checked once a request's head is in, before its body is
    // waited for.
    auto head_check = qorva_acp::make_head_check(auth, options);
    auto app = qorva_acp::make_app(server, auth, std::move(options));

    // The handlers go in before the address is announced: whoever reads it may signal at once.
    // SIGTERM and the first Ctrl-C stop the listener, so that `serve` returns and the server
    // shuts down the way it would end normally.
    StopSignals shutdown([&listener = *listener] { listener.stop(); });
    write_err(fmt::format("quorvel-core acp: serving on http://{}/ (ACP on /sessions, REST on /v1, docs at /doc)\n",
                          local.to_string()));
    auto served = qorva_server::http::serve(*listener, std::move(app), {}, std::move(head_check));
    if (!served) return std::unexpected(served.error());
    // Stopped by SIGINT or SIGTERM: the sessions' turns end, their engines go, and the run ends
    // as a normal exit does (the crash marker is removed on the way out).
    QLOG_INFO(kServeLogTarget, "acp serve shutting down", {{"sessions", engine->session_count()}});
    engine->end_all();
    return {};
}

} // namespace

std::expected<BindAddress, std::string> parse_bind(std::string_view text) {
    const std::string_view syntax = "invalid socket address syntax";
    BindAddress out;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected(std::string(syntax));
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        std::string_view address = host;
        if (auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto scope = host.substr(percent + 1);
            if (scope.empty() || scope.find_first_not_of("0123456789") != std::string_view::npos)
                return std::unexpected(std::string(syntax));
            address = host.substr(0, percent);
        }
        in6_addr v6{};
        if (::inet_pton(AF_INET6, std::string(address).c_str(), &v6) != 1) return std::unexpected(std::string(syntax));
        out.v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string(syntax));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr v4{};
        if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return std::unexpected(std::string(syntax));
    }
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected(std::string(syntax));
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value > 65535) return std::unexpected(std::string(syntax));
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    return out;
}

std::string generate_api_key() {
    std::string key;
    key.reserve(64);
    for (int i = 0; i < 2; ++i) {
        const auto uuid = qorva_base::Uuid::new_v4();
        for (auto byte : uuid.bytes()) key += fmt::format("{:02x}", static_cast<unsigned>(byte));
    }
    return key;
}

std::expected<void, qorva_base::Error> run_serve(const AcpServe& args, qorva_runtime::Runtime& runtime);
std::expected<void, qorva_base::Error> run_serve(const AcpServe& args, qorva_runtime::Runtime& runtime) {
    return serve(args, runtime);
}

} // namespace qorva_cli::acp
