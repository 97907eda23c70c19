// The one translation unit that compiles toml++ (TOML_HEADER_ONLY=0 everywhere else). It sits
// alone so that changes to our TOML code do not rebuild the parser.

#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
