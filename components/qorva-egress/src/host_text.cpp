/*
 * Brings host names to one spelling, so that hosts taken from URLs or given alone can be compared
 * as plain text.
 */
#include "host_text.hpp"

#include <cstdlib>
#include <idn2.h>
#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>

namespace qorva_egress::detail {

namespace {

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Tries the nontransitional mapping first and the transitional one only when that is refused;
// nullopt means both failed. The result is copied before the buffer allocated by libidn2 is freed.
std::optional<std::string> idna_to_ascii(const std::string& name) {
    for (const int flags :
         {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
        char* out = nullptr;
        if (idn2_to_ascii_8z(name.c_str(), &out, flags) == IDN2_OK && out != nullptr) {
            std::string result(out);
            idn2_free(out);
            return result;
        }
        if (out != nullptr) idn2_free(out);
    }
    return std::nullopt;
}

} // namespace

std::string canonical_host(std::string_view host) {
    std::string text = qorva_base::to_ascii_lowercase(host);
    if (!is_ascii(text) && !(text.starts_with('['))) {
        std::string trimmed = text;
        // IDNA gets the name without its final dots, while `text` stays whole for the fallback:
        // "bücher.example." becomes "xn--bcher-kva.example".
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.pop_back();
        if (auto ascii = idna_to_ascii(trimmed)) {
            text = qorva_base::to_ascii_lowercase(*ascii);
        } else {
            text = qorva_base::to_lowercase(text);
        }
    }
    // Needed for the paths that skipped IDNA or fell back; a host of dots alone ends up empty
    // here.
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::optional<std::string> canonical_url_host(std::string_view url) {
    const auto parsed = Url::parse(url);
    if (!parsed) return std::nullopt;
    std::string host = canonical_host(parsed->host());
    if (host.empty()) return std::nullopt;
    return host;
}

} // namespace qorva_egress::detail
