// The replay of a session's write-ahead log: any bytes in the log give a session or an error
// naming the log, both when the session file is there and when the log is all that is left.

#include "support/fuzz.hpp"

#include <qorva_agent/session/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_testkit/clock.hpp>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path fresh_directory() {
    const fs::path& root = qorva_fuzz::scratch_dir();
    std::error_code ec;
    fs::remove_all(root / "sessions", ec);
    return root / "sessions";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qorva_agent::session;
    const auto log = qorva_fuzz::text_of(data, size);
    const qorva_testkit::FakeClock clock;
    for (const bool with_session_file : {true, false}) {
        const SessionStore store(fresh_directory(), 100, clock);
        auto session = store.create_session("anthropic", "m", "/w", std::string("abcdef012345"));
        if (!session) return 0;
        session->messages.push_back(
            qorva_types::Message::text(qorva_types::Role::User, "kept"));
        if (with_session_file) {
            qorva_fuzz::check(store.save_session(*session).has_value(), "the session is saved");
            qorva_fuzz::check(store.update_index(*session).has_value(), "the session is indexed");
        }
        if (!qorva_base::write_file_atomic(SessionStore::wal_path(store.directory(), *session),
                                           log, {})) {
            return 0;
        }
        auto loaded = store.load_session("abcdef012345");
        if (!loaded) {
            (void)loaded.error().display();
            continue;
        }
        if (with_session_file) {
            qorva_fuzz::check(!loaded->messages.empty() &&
                                  loaded->messages.front() == session->messages.front(),
                              "the saved messages come first");
        }
    }
    return 0;
}
