#pragma once
// The I/O error of the protocol writer and its outputs.

#include <string>
#include <system_error>
#include <utility>

namespace qorva_protocol {

class IoError {
public:
    enum class Kind {
        /// The operating system refused a read or write (`code()` holds its error); produced by
        /// file-descriptor outputs and the command reader.
        Os,
        /// Anything else, with a text of its own: "protocol writer lock poisoned", "failed to
        /// serialize protocol event: …", or an output's own complaint.
        Other,
    };

    [[nodiscard]] static IoError os(std::error_code code) { return IoError(Kind::Os, code, {}); }
    [[nodiscard]] static IoError other(std::string message) {
        return IoError(Kind::Other, {}, std::move(message));
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::error_code code() const { return m_code; }
    /// Os: "Broken pipe (os error 32)"; Other: the message.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(Kind kind, std::error_code code, std::string message)
        : m_kind(kind), m_code(code), m_message(std::move(message)) {}

    Kind m_kind;
    std::error_code m_code;
    std::string m_message;
};

} // namespace qorva_protocol
