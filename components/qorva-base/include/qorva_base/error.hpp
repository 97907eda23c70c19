#pragma once
// Error chains and the debug quoting of texts.
//
//     qorva_base::Error io("Permission denied (os error 13)");
//     auto e = io.context("failed to save session");
//     e.display()        // "failed to save session"
//     e.display_chain()  // "failed to save session: Permission denied (os error 13)"
//     e.debug()          // "failed to save session\n\nCaused by:\n    Permission denied (os error
//     13)"
//
//     qorva_base::debug_quote("a\"b\n")                 // "\"a\\\"b\\n\""
//     qorva_base::debug_optional(std::string("x"))     // "Some(\"x\")"
//     qorva_base::debug_optional(std::nullopt)         // "None"

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qorva_base {

/// A message with an optional chain of causes. Copies share their causes (immutable).
class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    Error(std::string message, Error cause)
        : m_message(std::move(message)), m_cause(std::make_shared<const Error>(std::move(cause))) {}

    /// An error of any type with `display()`; its text becomes the message.
    template <typename E>
    requires requires(const E& e) {
        { e.display() } -> std::convertible_to<std::string>;
    }
    [[nodiscard]] static Error from(const E& error) { return Error(std::string(error.display())); }

    /// A new error with message `outer` whose cause is this error.
    [[nodiscard]] Error context(std::string outer) const { return Error(std::move(outer), *this); }

    [[nodiscard]] const std::string& message() const { return m_message; }
    /// The direct cause, or null.
    [[nodiscard]] const Error* cause() const { return m_cause.get(); }
    /// The message alone.
    [[nodiscard]] std::string display() const { return m_message; }
    /// The message and every cause, each after ": " ("outer: cause: root").
    [[nodiscard]] std::string display_chain() const;
    /// The message, then when there are causes a blank line, "Caused by:" and one indented line
    /// per cause (numbered "    0: ", "    1: " when there are several).
    [[nodiscard]] std::string debug() const;

    /// Same message and same chain of messages.
    friend bool operator==(const Error& a, const Error& b);

private:
    std::string m_message;
    std::shared_ptr<const Error> m_cause;
};

/// `text` between double quotes with the escapes of a debug form: \" \\ \n \r \t \0, and
/// \u{hex} for other control, format, separator (except the plain space), private-use,
/// unassigned and grapheme-extending characters; every other character as it is. Ill-formed
/// UTF-8 is shown as U+FFFD.
[[nodiscard]] std::string debug_quote(std::string_view text);

/// "Some(\"…\")" with the text quoted by `debug_quote`, or "None".
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& value);

} // namespace qorva_base

