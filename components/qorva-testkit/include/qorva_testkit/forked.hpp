#pragma once
// A function run in a child process of this test (a fork): for what must change the whole
// process, as its limits do, without touching the test's own. The child and the test talk over
// two pipes; the child is killed when this goes.
//
//     qorva_testkit::ForkedChild child([](qorva_testkit::ForkedChild::Pipes pipes) {
//         ... lower a limit, start a server, write its port as a line to pipes.to_parent ...
//         return 0;                                           // the child's exit status
//     });
//     const std::string port = child.read_line();
//     char answer = child.ask('t');                            // one byte there, one back

#include <functional>
#include <string>

#include <sys/types.h>

namespace qorva_testkit {

class ForkedChild {
public:
    struct Pipes {
        int to_parent = -1;
        int from_parent = -1;
    };
    /// Runs `body` in a child process, which ends with `body`'s result once it returns.
    explicit ForkedChild(std::function<int(Pipes)> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    /// The next line the child wrote, without its "\n"; empty when the child ended first.
    [[nodiscard]] std::string read_line();
    /// Sends one byte and reads the child's one-byte answer; 0 when it gave none.
    [[nodiscard]] char ask(char c);

private:
    pid_t m_pid = -1;
    int m_to_child = -1;
    int m_from_child = -1;
};

/// Reads bytes from `fd` until the other end closes; the child's way to wait for the test.
void wait_for_close(int fd);

} // namespace qorva_testkit
