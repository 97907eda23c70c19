
#include "orchestration/support.hpp"

#include <mutex>
#include <ostream>

namespace qorva_agent::orchestration::detail {

void write_line(std::ostream& out, std::string_view line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    out << line << '\n';
    out.flush();
}

} // namespace qorva_agent::orchestration::detail
