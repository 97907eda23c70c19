#include <qorva_base/pid.hpp>

#include <cerrno>
#include <csignal>

namespace qorva_base {

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

} // namespace qorva_base
