/*
 * Runs a function in a forked child and talks to it over one pipe per direction, then kills and
 * reaps the child on destruction.
 */
#include <qorva_testkit/forked.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorva_testkit {

ForkedChild::ForkedChild(std::function<int(Pipes)> body) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        // The test's own exit handlers are not the child's.
        ::_exit(body(Pipes{.to_parent = up[1], .from_parent = down[0]}));
    }
    ::close(up[1]);
    ::close(down[0]);
    // The parent has dropped its copies of the child's ends, so a child that exits shows up as end
    // of input in read_line and ask.
    m_from_child = up[0];
    m_to_child = down[1];
}

ForkedChild::~ForkedChild() {
    if (m_to_child >= 0) ::close(m_to_child);
    if (m_from_child >= 0) ::close(m_from_child);
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

// Returns what came so far when the input ends, so an empty result can mean an empty line or a
// closed pipe.
std::string ForkedChild::read_line() {
    std::string line;
    char c = 0;
    while (m_from_child >= 0 && ::read(m_from_child, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

char ForkedChild::ask(char c) {
    if (m_to_child < 0 || ::write(m_to_child, &c, 1) != 1) return 0;
    char answer = 0;
    return ::read(m_from_child, &answer, 1) == 1 ? answer : 0;
}

void wait_for_close(int fd) {
    char c = 0;
    while (::read(fd, &c, 1) > 0) {
    }
}

} // namespace qorva_testkit
