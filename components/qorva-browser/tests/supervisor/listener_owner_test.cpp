#include <qorva_browser/supervisor/listener_owner.hpp>
#include <qorva_egress/listener_owner.hpp>

#include "foreign_listener.hpp"

#include <qorva_testkit/temp.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

std::string tcp_line(const char* local, const char* state, unsigned uid) {
    return fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  {}        0 1 1 0 100 0 0 10 0\n",
                       local, state, uid);
}

TEST(LoopbackListenerOwners, ReadsTheListenersThatALoopbackConnectionReaches) {
    tk::TempDir proc;
    // 9377 is 24A1; addresses as the kernel prints them on a little-endian machine.
    std::ofstream(proc.path() / "tcp") << kTcpHeader
                                       << tcp_line("0100007F:24A1", "0A", 4301)   // 127.0.0.1, listening
                                       << tcp_line("0200007F:24A1", "0A", 4302)   // 127.0.0.2
                                       << tcp_line("00000000:24A1", "0A", 4303)   // 0.0.0.0
                                       << tcp_line("0100A8C0:24A1", "0A", 4304)   // 192.168.0.1: not reached
                                       << tcp_line("0100007F:24A1", "01", 4305)   // established, not listening
                                       << tcp_line("0100007F:24A2", "0A", 4306)   // another port
                                       << "garbage line\n";
    std::ofstream(proc.path() / "tcp6") << kTcp6Header
                                        << tcp_line("00000000000000000000000000000000:24A1", "0A", 4307) // ::
                                        << tcp_line("00000000000000000000000001000000:24A1", "0A", 4308) // ::1
                                        << tcp_line("0000000000000000FFFF00000100007F:24A1", "0A", 4309) // ::ffff:127.0.0.1
                                        << tcp_line("000080FE000000000000000001000000:24A1", "0A", 4310); // fe80::1
    EXPECT_EQ(qorva_egress::loopback_listener_owners(9377, proc.path()),
              (std::vector<uid_t>{4301, 4302, 4303, 4307, 4308, 4309}));
    EXPECT_EQ(qorva_egress::loopback_listener_owners(9378, proc.path()), std::vector<uid_t>{4306});
    EXPECT_TRUE(qorva_egress::loopback_listener_owners(9379, proc.path()).empty());

    const auto refused = check_own_listener(9377, 4301, proc.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "127.0.0.1:9377 is held by a program of another user, uid 4302: the browser helper "
                               "cannot run there, and nothing is sent to it");
    EXPECT_EQ(check_own_listener(9378, 4306, proc.path()), Listener::Own);
    EXPECT_EQ(check_own_listener(9379, 4301, proc.path()), Listener::None);
    EXPECT_EQ(check_own_listener(9377, 4301, proc.path() / "missing"), Listener::None);
}

TEST(LoopbackListenerOwners, FindsTheOwnerOfALiveSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    EXPECT_EQ(check_own_listener(port), Listener::None); // bound, not yet listening
    ASSERT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(check_own_listener(port), Listener::Own);
    EXPECT_EQ(check_url_listener(fmt::format("http://127.0.0.1:{}/health", port)), Listener::Own);
    EXPECT_EQ(check_url_listener(fmt::format("http://localhost:{}", port)), Listener::Own);
    ::close(fd);
    EXPECT_EQ(check_own_listener(port), Listener::None);
    EXPECT_EQ(check_url_listener(fmt::format("http://127.0.0.1:{}", port)), Listener::None);
    // Not this machine's loopback: nothing to look up.
    EXPECT_EQ(check_url_listener(fmt::format("http://192.0.2.1:{}", port)), Listener::Own);
}

TEST(LoopbackListenerOwners, NamesAnotherUsersListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
    test::ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    const auto refused = check_url_listener(fmt::format("http://127.0.0.1:{}/health", foreign.port()));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("another user, uid 4243:"));
    EXPECT_TRUE(foreign.reached_by_nothing());
}

} // namespace
