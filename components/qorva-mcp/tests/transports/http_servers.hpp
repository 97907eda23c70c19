/*
 * Starts real servers as child processes and gives the transport tests options that let the client
 * reach them on loopback. A test usually checks everything_missing, starts a ServedProcess, builds
 * a server config from its url, connects with connect_reference and passes the manager to
 * expect_reference_tools. The ServedProcess has to outlive that manager's use, because its
 * destruction kills the server. Start-up problems are thrown as exceptions, whereas a failed
 * connection is recorded as a gtest failure with a null manager.
 */
#pragma once
// Servers the HTTP transport tests talk to on 127.0.0.1: the python fixture (it prints the port
// it listens on) and the reference "everything" server under Node (given a free port in PORT).

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_mcp/transports/sse.hpp>

#include <qorva_runtime/process.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorva_mcp::testing {

// Found relative to the parent of the build directory, so the installed module is shared by build
// directories that lie side by side.
inline const std::filesystem::path kEverything =
    std::filesystem::path(QORVA_BINARY_DIR).parent_path() /
    "third_party/mcp-node/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

/// Why the reference server cannot run here; empty when it can.
inline std::string everything_missing() {
    // A node that cannot be started and one that exits with an error are treated alike. The
    // module's path is looked at only after that.
    auto node = qorva_testkit::run_capture({"node", "--version"});
    if (!node || node->exit_code != 0) return "Node.js is not installed";
    if (!std::filesystem::exists(kEverything)) return "server-everything is not installed (run scripts/setup)";
    return {};
}

/// Loopback allowed, everything else as in production.
inline HttpTransportOptions loopback_options(std::chrono::milliseconds request_timeout = std::chrono::seconds(120)) {
    HttpTransportOptions options;
    options.request_timeout = request_timeout;
    options.address_guard = qorva_egress::AddressGuard::allowing_loopback();
    return options;
}

// Loopback has to be let through twice, once by the guard on addresses and once by the check on
// the URL. The lambda captures nothing and builds its own guard for each call, so it does not
// depend on this function's locals.
inline ConnectOptions loopback_connect_options() {
    ConnectOptions options;
    options.address_guard = qorva_egress::AddressGuard::allowing_loopback();
    options.url_allowed = [](std::string_view url) {
        return qorva_egress::AddressGuard::allowing_loopback().permits_url(url);
    };
    return options;
}

// Makes a single connection attempt and closes it without sending anything. It shows only that
// something listens on the port, which is enough for the start-up loop in
// ServedProcess::everything.
inline bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order, hence htons here and htonl
    // below.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

/// Connects the reference server `servers` names (one entry) over loopback; null, with the test
/// failed, when it did not connect.
inline std::shared_ptr<McpManager>
connect_reference(const std::map<std::string, qorva_config::McpServerConfig>& servers) {
    ::testing::internal::CaptureStderr();
    auto manager = mcp_connect_all(servers, loopback_connect_options());
    // The capture is ended before the branch, so stderr is restored on both ways out and the text
    // can explain a failure.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (manager->server_names().size() != 1) {
        ADD_FAILURE() << "the reference server did not connect: " << err;
        return nullptr;
    }
    // Reads the first entry of the map, so servers must not be empty.
    EXPECT_THAT(err, ::testing::HasSubstr("[mcp] Connected to '" + servers.begin()->first + "': "));
    return manager;
}

/// What every transport must show with the reference server: its tools as proxies giving text,
/// image and resource items, and the resource-link result it cannot read. Shuts the manager down.
inline void expect_reference_tools(const std::shared_ptr<McpManager>& manager,
                                   const std::map<std::string, qorva_config::McpServerConfig>& servers) {
    using ::testing::HasSubstr;
    // Shuts the manager down from a destructor because a failing ASSERT returns from the middle of
    // the function. The registry is declared later and so destroyed earlier, which means its
    // proxies are gone before the shutdown.
    struct Shutdown {
        const std::shared_ptr<McpManager>& manager;
        ~Shutdown() { manager->shutdown(); }
    } shutdown{manager};
    qorva_tools::ToolRegistry registry;
    register_mcp_tools(registry, manager, {}, servers);
    ASSERT_NE(registry.find("echo"), nullptr);
    EXPECT_EQ(registry.find("echo")->execute({{"message", "hi"}}), qorva_tools::ToolOutput::success("Echo: hi"));
    EXPECT_THAT(registry.find("get-tiny-image")->execute(nlohmann::json::object()).output,
                HasSubstr("[image: image/png]"));
    EXPECT_THAT(registry.find("get-resource-reference")->execute({{"resourceType", "Text"}, {"resourceId", 1}}).output,
                HasSubstr("[resource: demo://resource/dynamic/text/1]\nResource 1: This is a plaintext resource"));
    // A count of 2 gives links numbered 1 and 2, the first a blob and the second a text. They must
    // come out as readable lines and not turn the call into an error.
    auto links = registry.find("get-resource-links")->execute({{"count", 2}});
    EXPECT_FALSE(links.is_error) << links.output;
    EXPECT_THAT(links.output, HasSubstr("\n[resource link: demo://resource/dynamic/blob/1 (Blob Resource 1)]\n"
                                        "[resource link: demo://resource/dynamic/text/2 (Text Resource 2)]"));
}

