// The reply lines a subprocess plugin writes: any line gives a reply or an error with its text,
// and a reply's debug form can always be written.

#include "support/fuzz.hpp"

#include <qorva_plugin_subprocess/runner.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = qorva_plugin_subprocess::read_subprocess_response(qorva_fuzz::text_of(data, size));
    if (reply) {
        (void)qorva_plugin_subprocess::debug_form(reply->body);
    } else {
        (void)reply.error().display();
    }
    return 0;
}
