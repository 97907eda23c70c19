#pragma once
// Writing whole texts to the standard streams, flushed at once. A reader that went away ends
// the output only (qorva_base::write_standard_stream).

#include <qorva_base/stdio.hpp>

#include <cstdio>
#include <string_view>

namespace qorva_cli::detail {

inline void write_to(std::FILE* stream, std::string_view text) {
    (void)qorva_base::write_standard_stream(stream, text);
}

} // namespace qorva_cli::detail

namespace qorva_cli {
inline void write_out(std::string_view text) { detail::write_to(stdout, text); }
inline void write_err(std::string_view text) { detail::write_to(stderr, text); }
} // namespace qorva_cli
