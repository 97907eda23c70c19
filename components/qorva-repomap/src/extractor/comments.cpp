#include <cstring>
#include <qorva_repomap/extractor/comments.hpp>

namespace qorva_repomap::extractor {

std::string strip_comments(std::string_view text) {
    std::string out;
    strip_comments(text, out);
    return out;
}

void strip_comments(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Outside a comment: copy up to the next slash in one go.
        const auto* slash =
            static_cast<const char*>(std::memchr(p, '/', static_cast<std::size_t>(end - p)));
        if (slash == nullptr) {
            out.append(p, end);
            break;
        }
        out.append(p, slash);
        p = slash;
        if (p + 1 == end || (p[1] != '/' && p[1] != '*')) {
            out += '/';
            ++p;
            continue;
        }
        if (p[1] == '/') {
            const auto* newline =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            p = newline == nullptr ? end : newline; // the line feed itself is copied next
            continue;
        }
        // A block comment: every character becomes one space, line feeds stay.
        out += "  ";
        p += 2;
        while (p < end) {
            if (*p == '*' && p + 1 < end && p[1] == '/') {
                out += "  ";
                p += 2;
                break;
            }
            const auto byte = static_cast<unsigned char>(*p);
            if (*p == '\n')
                out += '\n';
            else if ((byte & 0xC0) != 0x80) // one space per character, not per byte
                out += ' ';
            ++p;
        }
    }
}

} // namespace qorva_repomap::extractor
