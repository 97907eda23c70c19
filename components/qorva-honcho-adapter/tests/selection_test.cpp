/*
 * Checks how the user-model backend is picked from environment variables, and what gets logged on
 * the way. The first test runs a table of environments through choose_user_model_backend and
 * compares the backend's name and the captured log records with each row. The second makes the
 * local backend fail and expects a null result with a warning. The third calls
 * select_user_model_backend directly, where an unknown name comes back as an error instead of a
 * fallback. Each test sets its variables before the call that depends on them.
 */
#include <qorva_honcho_adapter/selection.hpp>
#include <qorva_user_model/local/local.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace qha = qorva_honcho_adapter;

namespace {

// For the two optionals, nullopt means the variable is unset and "" means it is set but empty. The
// difference matters: an empty key still selects honcho, and an empty backend variable is refused
// as an unknown name, while an unset one gives no warning.
struct SelectionCase {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> key;
    const char* backend;      ///< the installed backend's name
    const char* info;         ///< "" when none
    const char* warning_error; ///< "" when no warning
};

TEST(UserModelSelectionTest, ChoiceFromTheEnvironment) {
    const char* local_info = "user-model: using local backend (set HONCHO_API_KEY or QUORVEL_USER_MODEL_BACKEND=honcho "
                             "for deeper Honcho dialectic user modeling)";
    const char* honcho_info = "HONCHO_API_KEY detected; auto-selecting honcho user-model backend";
    const SelectionCase cases[] = {
        {"nothing set", std::nullopt, std::nullopt, "local", local_info, ""},
        {"key present", std::nullopt, "k", "honcho", honcho_info, ""},
        {"empty key present", std::nullopt, "", "honcho", honcho_info, ""},
        {"variable honcho with key", "honcho", "k", "honcho", "", ""},
        {"variable local with key", "local", "k", "local", "", ""},
        {"variable honcho without key", "honcho", std::nullopt, "local", "",
         "backend config: HONCHO_API_KEY not set (required for QUORVEL_USER_MODEL_BACKEND=honcho)"},
        {"capitalised", "Honcho", "k", "local", "", "backend config: unknown QUORVEL_USER_MODEL_BACKEND: Honcho"},
        {"LOCAL", "LOCAL", std::nullopt, "local", "", "backend config: unknown QUORVEL_USER_MODEL_BACKEND: LOCAL"},
        {"empty variable", "", std::nullopt, "local", "", "backend config: unknown QUORVEL_USER_MODEL_BACKEND: "},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir dir;
        qorva_testkit::EnvScope env;
        env.set("QORVA_MEMORY_DIR", dir.path().string());
        if (c.variable) env.set("QUORVEL_USER_MODEL_BACKEND", *c.variable); else env.unset("QUORVEL_USER_MODEL_BACKEND");
        if (c.key) env.set("HONCHO_API_KEY", *c.key); else env.unset("HONCHO_API_KEY");
        env.set("HONCHO_BASE_URL", "http://127.0.0.1:9");
        // Capturing has to start before the choice is made, since the records checked below are
        // logged during that call.
        qorva_base::LogCapture logs;
        auto backend = qha::choose_user_model_backend(dir.path() / "work");
        ASSERT_NE(backend, nullptr) << c.name;
        EXPECT_EQ(backend->name(), c.backend) << c.name;
        // These stay empty when no matching record arrives, so a row with "" also asserts that
        // nothing was logged at that level.
        std::string info;
        std::string warning;
        std::string warning_backend;
        for (const auto& record : logs.records_for(qha::bootstrap_log_target)) {
            if (record.level == qorva_base::LogLevel::Info) info = record.message;
            if (record.level == qorva_base::LogLevel::Warn) {
                EXPECT_EQ(record.message, "user-model backend init failed; falling back to local") << c.name;
                for (const auto& [field, value] : record.fields) {
                    if (field == "error") warning = std::get<std::string>(value.storage());
                    if (field == "backend") warning_backend = std::get<std::string>(value.storage());
                }
            }
        }
        EXPECT_EQ(info, c.info) << c.name;
        EXPECT_EQ(warning, c.warning_error) << c.name;
        // Dereferencing the variable relies on every row that expects a warning also setting it; a
        // new row must keep to that.
        if (*c.warning_error != '\0') {
            EXPECT_EQ(warning_backend, *c.variable) << c.name;
        }
    }
}

TEST(UserModelSelectionTest, BrokenLocalFileLeavesNoBackend) {
    qorva_testkit::TempDir dir;
    qorva_testkit::EnvScope env;
    env.unset("QORVA_MEMORY_DIR");
    env.unset("OSTREL_MEMORY_DIR");
    env.set("QUORVEL_USER_MODEL_BACKEND", "local");
    env.set("QUORVEL_HOME", (dir.path() / "home").string());
    const auto file = qorva_user_model::resolve_user_model_file(dir.path() / "w");
    // An ofstream does not create missing directories, so without this the broken file would never
    // be written.
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file) << "{}"; }
    qorva_base::LogCapture logs;
    // Local is itself the fallback, so its failure leaves nothing to return.
    EXPECT_EQ(qha::choose_user_model_backend(dir.path() / "w"), nullptr);
    bool warned = false;
    for (const auto& record : logs.records_for(qha::bootstrap_log_target))
        warned |= record.message == "user-model local backend init failed; skipping context block";
    EXPECT_TRUE(warned);
}

TEST(UserModelSelectionTest, SelectorNames) {
    // The key lets the honcho selection succeed; without one it is an error, as the table above
    // shows.
    qorva_testkit::EnvScope env{{"HONCHO_API_KEY", "k"}};
    EXPECT_EQ((*qha::select_user_model_backend("local"))->name(), "local");
    EXPECT_EQ((*qha::select_user_model_backend("honcho"))->name(), "honcho");
    EXPECT_EQ(qha::select_user_model_backend("x").error().display(), "backend config: unknown QUORVEL_USER_MODEL_BACKEND: x");
}

} // namespace
