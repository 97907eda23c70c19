#pragma once
// Writing whole texts to the standard streams, flushed at once.

#include <cstdio>
#include <string_view>

namespace qorva_cli::detail {

inline void write_to(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace qorva_cli::detail

namespace qorva_cli {
inline void write_out(std::string_view text) { detail::write_to(stdout, text); }
inline void write_err(std::string_view text) { detail::write_to(stderr, text); }
} // namespace qorva_cli
