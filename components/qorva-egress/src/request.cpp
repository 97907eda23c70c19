/*
 * Keeps a request's header fields and decides whether a redirect is followed. Fields stay in the
 * order they were added and a name may occur more than once; lookups ignore ASCII case through
 * header_name_equals. Each field carries a sensitivity mark, by which remove_sensitive drops it
 * and describe_for_log hides its value.
 */
#include <algorithm>
#include <qorva_egress/request.hpp>

namespace qorva_egress {

namespace {
// Changes A to Z only, so unlike std::tolower it does not depend on the locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
    m_fields.reserve(fields.size());
    // Fields given this way are all Plain; a sensitive value has to come through append or set.
    for (const auto& [name, value] : fields)
        m_fields.push_back({name, value, Sensitivity::Plain});
}

void Headers::append(std::string name, std::string value, Sensitivity sensitivity) {
    m_fields.push_back({std::move(name), std::move(value), sensitivity});
}

// The first match is overwritten in place and keeps its position; later fields of that name are
// removed.
void Headers::set(std::string name, std::string value, Sensitivity sensitivity) {
    auto first = std::find_if(m_fields.begin(), m_fields.end(), [&](const HeaderField& f) {
        return header_name_equals(f.name, name);
    });
    if (first == m_fields.end()) {
        append(std::move(name), std::move(value), sensitivity);
        return;
    }
    *first = {std::move(name), std::move(value), sensitivity};
    // Removal starts after `first`, so `first` stays valid while the predicate reads its name. The
    // parameter `name` has been moved from by now and cannot be compared.
    const auto keep = std::distance(m_fields.begin(), first) + 1;
    m_fields.erase(std::remove_if(m_fields.begin() + keep, m_fields.end(),
                                  [&](const HeaderField& f) {
                                      return header_name_equals(f.name, first->name);
                                  }),
                   m_fields.end());
}

std::size_t Headers::remove(std::string_view name) {
    const auto before = m_fields.size();
    std::erase_if(m_fields, [&](const HeaderField& f) { return header_name_equals(f.name, name); });
    return before - m_fields.size();
}

std::size_t Headers::remove_sensitive() {
    const auto before = m_fields.size();
    std::erase_if(m_fields,
                  [](const HeaderField& f) { return f.sensitivity == Sensitivity::Sensitive; });
    return before - m_fields.size();
}

std::string describe_for_log(const Headers& headers) {
    std::string out;
    for (const auto& field : headers) {
        if (!out.empty()) out += "; ";
        out += field.name;
        out += ": ";
        // A sensitive value shows only its length: a 12-byte one is logged as "<12 bytes>".
        if (field.sensitivity == Sensitivity::Sensitive) {
            out += "<" + std::to_string(field.value.size()) + " bytes>";
        } else {
            out += field.value;
        }
    }
    return out;
}

// Removing and adding are separate passes. In a single pass, the second of two replacement fields
// with one name would erase the first.
void Headers::replace_all(const Headers& replacement) {
    for (const auto& field : replacement.m_fields)
        remove(field.name);
    for (const auto& field : replacement.m_fields)
        m_fields.push_back(field);
}

// Returns the first match. The view points into the stored field, so it must not be used after the
// list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& field : m_fields) {
        if (header_name_equals(field.name, name)) return std::string_view(field.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& field : m_fields) {
        if (header_name_equals(field.name, name)) values.emplace_back(field.value);
    }
    return values;
}

bool Headers::contains(std::string_view name) const {
    return get(name).has_value();
}

RedirectPolicy RedirectPolicy::none() {
    return RedirectPolicy();
}

RedirectPolicy RedirectPolicy::limited(std::size_t max_redirects) {
    RedirectPolicy policy;
    policy.m_kind = Kind::Limited;
    policy.m_max = max_redirects;
    return policy;
}

RedirectPolicy RedirectPolicy::custom(RedirectCallback callback) {
    RedirectPolicy policy;
    policy.m_kind = Kind::Custom;
    policy.m_callback = std::make_shared<const RedirectCallback>(std::move(callback));
    return policy;
}

RedirectDecision RedirectPolicy::decide(const RedirectAttempt& attempt) const {
    switch (m_kind) {
    case Kind::None:
        return RedirectDecision::stop();
    case Kind::Limited:
        // `previous` holds the original URL too: with a limit of 10 the tenth redirect is still
        // followed and the eleventh fails.
        if (attempt.previous.size() > m_max) return RedirectDecision::fail("too many redirects");
        return RedirectDecision::follow();
    case Kind::Custom:
        // An empty callback stops the redirect instead of being called.
        if (!*m_callback) return RedirectDecision::stop();
        return (*m_callback)(attempt);
    }
    return RedirectDecision::stop();
}

} // namespace qorva_egress
