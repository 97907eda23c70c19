/*
 * Shows each distinct text to the user once per process, in the log and on standard error, and
 * remembers the texts in the order they were first told.
 */
#include <qorva_memory/notice.hpp>

#include <qorva_base/log.hpp>

#include <mutex>
#include <set>

namespace qorva_memory {

namespace {

struct Told {
    std::mutex mutex;
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> order;
};

Told& told() {
    static Told state;
    return state;
}

} // namespace

void tell_user_once(std::string_view text) {
    auto& state = told();
    {
        std::lock_guard lock(state.mutex);
        // The check and the insertion are one step under the lock, so of two threads with the same
        // text only one goes on to print.
        if (!state.seen.emplace(text).second) return;
        state.order.emplace_back(text);
    }
    QLOG_WARN(notice_log_target, std::string(text));
    qorva_base::write_standard_error("quorvel-core: " + std::string(text) + "\n");
}

std::vector<std::string> told_texts() {
    auto& state = told();
    std::lock_guard lock(state.mutex);
    return state.order;
}

} // namespace qorva_memory
