# Run with cmake -P: writes OUTPUT, a C++ file whose `embedded_sqlite_vec()` returns the bytes of
# INPUT (or none when INPUT is empty or missing).
set(bytes "")
set(size 0)
if(INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
if(size EQUAL 0)
  set(body "    return {};\n")
else()
  set(body "    static constexpr unsigned char bytes[] = {${bytes}};\n    return {bytes, sizeof bytes};\n")
endif()
file(WRITE "${OUTPUT}.part"
  "// Generated from the sqlite-vec extension at build time; do not edit.\n"
  "#include \"db/embedded_vec.hpp\"\n\n"
  "namespace qorva_memory::db {\n\n"
  "std::span<const unsigned char> embedded_sqlite_vec() {\n${body}}\n\n"
  "} // namespace qorva_memory::db\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
