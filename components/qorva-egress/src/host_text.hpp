#pragma once
// Host texts as the egress guard, URL safety and the website policy compare them.

#include <optional>
#include <string>
#include <string_view>

namespace qorva_egress::detail {

/// ASCII lower case, domain names mapped to their ASCII (punycode) form through IDNA, every
/// trailing "." removed. A name that IDNA refuses is kept in lower case. IPv6 literals keep their
/// brackets.
[[nodiscard]] std::string canonical_host(std::string_view host);

/// The host of an absolute URL in canonical form; nullopt when the URL does not parse or has no
/// host (the empty text after removing dots counts as none).
[[nodiscard]] std::optional<std::string> canonical_url_host(std::string_view url);

} // namespace qorva_egress::detail
