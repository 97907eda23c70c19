/*
 * Turns an I/O error into text, from its system code or its stored message.
 */
#include <qorva_protocol/io_error.hpp>

#include <qorva_base/fs.hpp>

namespace qorva_protocol {

std::string IoError::display() const {
    if (m_kind == Kind::Os) return qorva_base::io_error_display(m_code);
    return m_message;
}

} // namespace qorva_protocol
