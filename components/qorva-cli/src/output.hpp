#pragma once
// Writing whole texts to the standard streams, flushed at once. A reader that went away ends
// the output only (qorva_base::write_standard_stream). What the commands print holds text from
// outside (session summaries, job targets, server answers): on a terminal its controls are
// shown as marks (qorva_base::shown_on), a file or a pipe gets the bytes.

#include <qorva_base/stdio.hpp>
#include <qorva_base/terminal.hpp>

#include <cstdio>
#include <string_view>

namespace qorva_cli::detail {

inline void write_to(std::FILE* stream, std::string_view text) {
    (void)qorva_base::write_standard_stream(stream, qorva_base::shown_on(stream, text));
}

} // namespace qorva_cli::detail

namespace qorva_cli {
inline void write_out(std::string_view text) { detail::write_to(stdout, text); }
inline void write_err(std::string_view text) { detail::write_to(stderr, text); }
} // namespace qorva_cli
