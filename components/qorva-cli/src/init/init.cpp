#include <qorva_cli/init/init.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_cli/trust_record.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/toml/writer.hpp>

#include <fmt/format.h>

#include <system_error>

namespace qorva_cli {

namespace fs = std::filesystem;

std::string_view init_placeholder_model() {
    return qorva_config::default_model_for(qorva_config::ProviderType::Kind::Anthropic);
}

std::expected<InitSettings, qorva_base::Error> resolve_init_settings(const InitArgs& args,
                                                                      const qorva_base::Environment& env) {
    InitSettings settings;
    settings.force = args.force;
    settings.skip_context = args.skip_context;

    std::error_code ec;
    if (args.root) {
        settings.root = fs::absolute(*args.root, ec);
        if (ec) return std::unexpected(qorva_base::Error(fmt::format("cannot resolve '{}': {}", args.root->string(), ec.message())));
    } else {
        settings.root = fs::current_path(ec);
        if (ec) return std::unexpected(qorva_base::Error(fmt::format("cannot read the working directory: {}", ec.message())));
    }
    if (!fs::is_directory(settings.root, ec))
        return std::unexpected(qorva_base::Error(fmt::format("project root '{}' is not a directory", settings.root.string())));

    if (args.model) {
        const std::string_view model = qorva_base::trim(*args.model);
        if (model.empty()) return std::unexpected(qorva_base::Error("--model must not be empty"));
        settings.model = std::string(model);
    } else if (auto from_env = qorva_base::env_non_blank(env, "QUORVEL_MODEL")) {
        settings.model = std::string(qorva_base::trim(*from_env));
    } else {
        settings.model = std::string(init_placeholder_model());
    }
    return settings;
}

std::string init_config_text(std::string_view model) {
    return fmt::format("# quorvel-core project configuration\n"
                       "# Settings here apply to this project; see the user configuration for the rest.\n"
                       "\n"
                       "[default]\n"
                       "model = {}\n",
                       qorva_config::toml_string(model));
}

std::string_view init_context_template() {
    return "# Project context\n"
           "\n"
           "This file is read into the agent's system prompt in this project.\n"
           "Describe what the agent should know here:\n"
           "\n"
           "- what the project is and how it is laid out;\n"
           "- how to build it and run its tests;\n"
           "- conventions to follow (style, naming, commit messages);\n"
           "- things to avoid.\n";
}

namespace {

enum class Outcome { Wrote, Skipped };

std::expected<Outcome, qorva_base::Error> write_unless_present(const fs::path& path, std::string_view text, bool force,
                                                              std::optional<unsigned> mode = std::nullopt) {
    std::error_code ec;
    // A dangling link counts as present too: it is the user's, not ours to follow or replace.
    if (!force && (fs::exists(fs::symlink_status(path, ec)))) return Outcome::Skipped;
    if (auto made = qorva_base::ensure_dir(path.parent_path()); !made)
        return std::unexpected(qorva_base::Error(fmt::format("cannot create '{}': {}", path.parent_path().string(), made.error().message())));
    if (auto done = qorva_base::write_file_atomic(path, text, {.mode = mode}); !done)
        return std::unexpected(qorva_base::Error(fmt::format("cannot write '{}': {}", path.string(), done.error().message())));
    return Outcome::Wrote;
}

} // namespace

std::expected<void, qorva_base::Error> run_init(const InitSettings& settings,
                                                const std::function<void(std::string_view)>& err) {
    static constexpr std::string_view kContext = "QUORVEL.md";

    // The project file the configuration loader reads in this directory, so that the model
    // written here is the one the next run uses.
    const fs::path config_path = qorva_config::project_config_file(settings.root).path;
    const std::string kConfig = config_path.lexically_relative(settings.root).string();
    // Owner-only like every configuration file: a key added to it later is nobody else's.
    // The file this program writes at the user's request is accepted as written, when the
    // project stood as the user accepted it (or had nothing to accept) just before.
    std::expected<Outcome, qorva_base::Error> config = Outcome::Skipped;
    auto written = qorva_config::write_accepted_project_file(
        settings.root, trust_record_lock(), [&]() -> std::expected<void, std::string> {
            config = write_unless_present(config_path, init_config_text(settings.model), settings.force,
                                          qorva_base::kPrivateFileMode);
            if (!config) return std::unexpected(config.error().display());
            return {};
        });
    if (!config) return std::unexpected(config.error());
    if (!written) return std::unexpected(qorva_base::Error(written.error()));
    if (settings.skip_context && *config == Outcome::Skipped) {
        err("quorvel-core: nothing to do (--skip-context and config exists)\n");
        return {};
    }
    err(*config == Outcome::Wrote ? fmt::format("quorvel-core: wrote {}\n", kConfig)
                                  : fmt::format("quorvel-core: {} skipped (exists)\n", kConfig));
    if (settings.skip_context) return {};

    auto context = write_unless_present(settings.root / "QUORVEL.md", init_context_template(), settings.force);
    if (!context) return std::unexpected(context.error());
    err(*context == Outcome::Wrote ? fmt::format("quorvel-core: wrote {}\n", kContext)
                                   : fmt::format("quorvel-core: {} skipped (exists)\n", kContext));
    return {};
}

} // namespace qorva_cli
