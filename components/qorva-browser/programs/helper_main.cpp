// quorvel-browser-helper: serves the browser routes on 127.0.0.1 and drives a headless Chromium
// over its DevTools pipe.
//
//     quorvel-browser-helper [--port 9377] [--policy JSON] [--host-resolver-rules RULES]
//                            [--chromium PATH]
//
// Requests must carry the per-user token of the runtime directory's token file as a bearer
// token. --host-resolver-rules (default: $QUORVEL_BROWSER_HOST_RULES) is handed to Chromium.
// Once listening it says where on standard error ("listening on http://127.0.0.1:PORT"), so
// that --port 0 (a free port of the system's choosing) can be found.

#include <qorva_browser/helper/cdp.hpp>
#include <qorva_browser/helper/helper_server.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "quorvel-browser-helper: %s\n", message);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string port = "9377";
    std::string policy_text;
    std::string host_rules;
    std::string chromium;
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
            ok = value(port);
        } else if (arg == "--policy") {
            ok = value(policy_text);
        } else if (arg == "--host-resolver-rules") {
            ok = value(host_rules);
        } else if (arg == "--chromium") {
            ok = value(chromium);
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
        if (!ok) return usage(("missing value for " + arg).c_str());
    }

    qorva_browser::BrowserPolicy policy;
    if (!policy_text.empty()) {
        auto parsed = qorva_browser::policy_from_json(policy_text);
        if (!parsed) return usage("--policy is not a policy object");
        policy = std::move(*parsed);
    }
    auto token = qorva_browser::load_or_create_helper_token();
    if (!token) return usage(token.error().c_str());

    // Signals go to one waiting thread so that shutdown runs the destructors (browser, profile).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    qorva_browser::ChromiumOptions options;
    if (!chromium.empty()) options.program = chromium;
    if (!host_rules.empty()) options.extra_flags.push_back("--host-resolver-rules=" + host_rules);
    auto browser = qorva_browser::CdpBrowser::launch(options);
    if (!browser) return usage(browser.error().c_str());

    auto listener = qorva_server::Listener::bind("127.0.0.1:" + port);
    if (!listener) return usage(("cannot listen on 127.0.0.1:" + port + ": " + listener.error().display()).c_str());

    std::fprintf(stderr, "quorvel-browser-helper: listening on http://127.0.0.1:%u\n",
                 static_cast<unsigned>(listener->port()));
    std::fflush(stderr);

    qorva_browser::HelperServer server(std::move(*browser), std::move(policy), std::move(*token));
    std::thread waiter([&] {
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
