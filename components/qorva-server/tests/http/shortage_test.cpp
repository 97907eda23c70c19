// A server whose process runs out of descriptors or threads, in a child process of its own (the
// limits are the process's): it keeps answering, with a 503 where a thread cannot be had.

#include "http/fixture.hpp"

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <qorva_testkit/forked.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qorva_server::http {
namespace shortage_test {

/// The address-space size of this process now, in bytes.
std::size_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
    return 0;
}

// A server in a child process; `starve` runs in the child once the server is up, to lower a
// limit. On `take_all` the child takes every descriptor it has left (as something else in the
// process would), on `give_back` it closes them. Killed when this goes.
class StarvedServer {
public:
    explicit StarvedServer(std::function<bool()> starve)
        : m_child([starve = std::move(starve)](qorva_testkit::ForkedChild::Pipes pipes) {
              Router router = sample_router();
              Served served([&router](const Request& r) { return router.handle(r); });
              const std::string port = std::to_string(served.port()) + "\n";
              if (!starve() || ::write(pipes.to_parent, port.data(), port.size()) < 0) return 2;
              std::vector<int> taken;
              char c = 0;
              while (::read(pipes.from_parent, &c, 1) > 0) {
                  if (c == 't') {
                      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
                      c = taken.empty() ? '0' : 't';
                  } else {
                      for (const int fd : taken) ::close(fd);
                      taken.clear();
                  }
                  if (::write(pipes.to_parent, &c, 1) != 1) return 3;
              }
              return 0;
          }) {
        const std::string port = m_child.read_line();
        if (!port.empty()) m_port = static_cast<std::uint16_t>(std::stoi(port));
    }

    [[nodiscard]] bool started() const { return m_port != 0; }
    /// True once the child holds every descriptor it could open (at least one).
    bool take_all() { return m_child.ask('t') == 't'; }
    bool give_back() { return m_child.ask('g') == 'g'; }
    /// Sends `request` on a new connection and reads until the server closes it (or 5 s pass).
    [[nodiscard]] std::string exchange(const std::string& request) const { return exchange_on(m_port, request); }

private:
    qorva_testkit::ForkedChild m_child;
    std::uint16_t m_port = 0;
};

std::string get(const StarvedServer& server, const std::string& path) {
    return server.exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(HttpServerShortage, WithEveryDescriptorTakenTheServerStillAcceptsAndAnswers) {
    StarvedServer server([] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        limit.rlim_cur = limit.rlim_cur - free_descriptors().value_or(0) + 40;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    ASSERT_TRUE(server.started());
    // Answered once before the shortage, so that the server is past its start.
    ASSERT_NE(get(server, "/items/0").find("item 0"), std::string::npos);
    ASSERT_TRUE(server.take_all());
    // Nothing is left for a new connection but what the listener held back, and that comes back
    // to it after each answer: more requests than it holds back are answered.
    for (const std::string id : {"a", "b", "c", "d", "e", "f"}) {
        const std::string answer = get(server, "/items/" + id);
        EXPECT_NE(answer.find("200 OK"), std::string::npos) << id << ": " << answer;
        EXPECT_NE(answer.find("item " + id), std::string::npos) << answer;
    }
    ASSERT_TRUE(server.give_back());
    EXPECT_NE(get(server, "/items/g").find("item g"), std::string::npos);
}

TEST(HttpServerShortage, AConnectionNoThreadCanBeStartedForIsAnswered503) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    // Room for small allocations but not for a thread's stack.
    StarvedServer server([] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
        limit.rlim_cur = address_space() + (1u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
        // Stacks of threads that have ended are kept for reuse: threads that never end take them.
        for (int i = 0; i < 1000; ++i) {
            try {
                std::thread([] { ::pause(); }).detach();
            } catch (const std::system_error&) {
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(server.started());
    for (int i = 0; i < 2; ++i) {
        const std::string answer = get(server, "/items/a");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("server is short of threads"), std::string::npos) << answer;
    }
}

} // namespace shortage_test
} // namespace qorva_server::http
