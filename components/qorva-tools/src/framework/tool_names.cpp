#include <qorva_tools/framework/tool_names.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include <fmt/format.h>

namespace qorva_tools {
namespace {

bool vendor_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// Each byte outside the pattern becomes '_', once per code point (continuation bytes vanish).
std::string vendor_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (vendor_byte(c)) {
            out += ch;
        } else if ((c & 0xC0) != 0x80) {
            out += '_';
        }
    }
    return out;
}

} // namespace

const ToolNameSet& builtin_tool_names() {
    static const ToolNameSet names = [] {
        ToolNameSet out;
        for (const auto& entry : builtin_catalog()) out.insert(std::string(entry.name));
        // Built by the host from plugin contributions, under these names only.
        out.insert(std::string(browser_tool_name));
        out.insert("Cua");
        return out;
    }();
    return names;
}

bool is_vendor_tool_name(std::string_view name) {
    if (name.empty() || name.size() > max_vendor_tool_name) return false;
    // Gemini takes no name that opens with a digit or a dash; one rule for every vendor keeps
    // a tool's name the same whichever provider the session talks to.
    const auto first = static_cast<unsigned char>(name.front());
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
    for (const char ch : name) {
        if (!vendor_byte(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

const std::string* reserved_match_ignoring_case(const ToolNameSet& reserved, std::string_view name) {
    for (const auto& candidate : reserved) {
        if (qorva_base::eq_ignore_ascii_case(candidate, name)) return &candidate;
    }
    return nullptr;
}

bool needs_namespace(const ToolNameSet& reserved, std::string_view name) {
    return !is_vendor_tool_name(name) || reserved_match_ignoring_case(reserved, name) != nullptr;
}

std::string outside_tool_name(std::string_view kind, std::string_view source, std::string_view name,
                              const std::function<bool(std::string_view)>& taken) {
    std::string base = vendor_safe(kind) + "__" + vendor_safe(source) + "__" + vendor_safe(name);
    if (base.size() > max_vendor_tool_name) base.resize(max_vendor_tool_name);
    if (!taken || !taken(base)) return base;
    for (std::size_t n = 2;; ++n) {
        const std::string suffix = fmt::format("_{}", n);
        std::string candidate = base.substr(0, std::min(base.size(), max_vendor_tool_name - suffix.size())) + suffix;
        if (!taken(candidate)) return candidate;
    }
}

} // namespace qorva_tools
