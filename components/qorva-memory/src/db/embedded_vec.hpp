#pragma once
// The sqlite-vec extension built into the program: the bytes of the vec0.so the build found
// (empty when the build had none). Defined in a source generated at build time.

#include <span>

namespace qorva_memory::db {

[[nodiscard]] std::span<const unsigned char> embedded_sqlite_vec();

} // namespace qorva_memory::db
