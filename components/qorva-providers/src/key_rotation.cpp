/*
 * Holds a set of API keys, picks the one to use next and rests keys that failed. KeyPool stays
 * with the last key that succeeded and otherwise goes round the keys that are not resting; it
 * takes no lock itself. SharedKeyPool keeps such a pool behind a shared pointer and locks its
 * mutex around each operation. Callers draw a key with current_key and report the outcome with
 * mark_success or mark_failed, which find the entry by the key's text.
 */
#include <qorva_providers/key_rotation.hpp>

#include <qorva_base/text.hpp>

namespace qorva_providers::key_rotation {

namespace {

bool is_key_separator(char c) {
    return c == ',' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

} // namespace

std::vector<std::string> split_api_keys(std::string_view text) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    // Runs one step past the end, so the end of the text closes the last key as a separator would.
    // For "a, b" the pieces are "a", an empty one between comma and space, which is dropped, and
    // "b".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_key_separator(text[i])) continue;
        const std::string_view piece = qorva_base::trim(text.substr(start, i - start));
        if (!piece.empty()) keys.emplace_back(piece);
        start = i + 1;
    }
    return keys;
}

KeyPool::KeyPool(const std::vector<std::string>& keys, const qorva_base::Clock& clock)
    : m_clock(&clock) {
    // Blank and repeated keys are left out. Lookups go by text and stop at the first match, so a
    // second copy could never be marked. The pool keeps a pointer to the clock, which must outlive
    // it.
    for (const auto& key : keys) {
        if (qorva_base::trim(key).empty()) continue;
        if (find(key)) continue;
        m_entries.push_back({key, std::nullopt});
    }
}

// Applies the full cooldown, whatever delay the vendor named; only left takes that delay into
// account.
bool KeyPool::usable(const KeyEntry& entry, qorva_base::SteadyTime now) const {
    if (!entry.marked_at) return true;
    // A clock reading before the mark counts as no time passed.
    const auto elapsed = now > *entry.marked_at ? now - *entry.marked_at
                                                : qorva_base::SteadyTime::duration::zero();
    return elapsed >= cooldown;
}

// Gives the time until the key may be used again. When all_resting is set, a 429 with a
// retry_after shorter than the cooldown ends the rest sooner: with 5 s named and 2 s passed, 3 s
// are left.
std::chrono::milliseconds KeyPool::left(const KeyEntry& entry, qorva_base::SteadyTime now,
                                        bool all_resting) const {
    using std::chrono::milliseconds;
    if (!entry.marked_at) return milliseconds::zero();
    const auto elapsed = now > *entry.marked_at ? now - *entry.marked_at
                                                : qorva_base::SteadyTime::duration::zero();
    auto rest = std::chrono::duration_cast<qorva_base::SteadyTime::duration>(cooldown);
    if (all_resting && entry.cause.status == 429 && entry.cause.retry_after &&
        *entry.cause.retry_after < rest)
        rest = *entry.cause.retry_after;
    if (elapsed >= rest) return milliseconds::zero();
    // Rounded up, so that a wait of `left` always reaches the end of the rest.
    return std::chrono::ceil<milliseconds>(rest - elapsed);
}

std::optional<std::size_t> KeyPool::find(std::string_view key) const {
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].key == key) return i;
    }
    return std::nullopt;
}

// Tries the current key, then the others in turn, then a resting key whose retry_after has passed.
// The returned view points into the pool's entry.
std::optional<std::string_view> KeyPool::current_key() {
    if (m_entries.empty()) return std::nullopt;
    const auto now = m_clock->now_steady();
    if (m_current && usable(m_entries[*m_current], now)) return m_entries[*m_current].key;
    for (std::size_t tries = 0; tries < m_entries.size(); ++tries) {
        const auto index = static_cast<std::size_t>(m_cursor % m_entries.size());
        // Advances past resting keys too, so the next draw starts behind the key handed out. With
        // three keys and the cursor at 4, the order tried is 1, 2, 0.
        ++m_cursor;
        if (usable(m_entries[index], now)) return m_entries[index].key;
    }
    // Every key rests: one whose rate limit the vendor said is over may go again.
    for (const auto& entry : m_entries) {
        if (entry.cause.status == 429 && entry.cause.retry_after &&
            left(entry, now, true) == std::chrono::milliseconds::zero())
            return entry.key;
    }
    return std::nullopt;
}

// Reports the shortest wait and its cause, or nothing when the pool is empty or some key could go
// now. Waits of 30 s and 10 s give the 10 s one; on a tie the earlier key stays.
std::optional<KeyRest> KeyPool::rest() const {
    if (m_entries.empty()) return std::nullopt;
    const auto now = m_clock->now_steady();
    std::optional<KeyRest> first;
    for (const auto& entry : m_entries) {
        const auto wait = left(entry, now, true);
        if (wait == std::chrono::milliseconds::zero()) return std::nullopt;
        if (!first || wait < first->left) first = KeyRest{entry.cause, wait};
    }
    return first;
}

// Makes the key current, so later draws stay with it, and ends its rest. A key the pool does not
// hold is ignored.
void KeyPool::mark_success(std::string_view key) {
    const auto index = find(key);
    if (!index) return;
    m_current = *index;
    m_entries[*index].marked_at.reset();
    m_entries[*index].cause = {};
}

void KeyPool::mark_failed(std::string_view key, RestCause cause) {
    const auto index = find(key);
    if (!index) return;
    // A repeated failure starts the rest again from now.
    m_entries[*index].marked_at = m_clock->now_steady();
    m_entries[*index].cause = cause;
    // Only the failure of the current key clears it; a late failure of another key leaves the
    // current one in place.
    if (m_current == index) m_current.reset();
}

SharedKeyPool::SharedKeyPool(const std::vector<std::string>& keys, const qorva_base::Clock& clock)
    : m_shared(std::make_shared<Shared>(keys, clock)) {}

SharedKeyPool SharedKeyPool::from_key_text(std::string_view text, const qorva_base::Clock& clock) {
    return SharedKeyPool(split_api_keys(text), clock);
}

std::optional<std::string> SharedKeyPool::current_key() const {
    std::lock_guard lock(m_shared->mutex);
    const auto key = m_shared->pool.current_key();
    if (!key) return std::nullopt;
    // Copied while the lock is held, because the view points into an entry that other threads
    // share.
    return std::string(*key);
}

void SharedKeyPool::mark_success(std::string_view key) const {
    std::lock_guard lock(m_shared->mutex);
    m_shared->pool.mark_success(key);
}

void SharedKeyPool::mark_failed(std::string_view key, RestCause cause) const {
    std::lock_guard lock(m_shared->mutex);
    m_shared->pool.mark_failed(key, cause);
}

std::optional<KeyRest> SharedKeyPool::rest() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pool.rest();
}

bool SharedKeyPool::empty() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pool.entries().empty();
}

// Returns a copy. It locks separately from current, so an index and a list fetched by two calls
// may reflect different moments.
std::vector<KeyEntry> SharedKeyPool::entries() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pool.entries();
}

std::optional<std::size_t> SharedKeyPool::current() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->pool.current();
}

} // namespace qorva_providers::key_rotation
