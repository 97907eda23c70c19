// The message record reader: any bytes give a message or an error, and a message written reads
// back equal.

#include "support/fuzz.hpp"

#include <qorva_json/record.hpp>
#include <qorva_types/message.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = qorva_json::read<qorva_types::Message>(qorva_fuzz::text_of(data, size));
    if (!message) {
        (void)message.error().display();
        return 0;
    }
    const std::string written = qorva_json::write(*message);
    auto again = qorva_json::read<qorva_types::Message>(written);
    qorva_fuzz::check(again.has_value(), "a written message reads back");
    qorva_fuzz::check(*again == *message, "a written message reads back equal");
    return 0;
}
