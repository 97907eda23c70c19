#pragma once
// Helpers shared by the orchestration sources.

#include <iosfwd>
#include <string_view>

namespace qorva_agent::orchestration::detail {

/// Writes `line` and a line break to `out` under one process-wide lock, so that lines of calls
/// running at the same time never interleave (and a test's string stream is not raced).
void write_line(std::ostream& out, std::string_view line);

} // namespace qorva_agent::orchestration::detail
