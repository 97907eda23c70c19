/*
 * Picks the user-model backend at start-up and builds it. choose_user_model_backend() settles on a
 * name from the environment, handles "local" itself with a file-backed store, and passes any other
 * name to select_user_model_backend(). When that returns an error, it logs the reason and opens
 * the local file instead. Callers must expect null, which means that the local file could not be
 * opened either.
 */
#include <qorva_honcho_adapter/selection.hpp>

#include <qorva_honcho_adapter/adapter.hpp>
#include <qorva_user_model/local/local.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_honcho_adapter {

namespace qum = qorva_user_model;

namespace {

// Treats a value that is not valid UTF-8 as unset. An empty value passes, so an empty
// HONCHO_API_KEY still counts as present.
std::optional<std::string> unicode_var(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

} // namespace

std::expected<qum::SharedUserModel, qum::UserModelError> select_user_model_backend(std::string_view name,
                                                                                   const qorva_base::Environment& env) {
    // This store lives in memory only, which is why choose_user_model_backend() never asks for
    // "local" here.
    if (name == "local") return qum::local_user_model_handle(qum::LocalUserModel::in_memory());
    if (name == "honcho") {
        // Checked before the client is built, so that the error names the setting that made the
        // key necessary.
        if (!unicode_var(env, "HONCHO_API_KEY"))
            return std::unexpected(
                qum::UserModelError::config("HONCHO_API_KEY not set (required for QUORVEL_USER_MODEL_BACKEND=honcho)"));
        auto client = quorvel_honcho::live_client_from_env(env);
        if (!client) return std::unexpected(convert_error(client.error()));
        return std::make_shared<const HonchoAdapter>(std::move(*client));
    }
    return std::unexpected(qum::UserModelError::config("unknown QUORVEL_USER_MODEL_BACKEND: " + std::string(name)));
}

qum::SharedUserModel choose_user_model_backend(const std::filesystem::path& working_dir,
                                               const qorva_base::Environment& env) {
    std::string choice;
    // An explicit name wins over the key, so "local" keeps the local store even when
    // HONCHO_API_KEY is set.
    if (auto named = unicode_var(env, "QUORVEL_USER_MODEL_BACKEND")) {
        choice = std::move(*named);
    } else if (unicode_var(env, "HONCHO_API_KEY")) {
        QLOG_INFO(bootstrap_log_target, "HONCHO_API_KEY detected; auto-selecting honcho user-model backend");
        choice = "honcho";
    } else {
        QLOG_INFO(bootstrap_log_target,
                  "user-model: using local backend (set HONCHO_API_KEY or QUORVEL_USER_MODEL_BACKEND=honcho for "
                  "deeper Honcho dialectic user modeling)");
        choice = "local";
    }
    // Resolved before the branches because the direct local path and the fallback must open the
    // same file.
    const auto file = qum::resolve_user_model_file(working_dir, env);
    if (choice == "local") {
        auto store = qum::shared_local_user_model(file);
        if (!store) {
            QLOG_WARN(bootstrap_log_target, "user-model local backend init failed; skipping context block",
                      {{"error", store.error().display()}});
            return nullptr;
        }
        return std::move(*store);
    }
    // "honcho" and unknown names arrive here. The match is exact, so "Local" gives a config error,
    // a warning, and then the same file store that "local" would have opened.
    auto selected = select_user_model_backend(choice, env);
    if (selected) return std::move(*selected);
    QLOG_WARN(bootstrap_log_target, "user-model backend init failed; falling back to local",
              {{"error", selected.error().display()}, {"backend", choice}});
    auto store = qum::shared_local_user_model(file);
    if (!store) return nullptr;
    return std::move(*store);
}

} // namespace qorva_honcho_adapter
