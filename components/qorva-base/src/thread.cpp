#include <qorva_base/thread.hpp>

#include <cerrno>

namespace qorva_base {

std::string ThreadStartError::display() const {
    std::string text = "could not start a thread: " + std::system_category().message(m_code.value());
    if (m_code.value() == EAGAIN) text += "; the process limit (ulimit -u) may be too low";
    return text;
}

std::optional<ThreadStartError> thread_start_failure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const ThreadStartFailure*>(&error)) return failure->error();
    // std::thread's constructor says EAGAIN for a shortage of processes or of memory for the
    // stack; nothing else the program does throws it.
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system != nullptr && system->code() == std::errc::resource_unavailable_try_again)
        return ThreadStartError(std::error_code(EAGAIN, std::system_category()));
    return std::nullopt;
}

} // namespace qorva_base
