// The host-protocol command reader: any line gives a command or an error with its text.

#include "support/fuzz.hpp"

#include <qorva_protocol/commands.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto command = qorva_protocol::parse_protocol_command(qorva_fuzz::text_of(data, size));
    if (!command) (void)command.error().display();
    return 0;
}
