#pragma once
// `quorvel-core init`: scaffolds a project with a starter `.quorvel/config.toml` and a
// `QUORVEL.md` context template at its root.
//
//     auto settings = qorva_cli::resolve_init_settings(args);      // root, model, what to write
//     if (!settings) fail("quorvel-core: init failed: " + settings.error().display_chain());
//     auto done = qorva_cli::run_init(*settings, print_to_stderr);
//
// Without `force` the init is idempotent: a file that exists is left alone with a one-line
// notice. Files are replaced atomically, so an interrupted init never leaves half a file.

#include <qorva_cli/cli.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qorva_cli {

/// The model written when neither `--model` nor `QUORVEL_MODEL` names one: the default
/// provider's default model.
[[nodiscard]] std::string_view init_placeholder_model();

struct InitSettings {
    std::filesystem::path root;
    std::string model;
    bool force = false;
    bool skip_context = false;
    friend bool operator==(const InitSettings&, const InitSettings&) = default;
};

/// The project root (`--root`, else the working directory; it must be an existing directory)
/// and the model (`--model`, else `QUORVEL_MODEL`, else the placeholder).
[[nodiscard]] std::expected<InitSettings, qorva_base::Error>
resolve_init_settings(const InitArgs& args, const qorva_base::Environment& env = qorva_base::process_environment());

/// The starter configuration for `model`.
[[nodiscard]] std::string init_config_text(std::string_view model);
/// The context template.
[[nodiscard]] std::string_view init_context_template();

/// Writes the files, one report line each on `err` ("quorvel-core: wrote …", "… skipped
/// (exists)", "quorvel-core: nothing to do (--skip-context and config exists)"). Fails when a
/// file cannot be written; files written before the failure stay.
[[nodiscard]] std::expected<void, qorva_base::Error> run_init(const InitSettings& settings,
                                                              const std::function<void(std::string_view)>& err);

} // namespace qorva_cli
