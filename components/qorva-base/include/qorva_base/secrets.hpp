#pragma once
// The keys this process knows, and the masked form in which a text that repeats one is shown.
//
//     qorva_base::register_secret(loaded.api_key);              // once the key is known
//     std::string shown = qorva_base::mask_known_secrets(body);   // before it is printed or kept
//     qorva_base::mask_secret("sk-ant-0123456789");               // "sk-a••••••••6789"
//
// A vendor's error body may quote the key of the request ("Incorrect API key provided: …"),
// and that body is printed, logged and stored in the session file. Every key the program reads
// (from the configuration, the credentials files or the environment) is registered here, and
// the provider errors pass their texts through `mask_known_secrets`, so that the key shows only
// as `auth list` shows it. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qorva_base {

/// A key shorter than this (after trimming) is not registered: placeholders such as "none" or
/// "ollama" are no secret, and masking them would garble ordinary words of an error text.
inline constexpr std::size_t min_registered_secret_bytes = 8;

/// The key as `auth list` shows it: trimmed; longer than 8 bytes, its first 4 characters, eight
/// "•" and its last 4 characters; otherwise one "•" per byte, at least four.
[[nodiscard]] std::string mask_secret(std::string_view key);

/// Remembers `key` (trimmed) for `mask_known_secrets`; shorter ones than
/// `min_registered_secret_bytes` and ones already known are ignored.
void register_secret(std::string_view key);

/// `text` with every occurrence of a registered key replaced by `mask_secret` of it, longer keys
/// first (a key that holds another is masked whole). Unchanged when no key occurs.
[[nodiscard]] std::string mask_known_secrets(std::string_view text);

/// Whether `text` holds a registered key anywhere in it.
[[nodiscard]] bool holds_known_secret(std::string_view text);

/// Forgets every registered key. For tests.
void clear_registered_secrets();

} // namespace qorva_base
