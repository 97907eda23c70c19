#pragma once
// Many loopback connections to one port, each left holding the bytes it sent (half a request
// head, say), for tests of how a server copes with clients that never finish.
//
//     qorva_testkit::raise_descriptor_limit(4096);
//     qorva_testkit::HeldConnections held(port, 1000, [](std::size_t i) { return "GET / HTTP/1.1\r\n"; });
//     ASSERT_EQ(held.opened(), 1000u);
//     ... a good request is answered; qorva_testkit::thread_count() stays low ...
//     EXPECT_TRUE(held.wait_all_closed(std::chrono::seconds(60)));   // the server closed them all

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qorva_testkit {

/// Raises this process's soft limit of open descriptors to at least `wanted` (up to the hard
/// limit); the limit in force afterwards.
std::size_t raise_descriptor_limit(std::size_t wanted);

/// Threads of this process right now (the entries of /proc/self/task).
std::size_t thread_count();

class HeldConnections {
public:
    /// Opens `count` connections to 127.0.0.1:`port` and sends `bytes(i)` on the i-th.
    HeldConnections(std::uint16_t port, std::size_t count, const std::function<std::string(std::size_t)>& bytes);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    /// Connections that were opened and took all their bytes.
    [[nodiscard]] std::size_t opened() const { return m_fds.size(); }
    /// Connections the server has closed (or reset) so far; reads nothing it did not send.
    [[nodiscard]] std::size_t closed_by_server();
    /// The i-th connection's descriptor, for sending more on it.
    [[nodiscard]] int descriptor(std::size_t i) const { return m_fds.at(i); }
    /// Everything the i-th connection receives until the server closes it or `limit` passes.
    [[nodiscard]] std::string read_until_closed(std::size_t i, std::chrono::milliseconds limit);
    /// Waits until the server has closed every connection; false when `limit` passed first.
    [[nodiscard]] bool wait_all_closed(std::chrono::milliseconds limit);

private:
    std::vector<int> m_fds;
    std::vector<bool> m_closed;
};

} // namespace qorva_testkit
