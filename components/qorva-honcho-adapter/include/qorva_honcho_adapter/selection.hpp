#pragma once
// The choice of the engine's user-model backend at start-up.
//
//     auto backend = qorva_honcho_adapter::choose_user_model_backend(working_dir);   // may be null
//
// QUORVEL_USER_MODEL_BACKEND names the backend exactly ("local" or "honcho"); unset, the
// presence of HONCHO_API_KEY (even empty) asks for "honcho", else "local". "local" is the
// file-backed store of the working directory; a backend that cannot be built falls back to it
// with a warning; a local file that cannot be opened leaves the engine without a user model.

#include <qorva_user_model/backend.hpp>

#include <qorva_base/env.hpp>

#include <filesystem>
#include <string_view>

namespace qorva_honcho_adapter {

inline constexpr std::string_view bootstrap_log_target = "qorva_agent::bootstrap";

/// "local": an in-memory local store; "honcho": a Honcho backend over a live client from the
/// environment; anything else: Config "unknown QUORVEL_USER_MODEL_BACKEND: {name}".
[[nodiscard]] std::expected<qorva_user_model::SharedUserModel, qorva_user_model::UserModelError>
select_user_model_backend(std::string_view name, const qorva_base::Environment& env = qorva_base::process_environment());

/// The whole start-up choice with its log lines; null when the engine gets no user model.
[[nodiscard]] qorva_user_model::SharedUserModel
choose_user_model_backend(const std::filesystem::path& working_dir,
                          const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_honcho_adapter
