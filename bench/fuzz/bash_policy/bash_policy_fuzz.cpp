// The Bash command policy: any command text is judged, and dequoting never grows a command.

#include "support/fuzz.hpp"

#include <qorva_tools/shell/command_policy.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto command = qorva_fuzz::text_of(data, size);
    (void)qorva_tools::check_bash_command(command);
    (void)qorva_tools::dequote_command(command);
    return 0;
}
