#pragma once
// Pools of API keys: a provider's key text may hold several keys, so that one refused or
// rate-limited key does not stop the agent.
//
//     auto pool = qorva_providers::key_rotation::SharedKeyPool::from_key_text("k1, k2\nk3");
//     auto key = pool.current_key();                  // nothing: fail with NoApiKey, send nothing
//     ... send with *key ...
//     if (status / 100 == 2) pool.mark_success(*key);
//     else if (status == 401 || status == 403 || status == 429) pool.mark_failed(*key);
//
// The pool sticks to the key that last worked, rotates through the others, and lets a refused
// or rate-limited key rest for 60 seconds. Marks and stickiness live as long as the pool.

#include <qorva_base/clock.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::key_rotation {

/// Cuts `text` at commas and at tab, line feed, form feed, carriage return and space (not at a
/// vertical tab or non-ASCII white space), trims each piece of Unicode white space and drops the
/// empty ones. Duplicates are kept.
[[nodiscard]] std::vector<std::string> split_api_keys(std::string_view text);

/// Why a key rests: the status that refused it and, for a rate limit, the wait the vendor asked.
struct RestCause {
    std::uint16_t status = 0;                             ///< 401, 403, 429; 0: not known
    std::optional<std::chrono::milliseconds> retry_after; ///< the vendor's Retry-After

    friend bool operator==(const RestCause&, const RestCause&) = default;
};

/// One key of a pool.
struct KeyEntry {
    std::string key;                                ///< exactly as handed to the vendor
    std::optional<qorva_base::SteadyTime> marked_at; ///< last refusal; absent: not resting
    RestCause cause{};                              ///< of the last refusal

    friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

/// How long the pool has no key to offer, and why.
struct KeyRest {
    RestCause cause;               ///< of the key that comes back first
    std::chrono::milliseconds left; ///< until that key may be used again

    friend bool operator==(const KeyRest&, const KeyRest&) = default;
};

/// The pool itself, without a lock: callers go through SharedKeyPool, or hold their own lock.
class KeyPool {
public:
    static constexpr std::chrono::seconds cooldown{60};

    /// The distinct non-blank keys, in first-seen order, none marked, no current key, cursor 0.
    /// The clock is read by `current_key` and `mark_failed`; it must outlive the pool.
    explicit KeyPool(const std::vector<std::string>& keys,
                     const qorva_base::Clock& clock = qorva_base::system_clock());

    /// The key to use now: the sticky key while it is usable, else the next usable key of the
    /// rotation (each entry tried at most once, advancing the cursor). When every key rests, a
    /// key rate-limited with a Retry-After that has passed is used again: the vendor said when
    /// to come back, and no other key can take its place. Nothing when the pool is empty or no
    /// key may be used. Never changes the current key or any mark.
    [[nodiscard]] std::optional<std::string_view> current_key();
    /// The first entry holding `key` becomes the current key and loses its mark.
    void mark_success(std::string_view key);
    /// The first entry holding `key` rests from now on (a repeated failure restarts the rest)
    /// and stops being the current key.
    void mark_failed(std::string_view key, RestCause cause = {});
    /// When no key may be used now: the rest of the key that comes back first (its Retry-After
    /// for a rate-limited key, else the cooldown). Nothing when the pool is empty or a key may
    /// be used.
    [[nodiscard]] std::optional<KeyRest> rest() const;

    [[nodiscard]] const std::vector<KeyEntry>& entries() const { return m_entries; }
    [[nodiscard]] std::optional<std::size_t> current() const { return m_current; }
    [[nodiscard]] std::uint64_t cursor() const { return m_cursor; }

private:
    [[nodiscard]] bool usable(const KeyEntry& entry, qorva_base::SteadyTime now) const;
    /// The time `entry` still rests at `now`, for the rule that applies when every key rests.
    [[nodiscard]] std::chrono::milliseconds left(const KeyEntry& entry, qorva_base::SteadyTime now,
                                                 bool all_resting) const;
    [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;

    std::optional<std::size_t> m_current;
    std::vector<KeyEntry> m_entries;
    std::uint64_t m_cursor = 0;
    const qorva_base::Clock* m_clock;
};

/// A pool shared between a provider and its requests behind one lock, held only for each
/// operation. Copies share the pool.
class SharedKeyPool {
public:
    explicit SharedKeyPool(const std::vector<std::string>& keys,
                           const qorva_base::Clock& clock = qorva_base::system_clock());
    /// `split_api_keys(text)` as a pool.
    [[nodiscard]] static SharedKeyPool
    from_key_text(std::string_view text, const qorva_base::Clock& clock = qorva_base::system_clock());

    /// A copy of the key to use now; nothing when no key may be used.
    [[nodiscard]] std::optional<std::string> current_key() const;
    void mark_success(std::string_view key) const;
    void mark_failed(std::string_view key, RestCause cause = {}) const;
    [[nodiscard]] std::optional<KeyRest> rest() const;
    /// Whether the pool holds no key at all.
    [[nodiscard]] bool empty() const;
    /// A copy of the pool's state, for diagnostics and tests.
    [[nodiscard]] std::vector<KeyEntry> entries() const;
    [[nodiscard]] std::optional<std::size_t> current() const;

private:
    struct Shared {
        std::mutex mutex;
        KeyPool pool;
        Shared(const std::vector<std::string>& keys, const qorva_base::Clock& clock)
            : pool(keys, clock) {}
    };
    std::shared_ptr<Shared> m_shared;
};

} // namespace qorva_providers::key_rotation
