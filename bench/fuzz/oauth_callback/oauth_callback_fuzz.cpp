// The request target of the sign-in callback that a browser (or anything else on the machine)
// sends to the loopback listener. Values are valid UTF-8; a callback is accepted only with the
// expected state and a code, and never when the provider reported an error.

#include "support/fuzz.hpp"

#include <qorva_agent/oauth/flow.hpp>
#include <qorva_base/utf8.hpp>

namespace oauth = qorva_agent::oauth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The listener reads the request line as UTF-8 with bad bytes replaced.
    const std::string target = qorva_base::to_utf8_lossy(qorva_fuzz::text_of(data, size));
    const oauth::CallbackParams params = oauth::parse_callback_query(target);
    for (const auto* value : {&params.code, &params.state, &params.error}) {
        qorva_fuzz::check(!*value || qorva_base::is_valid_utf8(**value), "callback values are valid UTF-8");
    }

    auto with_other_state = oauth::validate_callback(params, "expected-state-9f2c");
    qorva_fuzz::check(!with_other_state || params.state == "expected-state-9f2c",
                      "a callback with another state is refused");
    if (params.state) {
        auto own = oauth::validate_callback(params, *params.state);
        qorva_fuzz::check(own.has_value() == (!params.error && params.code.has_value()),
                          "a callback with its state is accepted exactly when it has a code and no error");
        if (own) qorva_fuzz::check(*own == *params.code, "the accepted code is the one sent");
    }
    return 0;
}
