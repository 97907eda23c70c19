// The one translation unit that compiles toml++ (TOML_HEADER_ONLY=0 everywhere else). It sits
// alone so that changes to our TOML code do not rebuild the parser.

// toml++ 3.3 asserts on some malformed input ("[[[" in parse_key) where its release build
// reports a parse error; a bad file must be an error in every build, never an abort.
#define TOML_ASSERT(expr) static_cast<void>(0)
#define TOML_IMPLEMENTATION
#include "toml/tomlplusplus.hpp"