/// A server child, killed with its group when the object goes.
class ServedProcess {
public:
    /// The python fixture in `mode`; waits for its "PORT" line.
    static ServedProcess fixture(const std::string& script, const std::string& mode) {
        ServedProcess served;
        // The output callback holds its own reference to the line store. It must not refer to
        // served, which may be moved on return while the child is still writing.
        auto shared = served.m_lines;
        auto spawned = qorva_runtime::ProcessBuilder("/usr/bin/python3")
                           .args({script, mode})
                           .stdout_lines([shared](std::string_view line) { shared->add(std::string(line)); })
                           .stderr_null()
                           .spawn();
        // Thrown, since a function that returns a value cannot use gtest's ASSERT macros.
        if (!spawned) throw std::runtime_error(spawned.error().display());
        // Stored before the wait, so that a timeout below destroys served and takes the child with
        // it.
        served.m_process.emplace(std::move(*spawned));
        auto port = served.m_lines->wait_for_prefix("PORT ", std::chrono::seconds(15));
        if (!port) throw std::runtime_error("the fixture did not start");
        // Skips the five characters of "PORT ", so "PORT 8080" gives 8080.
        served.m_port = std::stoi(port->substr(5));
        return served;
    }

    /// server-everything in `mode` ("sse", "streamableHttp") on a free port.
    static ServedProcess everything(const std::string& mode) {
        ServedProcess served;
        // The port is chosen here and handed over in the environment, because this child's output
        // is discarded and could not report one.
        served.m_port = qorva_testkit::unused_loopback_port();
        auto spawned = qorva_runtime::ProcessBuilder("node")
                           .args({kEverything.string(), mode})
                           .env("PORT", std::to_string(served.m_port))
                           .stdout_null()
                           .stderr_null()
                           .spawn();
        if (!spawned) throw std::runtime_error(spawned.error().display());
        served.m_process.emplace(std::move(*spawned));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With no output to wait for, readiness is found by connecting every 50 milliseconds until
        // the deadline of 20 seconds.
        while (!accepts_connections(served.m_port)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server-everything did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return served;
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    [[nodiscard]] int port() const { return m_port; }
    /// Every output line so far.
    [[nodiscard]] std::vector<std::string> lines() const { return m_lines->all(); }

private:
    // Output lines shared between the callback that adds them and the test that reads them. Each
    // access takes the mutex, and all() returns a copy so the caller can go through it without the
    // lock.
    struct Lines {
        std::mutex mutex;
        std::condition_variable added;
        std::vector<std::string> lines;
        void add(std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
            added.notify_all();
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return lines;
        }
        std::optional<std::string> wait_for_prefix(const std::string& prefix, std::chrono::seconds limit) {
            std::unique_lock lock(mutex);
            std::optional<std::string> found;
            // The predicate is tested before the first wait, so a line that arrived earlier is
            // found too. Each wake-up scans the whole list again, and if several lines match, the
            // last one is returned. After the limit the result is empty.
            added.wait_for(lock, limit, [&] {
                for (const auto& line : lines)
                    if (line.starts_with(prefix)) found = line;
                return found.has_value();
            });
            return found;
        }
    };

    ServedProcess() = default;
    std::shared_ptr<Lines> m_lines = std::make_shared<Lines>();
    // Empty until a factory has spawned the child. Declared after m_lines, so it is destroyed
    // first and the child is dealt with while the line store is still held here.
    std::optional<qorva_runtime::Process> m_process;
    int m_port = 0;
};

} // namespace qorva_mcp::testing
