// Session files and the session index: any bytes give a record or an error, and what is written
// reads back equal.

#include "support/fuzz.hpp"

#include <qorva_agent/session/session.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qorva_agent::session::Session;
    using qorva_agent::session::SessionIndex;
    const auto text = qorva_fuzz::text_of(data, size);
    if (auto session = Session::from_json(text)) {
        auto again = Session::from_json(session->to_json());
        qorva_fuzz::check(again.has_value(), "a written session reads back");
        qorva_fuzz::check(*again == *session, "a written session reads back equal");
    } else {
        (void)session.error().display();
    }
    if (auto index = SessionIndex::from_json(text)) {
        auto again = SessionIndex::from_json(index->to_json());
        qorva_fuzz::check(again.has_value(), "a written index reads back");
        qorva_fuzz::check(*again == *index, "a written index reads back equal");
    } else {
        (void)index.error().display();
    }
    return 0;
}
