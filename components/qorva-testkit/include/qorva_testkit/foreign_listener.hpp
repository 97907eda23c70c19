#pragma once
// A TCP listener on 127.0.0.1 held by another user of the machine: a child process that gives
// up root for `uid` before it listens, so that the kernel's socket tables name that user as its
// owner. It takes connections, counts every byte it receives and answers each request head with
// "200 ok"; the test asks whether anything reached it. Making one for another uid needs root
// (`possible()`); uid 0 as root gives a root-owned listener.
//
//     qorva_testkit::ForeignListener bob(4243);
//     ... send to 127.0.0.1:bob.port() ...
//     EXPECT_EQ(bob.bytes_received(), 0u);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <qorva_testkit/forked.hpp>
#include <sys/types.h>

namespace qorva_testkit {

class ForeignListener {
public:
    /// Listens on 127.0.0.1, or on every address (`::`, IPv4 too) when `every_address`.
    explicit ForeignListener(uid_t uid, bool every_address = false);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    /// True when this process may make a listener of `uid` (it is root, or `uid` is its own).
    [[nodiscard]] static bool possible(uid_t uid);
    /// 0 when the listener could not be made.
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    /// The bytes every connection brought so far, the ones waiting unread included.
    [[nodiscard]] std::size_t bytes_received();

private:
    std::unique_ptr<ForkedChild> m_child;
    std::uint16_t m_port = 0;
};

} // namespace qorva_testkit
