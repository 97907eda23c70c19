#pragma once
// How a limit appears in the client's time-out texts: "120s" for whole seconds, else "250ms".

#include <chrono>
#include <string>

namespace qorva_mcp::detail {

inline std::string compact_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

} // namespace qorva_mcp::detail
