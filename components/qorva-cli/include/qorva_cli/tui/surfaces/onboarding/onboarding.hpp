#pragma once
// The first-run wizard: connect a provider (a pasted key, recognised by its prefix and checked
// with one live request; a key found in the environment; a local Ollama server; or skip), ask
// the user's name, write the user configuration and hand over to the workspace.
//
//     auto wizard = std::make_unique<qorva_cli::tui::OnboardingSurface>(
//         qorva_cli::tui::scan_provider_keys(qorva_base::process_environment()));
//     wizard->handle_paste("sk-ant-…", app);           // while the key field has the focus
//     wizard->draw(frame, body, app, theme);           // takes up finished checks first
//
// The key check and the Ollama probe run on threads of their own and answer over one-shot
// channels that `draw` reads without waiting; dropping the receiving end is the only way to
// cancel one: the request runs to its end and its answer is thrown away.

#include <qorva_cli/providers/provider_id.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_base/env.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_term/widgets/widgets.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::tui {

enum class OnboardingStep : std::uint8_t {
    Connect = 0, PickProvider = 1, Validating = 2, ProbingOllama = 3, KeysSaved = 4, Name = 5, Ready = 6,
    /// The local server holds several models: the user picks the one the workspace talks to.
    PickOllamaModel = 7,
};
enum class ConnectChoice : std::uint8_t { ApiKey = 0, Ollama = 1, Skip = 2 };
enum class ConnectMode : std::uint8_t { Keys = 0, Ollama = 1, Skipped = 2, Unset = 3 };
/// What the last probe of the local Ollama server found; unknown until one has answered.
enum class OllamaReachability : std::uint8_t { Unreachable, Reachable, Unknown };

/// A key found in the environment: the trimmed value, the variable and the provider.
struct DetectedKey {
    std::string key;
    std::string env_var;
    providers::ProviderId provider = providers::ProviderId::Anthropic;
    friend bool operator==(const DetectedKey&, const DetectedKey&) = default;
};

struct SavedKey {
    providers::ProviderId provider = providers::ProviderId::Anthropic;
    std::string key;
    /// The endpoint the key was checked at when the command line or the environment named one
    /// (--base-url, BASE_URL): the saved configuration keeps it as the provider's `base_url`.
    std::optional<std::string> base_url;
    friend bool operator==(const SavedKey&, const SavedKey&) = default;
};

/// What a key check answered: no error when the key was accepted.
struct KeyCheckResult {
    providers::ProviderId provider = providers::ProviderId::Anthropic;
    std::optional<std::string> error;
};

/// What writing the configuration gave: the path written (as display text) or the error text.
struct SaveResult {
    bool failed = false;
    std::string text;
    friend bool operator==(const SaveResult&, const SaveResult&) = default;
};

/// What the probe of the local Ollama server found: whether it answered, and its models in
/// the order it lists them.
struct OllamaAnswer {
    bool reachable = false;
    std::vector<std::string> models;
    friend bool operator==(const OllamaAnswer&, const OllamaAnswer&) = default;
};

/// The provider keys of the environment, in the fixed scan order (ANTHROPIC_API_KEY,
/// OPENAI_API_KEY, OPENROUTER_API_KEY, GEMINI_API_KEY, GOOGLE_API_KEY, GROQ_API_KEY, …):
/// set, valid UTF-8 and not blank after trimming; the first key of a provider wins.
[[nodiscard]] std::vector<DetectedKey> scan_provider_keys(const qorva_base::Environment& env);

/// What the wizard reaches outside itself; the defaults are the real services.
struct OnboardingServices {
    /// Checks a key for a provider at the endpoint the run would use (the command line's
    /// --base-url when given, third argument): nothing when accepted, else the reason. Blocking.
    std::function<std::optional<std::string>(providers::ProviderId, std::string, std::optional<std::string>)>
        validate_key;
    /// Whether the local Ollama server answered at all, and the models it listed. Blocking.
    std::function<OllamaAnswer()> probe_ollama;
    /// The user configuration file.
    std::function<std::filesystem::path()> config_path;
    /// The environment `shorten_home_path` reads HOME from.
    const qorva_base::Environment* env = nullptr;

    [[nodiscard]] static OnboardingServices real();
};

class OnboardingSurface final : public Surface {
public:
    explicit OnboardingSurface(std::vector<DetectedKey> detected, OnboardingServices services = OnboardingServices::real());

    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Onboarding; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void handle_paste(std::string text, App& app) override;

    /// Starts checking the key field's (trimmed) text for `provider`.
    void start_key_validation(providers::ProviderId provider);
    /// Starts probing the local Ollama server.
    void probe_ollama();
    /// Writes the configuration from the saved keys and the name; records `save_result`.
    void save_onboarding(bool overwrite);
    /// Takes up a finished key check and Ollama probe (the start of every draw).
    void take_up_results();

    OnboardingStep step = OnboardingStep::Connect;
    ConnectChoice choice = ConnectChoice::ApiKey;
    bool editing_key = false;
    qorva_term::TextInput key_input;
    qorva_term::TextInput name_input;
    std::vector<DetectedKey> detected;
    std::vector<SavedKey> saved;
    /// The provider highlighted on the pick step.
    providers::ProviderId picked_provider = providers::ProviderId::Anthropic;
    /// The provider whose key is being checked; none between checks.
    std::optional<providers::ProviderId> validating_provider;
    /// The error of the last finished check and the provider it concerns.
    std::optional<std::pair<providers::ProviderId, std::string>> validation_error;
    bool continue_selected = true;
    OllamaReachability ollama_reachable = OllamaReachability::Unknown;
    ConnectMode mode = ConnectMode::Unset;
    std::optional<std::string> existing_config;
    bool keep_existing = true;
    std::optional<SaveResult> save_result;
    std::optional<qorva_runtime::OneshotReceiver<KeyCheckResult>> validation_channel;
    std::optional<qorva_runtime::OneshotReceiver<OllamaAnswer>> ollama_channel;
    /// The models the last probe found, and the one highlighted on PickOllamaModel.
    std::vector<std::string> ollama_models;
    std::size_t ollama_pick = 0;
    /// Where key checks ask: the command line's --base-url, taken from the app at each key.
    std::optional<std::string> key_check_base;
    /// The endpoint a check asks at that the command line or the environment named: the trimmed
    /// `key_check_base`, else BASE_URL of the services' environment; nothing when neither is set.
    [[nodiscard]] std::optional<std::string> named_check_base() const;
    /// The terminal cursor the last draw placed (inside a focused field), for tests.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;

    [[nodiscard]] const OnboardingServices& services() const { return m_services; }

private:
    SurfaceOutcome connect_key(const qorva_term::Key& key);
    SurfaceOutcome ready_key(const qorva_term::Key& key);
    void finish_name();
    /// Writes the Ollama choice with `model` unless a configuration file exists; then Ready.
    void save_ollama_choice(std::optional<std::string> model);

    OnboardingServices m_services;
};

/// The provider's display name as the steps show it ("Anthropic", …, "Moonshot").
[[nodiscard]] std::string_view onboarding_provider_name(providers::ProviderId provider);

} // namespace qorva_cli::tui
