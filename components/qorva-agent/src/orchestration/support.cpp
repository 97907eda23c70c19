
#include "orchestration/support.hpp"

#include <qorva_base/terminal.hpp>

#include <mutex>
#include <ostream>

namespace qorva_agent::orchestration::detail {

void write_line(std::ostream& out, std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Hook output and panic texts come from outside: on a terminal their controls are marks.
    if (qorva_base::is_terminal(out))
        out << qorva_base::shown_on_terminal(line) << '\n';
    else
        out << line << '\n';
    out.flush();
}

} // namespace qorva_agent::orchestration::detail
