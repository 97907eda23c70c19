/*
 * Keeps a process-wide list of secret strings and replaces their occurrences in text with a masked
 * form. Registration trims a key and skips short or repeated ones; masking, testing and clearing
 * work on the same list under one mutex. A key is found only in text passed in after its
 * registration.
 */
#include <algorithm>
#include <mutex>
#include <qorva_base/secrets.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <vector>

namespace qorva_base {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::string> keys; // longest first
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

std::string mask_secret(std::string_view key) {
    const std::string_view trimmed = trim(key);
    if (trimmed.size() > 8) {
        const std::string_view head = truncate_to_code_points(trimmed, 4);
        // The last four characters: step back over four character starts.
        std::size_t start = trimmed.size();
        for (int seen = 0; seen < 4 && start > 0;) {
            --start;
            // UTF-8 continuation bytes look like 10xxxxxx and are not counted, so start ends on
            // the first byte of a character.
            if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++seen;
        }
        std::string out(head);
        // The bullet count is fixed, so the result does not tell the key's length: "abcdefghijkl"
        // gives "abcd", eight bullets, "ijkl".
        for (int i = 0; i < 8; ++i)
            out += "\u2022";
        out += trimmed.substr(start);
        return out;
    }
    std::string out;
    // A short key shows none of its characters; a 2-byte key gives four bullets.
    for (std::size_t i = 0; i < std::max<std::size_t>(trimmed.size(), 4); ++i)
        out += "\u2022";
    return out;
}

void register_secret(std::string_view key) {
    const std::string_view trimmed = trim(key);
    if (trimmed.size() < min_registered_secret_bytes) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.keys.begin(), r.keys.end(), trimmed) != r.keys.end()) return;
    // Inserting before the first shorter key keeps the order, so a key that contains another is
    // masked whole before the shorter one could break it up.
    const auto at = std::find_if(r.keys.begin(), r.keys.end(), [&](const std::string& known) {
        return known.size() < trimmed.size();
    });
    r.keys.insert(at, std::string(trimmed));
}

std::string mask_known_secrets(std::string_view text) {
    std::string out(text);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const std::string& key : r.keys) {
        std::size_t at = out.find(key);
        if (at == std::string::npos) continue;
        const std::string masked = mask_secret(key);
        while (at != std::string::npos) {
            out.replace(at, key.size(), masked);
            // The search resumes behind the inserted mask, whose length may differ from the key's.
            at = out.find(key, at + masked.size());
        }
    }
    return out;
}

bool holds_known_secret(std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.keys.begin(), r.keys.end(),
                       [text](const std::string& key) { return text.find(key) != std::string_view::npos; });
}

void clear_registered_secrets() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.keys.clear();
}

} // namespace qorva_base
