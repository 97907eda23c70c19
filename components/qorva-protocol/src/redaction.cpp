/*
 * Replaces registered strings in a text with a fixed marker and lets several SharedStringList
 * objects share one list. Each object points to a list object with its own mutex, while the outer
 * mutex guards just that pointer. Once two objects share a list, a replace through either is seen
 * by both.
 */
#include <qorva_protocol/redaction.hpp>

#include <utility>

namespace qorva_protocol {

namespace {

constexpr std::string_view redacted = "[REDACTED]";

// The needle must not be empty: it would match at the same position forever. Text "abcabc" with
// needle "bc" gives "a[REDACTED]a[REDACTED]".
std::string replace_all(std::string_view text, std::string_view needle) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t hit = text.find(needle, start);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(start, hit - start));
        out.append(redacted);
        start = hit + needle.size();
    }
    out.append(text.substr(start));
    return out;
}

} // namespace

SharedStringList::SharedStringList() : m_list(std::make_shared<ListObject>()) {}

std::shared_ptr<SharedStringList::ListObject> SharedStringList::list() const {
    std::lock_guard lock(m_mutex);
    return m_list;
}

void SharedStringList::replace(std::vector<std::string> values) {
    // The local pointer keeps the list and its mutex alive even if another thread repoints this
    // object meanwhile.
    auto target = list();
    std::unique_lock lock(target->mutex);
    target->values = std::move(values);
}

std::vector<std::string> SharedStringList::values() const {
    auto target = list();
    std::shared_lock lock(target->mutex);
    return target->values;
}

void share_string_list(SharedStringList& target, const SharedStringList& source) {
    if (&target == &source) return;
    // The source's lock is released again before the target's is taken, so two opposite calls
    // cannot deadlock.
    auto shared = source.list();
    std::shared_ptr<SharedStringList::ListObject> former; // released outside the lock
    std::lock_guard lock(target.m_mutex);
    former = std::exchange(target.m_list, std::move(shared));
}

std::string redact_registered_values(const SharedStringList& list, std::string_view text) {
    auto target = list.list();
    std::shared_lock lock(target->mutex);
    std::string out(text);
    // Values are applied in list order, each to the result of the one before.
    for (const auto& value : target->values) {
        if (value.empty() || out.find(value) == std::string::npos) continue;
        out = replace_all(out, value);
    }
    return out;
}

} // namespace qorva_protocol
