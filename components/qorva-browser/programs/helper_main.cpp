// quorvel-browser-helper: serves the browser routes on 127.0.0.1 and drives a headless Chromium
// over its DevTools pipe.
//
//     quorvel-browser-helper [--port 9377] [--policy JSON] [--host-resolver-rules RULES]
//                            [--chromium PATH] [--secure-origin ORIGIN]... [--answer-limit-ms MS]
//
// Requests must carry the per-user token of the runtime directory's token file as a bearer
// token. Every connection of the browser goes through the helper's own forward proxy, which
// applies the origin policy and the address guard to the addresses it dials itself, and opens the
// browser's encrypted connections with a certificate authority made for the run (in memory; only
// this browser trusts it) so that each request inside is judged by its whole URL. The real hosts
// are verified against the system's trust (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
// --host-resolver-rules (default: $QUORVEL_BROWSER_HOST_RULES), in Chromium's form
// ("MAP *.test 127.0.0.1"), answers names in that proxy in place of DNS, for tests: the names
// must still pass the policy. --secure-origin lets a plain-HTTP origin count as secure (service
// workers need one), also for tests. Every request a page makes waits for the verdict of the
// driving program's egress guard (see HelperServer); --answer-limit-ms (default 30000) bounds
// that wait, after which the request is refused. Once listening it says where on standard error
// ("listening on http://127.0.0.1:PORT"), so that --port 0 (a free port of the system's
// choosing) can be found.
//
// The helper adopts the browser's orphaned processes and reaps every one of them before it exits.

#include <qorva_browser/helper/cdp.hpp>

#include <qorva_base/thread.hpp>
#include <qorva_browser/helper/egress_proxy.hpp>
#include <qorva_browser/helper/helper_server.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "quorvel-browser-helper: %s\n", message);
    return 2;
}

struct Arguments {
    std::string port = "9377";
    qorva_browser::BrowserPolicy policy;
    std::vector<qorva_browser::HostRule> rules;
    std::string chromium;
    std::vector<std::string> secure_origins;
    std::chrono::milliseconds answer_limit = qorva_browser::HelperServer::default_answer_limit;
};

int serve(Arguments arguments, std::string token, const sigset_t& signals) {
    // The browser-wide proxy carries what the browser does outside the sessions' contexts; each
    // session gets a proxy of its own (HelperServer), so that its refusals are its own. Nothing
    // outside a session has a call to ask the egress guard for it, so the browser-wide one lets
    // nothing out.
    // The proxies open the browser's encrypted connections to judge what each carries; the
    // authority lives for this run only and only this browser trusts it.
    auto authority = qorva_browser::InterceptionAuthority::create();
    if (!authority) return usage(authority.error().c_str());
    qorva_browser::EgressProxySettings proxy_settings{arguments.policy, arguments.rules, {}, {}, {}, *authority};
    auto browser_wide = proxy_settings;
    browser_wide.vet = [](const qorva_browser::ProxyTarget&) -> std::optional<std::string> {
        return "not a request of a browser session";
    };
    auto proxy = qorva_browser::EgressProxy::start(std::move(browser_wide));
    if (!proxy) return usage(proxy.error().c_str());

    qorva_browser::ChromiumOptions options;
    if (!arguments.chromium.empty()) options.program = arguments.chromium;
    options.proxy_server = (*proxy)->address();
    options.extra_flags.push_back("--ignore-certificate-errors-spki-list=" + (*authority)->spki_sha256());
    for (const auto& origin : arguments.secure_origins) {
        options.extra_flags.push_back("--unsafely-treat-insecure-origin-as-secure=" + origin);
    }
    auto browser = qorva_browser::CdpBrowser::launch(options);
    if (!browser) return usage(browser.error().c_str());

    auto listener = qorva_server::Listener::bind("127.0.0.1:" + arguments.port);
    if (!listener) {
        return usage(("cannot listen on 127.0.0.1:" + arguments.port + ": " + listener.error().display()).c_str());
    }
    std::fprintf(stderr, "quorvel-browser-helper: listening on http://127.0.0.1:%u\n",
                 static_cast<unsigned>(listener->port()));
    std::fflush(stderr);

    qorva_browser::HelperServer server(std::move(*browser), arguments.policy, std::move(token), proxy_settings,
                                       arguments.answer_limit);
    std::thread waiter = qorva_base::start_thread_or_throw([&] {
        int received = 0;
        sigwait(&signals, &received);
        listener->stop();
    });
    waiter.detach();
    auto served = listener->serve([&](qorva_server::Connection& conn) { server.serve_connection(conn); },
                                  [](qorva_server::Connection& conn) {
                                      (void)conn.write_all("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                                           "Connection: close\r\n\r\n");
                                      conn.finish();
                                  });
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Signals go to one waiting thread so that shutdown runs the destructors (browser, private
    // folder); blocked before any thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Arguments arguments;
    std::string policy_text;
    std::string host_rules;
    if (const char* rules = std::getenv("QUORVEL_BROWSER_HOST_RULES")) host_rules = rules;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--port") {
            ok = value(arguments.port);
        } else if (arg == "--policy") {
            ok = value(policy_text);
        } else if (arg == "--host-resolver-rules") {
            ok = value(host_rules);
        } else if (arg == "--chromium") {
            ok = value(arguments.chromium);
        } else if (arg == "--secure-origin") {
            ok = value(arguments.secure_origins.emplace_back());
        } else if (arg == "--answer-limit-ms") {
            std::string text;
            ok = value(text);
            unsigned long long ms = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (ok && (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || ms == 0 || ms > 3600000)) {
                return usage("--answer-limit-ms takes a number of milliseconds from 1 to 3600000");
            }
            arguments.answer_limit = std::chrono::milliseconds(ms);
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
        if (!ok) return usage(("missing value for " + arg).c_str());
    }
    if (!policy_text.empty()) {
        auto parsed = qorva_browser::policy_from_json(policy_text);
        if (!parsed) return usage("--policy is not a policy object");
        arguments.policy = std::move(*parsed);
    }
    auto rules = qorva_browser::parse_host_rules(host_rules);
    if (!rules) return usage(rules.error().c_str());
    arguments.rules = std::move(*rules);
    auto token = qorva_browser::load_or_create_helper_token();
    if (!token) return usage(token.error().c_str());

    // Orphans of the browser (renderers, the zygote) become ours, so that they are reaped here
    // and none outlives the helper.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int status = serve(std::move(arguments), std::move(*token), signals);
    qorva_browser::end_child_processes();
    return status;
}
