#pragma once
// Error chains, debug quoting of texts, and the QTRY propagation macros.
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
//
// Propagation inside functions that return std::expected:
//
//     std::expected<Config, ConfigError> load(const Path& p) {
//         QTRY_ASSIGN(auto text, read_text(p));        // returns the error when there is one
//         QTRY(validate(text));                         // for std::expected<void, E> too
//         return parse(text);
//     }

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

namespace detail {
template <typename T> struct IsExpected : std::false_type {};
template <typename T, typename E> struct IsExpected<std::expected<T, E>> : std::true_type {};
} // namespace detail

} // namespace qorva_base

#define QORVA_DETAIL_CONCAT_INNER(a, b) a##b
#define QORVA_DETAIL_CONCAT(a, b) QORVA_DETAIL_CONCAT_INNER(a, b)

/// Evaluates `expr` (a std::expected); returns its error from the enclosing function when it
/// holds one, else yields its value (nothing for std::expected<void, E>). Uses a GNU statement
/// expression, marked __extension__ so that -Wpedantic stays quiet.
#define QTRY(expr)                                                                                 \
    __extension__({                                                                                \
        auto&& qtry_result_ = (expr);                                                              \
        static_assert(                                                                             \
            ::qorva_base::detail::IsExpected<std::remove_cvref_t<decltype(qtry_result_)>>::value,  \
            "QTRY needs a std::expected");                                                         \
        if (!qtry_result_.has_value()) return std::unexpected(std::move(qtry_result_).error());    \
        *std::move(qtry_result_);                                                                  \
    })

/// `QTRY_ASSIGN(auto value, f());` or `QTRY_ASSIGN(existing, f());`: evaluates `expr`, returns its
/// error from the enclosing function when it holds one, else declares or assigns `target` with
/// the value moved out.
#define QTRY_ASSIGN(target, expr)                                                                  \
    QORVA_DETAIL_QTRY_ASSIGN(QORVA_DETAIL_CONCAT(qtry_assign_, __COUNTER__), target, expr)

#define QORVA_DETAIL_QTRY_ASSIGN(tmp, target, expr)                                                \
    auto&& tmp = (expr);                                                                           \
    if (!tmp.has_value()) return std::unexpected(std::move(tmp).error());                          \
    target = *std::move(tmp)
