/*
 * Runs the first-start wizard that connects a provider by API key, sets up Ollama, or skips both.
 * The field step is the state machine: handle_key dispatches on it, and each branch moves it on.
 * Key checks and the Ollama probe run on detached threads that answer through one-shot channels,
 * and draw collects the answers through take_up_results before painting, so the surface's state
 * changes on the caller's side and not in the workers. Choices gather in saved and name_input
 * until finish_name or ready_key has them written; the Ollama path writes its own config. An
 * existing config file is replaced only after the user chooses that on the last step.
 */
#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_cli/providers/known_providers.hpp>
#include <qorva_cli/tui/keys/key_actions.hpp>
#include <qorva_cli/tui/surfaces/onboarding/save.hpp>
#include <qorva_cli/tui/surfaces/onboarding/screens.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>

#include <array>
#include <sys/stat.h>
#include <thread>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;

namespace {

using providers::ProviderId;

// Pairs an environment variable with the provider its key belongs to. A provider may appear twice,
// as Gemini does, and then the earlier entry is preferred.
struct ScannedVariable {
    std::string_view name;
    ProviderId provider;
};

/// The variables looked for at start, in scan order; Moonshot has none.
constexpr std::array<ScannedVariable, 13> kScanned{{
    {"ANTHROPIC_API_KEY", ProviderId::Anthropic},   {"OPENAI_API_KEY", ProviderId::OpenAi},
    {"OPENROUTER_API_KEY", ProviderId::OpenRouter}, {"GEMINI_API_KEY", ProviderId::Gemini},
    {"GOOGLE_API_KEY", ProviderId::Gemini},         {"GROQ_API_KEY", ProviderId::Groq},
    {"XAI_API_KEY", ProviderId::Xai},               {"MISTRAL_API_KEY", ProviderId::Mistral},
    {"DEEPSEEK_API_KEY", ProviderId::DeepSeek},     {"FIREWORKS_API_KEY", ProviderId::Fireworks},
    {"TOGETHER_API_KEY", ProviderId::Together},     {"CEREBRAS_API_KEY", ProviderId::Cerebras},
    {"PERPLEXITY_API_KEY", ProviderId::Perplexity},
}};

/// The provider one row before or after `at` on the pick list, wrapping at either end.
ProviderId pick_step(ProviderId at, std::size_t forward) {
    // The enum value serves as the row number, so the providers must be numbered from 0 in list
    // order. Since forward is unsigned, a step back is count - 1: in a list of 5, going back from
    // row 0 gives (0 + 4) % 5 = 4.
    const std::size_t count = providers::KNOWN_PROVIDERS.size();
    return *providers::provider_at((static_cast<std::size_t>(at) + forward) % count);
}

// The letter forms of these keys are for lists only. Steps with an active text field must send the
// key to edit_field first, or k, j and space could not be typed.
bool is_char(const Key& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }
bool is_up(const Key& key) { return key.code == KeyCode::Up || is_char(key, U'k'); }
bool is_down(const Key& key) { return key.code == KeyCode::Down || is_char(key, U'j'); }
bool is_confirm(const Key& key) { return key.code == KeyCode::Enter || is_char(key, U' '); }

// Keys that do not classify as a text edit leave the field unchanged.
void edit_field(qorva_term::TextInput& field, const Key& key) {
    if (auto edit = classify_key_event(qorva_term::InputEvent{key})) apply_text_edit(field, *edit);
}

// Follows symbolic links, and is true for a directory as well as a regular file. Any failure of
// stat reads as absent.
bool file_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// Collects at most one key for each provider, in scan order. Unset, blank and non-UTF-8 values are
// passed over before the duplicate test, so a blank GEMINI_API_KEY still lets GOOGLE_API_KEY
// supply the Gemini key.
std::vector<DetectedKey> scan_provider_keys(const qorva_base::Environment& env) {
    std::vector<DetectedKey> out;
    for (const auto& [name, provider] : kScanned) {
        const auto value = env.get(name);
        if (!value || !qorva_base::is_valid_utf8(*value)) continue;
        const std::string_view trimmed = qorva_base::trim(*value);
        if (trimmed.empty()) continue;
        const bool taken = std::any_of(out.begin(), out.end(), [p = provider](const DetectedKey& k) { return k.provider == p; });
        if (taken) continue;
        out.push_back(DetectedKey{std::string(trimmed), std::string(name), provider});
    }
    return out;
}

std::string_view onboarding_provider_name(ProviderId provider) { return providers::known_provider(provider).display_name; }

// Binds the wizard to the real provider checks and config path. validate_key returns the failure
// text, or nothing when the key is accepted. It and probe_ollama are called on worker threads, so
// they capture no surface state.
OnboardingServices OnboardingServices::real() {
    OnboardingServices s;
    s.validate_key = [](ProviderId provider, std::string key, std::optional<std::string> base_url) -> std::optional<std::string> {
        const std::string url = providers::key_check_url(provider, base_url, qorva_config::user_config_path());
        if (auto failure = providers::validate_provider_key(provider, key, url)) return std::move(failure->text);
        return std::nullopt;
    };
    s.probe_ollama = [] {
        const providers::OllamaProbe probe = providers::probe_ollama_server();
        return OllamaAnswer{probe.kind == providers::OllamaProbe::Kind::Answered, probe.models};
    };
    s.config_path = [] { return qorva_config::user_config_path(); };
    return s;
}

OnboardingSurface::OnboardingSurface(std::vector<DetectedKey> keys, OnboardingServices services)
    : detected(std::move(keys)), m_services(std::move(services)) {
    // Nine digits pick a key, but the wizard keeps at most twelve.
    if (detected.size() > 12) detected.resize(12);
}

// Checks whatever key_input holds, so a caller with a key from elsewhere must put it there first.
// Replacing the channel drops the receiver of an earlier check, whose late answer then goes
// nowhere.
void OnboardingSurface::start_key_validation(ProviderId provider) {
    std::string text(qorva_base::trim(key_input.value()));
    auto [tx, rx] = qorva_runtime::oneshot_channel<KeyCheckResult>();
    validation_channel.emplace(std::move(rx));
    validation_error.reset();
    validating_provider = provider;
    step = OnboardingStep::Validating;
    if (!m_services.validate_key) return; // nothing to check with: the step waits for Esc
    // The check may take its whole 12 s; it owns only copies of its inputs and the sender.
    qorva_base::start_thread_or_throw([tx = std::move(tx), check = m_services.validate_key, provider, text = std::move(text),
                 base = key_check_base]() mutable {
        auto error = check(provider, text, base);
        (void)tx.send(KeyCheckResult{provider, std::move(error)});
    }).detach();
}

// Finds the endpoint to record with a checked key: the app's override first, then BASE_URL from
// the environment. Blank or non-UTF-8 values count as not given, so a blank override falls through
// to the variable.
std::optional<std::string> OnboardingSurface::named_check_base() const {
    const auto named = [](std::optional<std::string> value) -> std::optional<std::string> {
        if (!value || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
        const std::string_view trimmed = qorva_base::trim(*value);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    if (auto given = named(key_check_base)) return given;
    const qorva_base::Environment& env = m_services.env != nullptr ? *m_services.env : qorva_base::process_environment();
    return named(env.get("BASE_URL"));
}

// Clears the reachability and model list of any earlier probe before starting a new one, so the
// waiting step does not show old answers. The channel is in place before the thread starts.
void OnboardingSurface::probe_ollama() {
    mode = ConnectMode::Ollama;
    ollama_reachable = OllamaReachability::Unknown;
    auto [tx, rx] = qorva_runtime::oneshot_channel<OllamaAnswer>();
    ollama_channel.emplace(std::move(rx));
    ollama_models.clear();
    step = OnboardingStep::ProbingOllama;
    if (!m_services.probe_ollama) return;
    qorva_base::start_thread_or_throw([tx = std::move(tx), probe = m_services.probe_ollama]() mutable { (void)tx.send(probe()); }).detach();
}

void OnboardingSurface::save_onboarding(bool overwrite) { save_onboarding_choices(*this, overwrite); }

// Polls both channels without blocking, so it can run on each draw. A channel is reset as soon as
// its answer is taken, which means one answer is acted on once.
void OnboardingSurface::take_up_results() {
    if (validation_channel) {
        if (auto got = validation_channel->try_recv()) {
            validation_channel.reset();
            validating_provider.reset();
            if (got->error) {
                // key_input is left as it was, so the user returns to the rejected key and can
                // correct it.
                validation_error.emplace(got->provider, std::move(*got->error));
                step = OnboardingStep::Connect;
                editing_key = true;
            } else {
                validation_error.reset();
                // key_input still holds the key that was checked, because the Validating step
                // accepts only Esc and handle_paste ignores it. It must be read before the field
                // is cleared below.
                saved.push_back(
                    SavedKey{got->provider, std::string(qorva_base::trim(key_input.value())), named_check_base()});
                key_input = qorva_term::TextInput();
                // Preselects going on when each detected provider has a saved key, and adding
                // another otherwise. With Anthropic and Groq detected and only Groq saved it is
                // false; with nothing detected it is true.
                continue_selected = std::all_of(detected.begin(), detected.end(), [&](const DetectedKey& d) {
                    return std::any_of(saved.begin(), saved.end(), [&](const SavedKey& s) { return s.provider == d.provider; });
                });
                step = OnboardingStep::KeysSaved;
            }
        }
    }
    if (ollama_channel) {
        if (auto got = ollama_channel->try_recv()) {
            ollama_channel.reset();
            ollama_reachable = got->reachable ? OllamaReachability::Reachable : OllamaReachability::Unreachable;
            ollama_models = std::move(got->models);
            // The workspace sends at once with the model recorded here: the only one the
            // server has, or the one the user picks of several.
            if (ollama_models.size() >= 2 && !file_exists(m_services.config_path())) {
                ollama_pick = 0;
                step = OnboardingStep::PickOllamaModel;
            } else {
                save_ollama_choice(ollama_models.empty() ? std::nullopt : std::optional<std::string>(ollama_models.front()));
            }
        }
    }
}

// Writes a config for Ollama unless one already exists. The step becomes Ready in either case, and
// also after a failed write, whose error text is kept in save_result. The first SaveResult field
// is true for a failure.
void OnboardingSurface::save_ollama_choice(std::optional<std::string> model) {
    const auto path = m_services.config_path();
    if (file_exists(path)) {
        save_result.reset();
    } else {
        const qorva_base::Environment& env = m_services.env != nullptr ? *m_services.env : qorva_base::process_environment();
        auto written = write_onboarding_config({{"ollama", "ollama"}}, std::nullopt, false, env, std::move(model));
        if (written) save_result = SaveResult{false, shorten_home_path(*written, env)};
        else save_result = SaveResult{true, written.error().display_chain()};
    }
    step = OnboardingStep::Ready;
}

SurfaceOutcome OnboardingSurface::connect_key(const Key& key) {
    // This branch comes first and always returns, so that letters and digits typed into a key are
    // not taken as the shortcuts below.
    if (editing_key) {
        if (key.code == KeyCode::Enter) {
            const std::string_view text = qorva_base::trim(key_input.value());
            // Enter on a blank field is ignored and editing goes on.
            if (text.empty()) return outcome::None{};
            editing_key = false;
            const providers::KeyDetection found = providers::detect_provider_from_key(text);
            if (found.kind == providers::KeyDetection::Kind::Provider) {
                start_key_validation(found.provider);
            } else {
                // The key's form did not settle the provider, so the user is asked, with the list
                // starting at Anthropic. The text stays in key_input for the check that follows.
                picked_provider = ProviderId::Anthropic;
                step = OnboardingStep::PickProvider;
            }
        } else if (key.code == KeyCode::Esc) {
            editing_key = false;
        } else {
            edit_field(key_input, key);
        }
        return outcome::None{};
    }
    if (key.code == KeyCode::Enter) {
        switch (choice) {
            case ConnectChoice::ApiKey: editing_key = true; break;
            case ConnectChoice::Ollama: probe_ollama(); break;
            case ConnectChoice::Skip:
                mode = ConnectMode::Skipped;
                step = OnboardingStep::Ready;
                break;
        }
    } else if (is_down(key)) {
        choice = static_cast<ConnectChoice>((static_cast<int>(choice) + 1) % 3);
    } else if (is_up(key)) {
        // Adding 2 modulo 3 steps back without a negative value: 0 becomes 2, and 2 becomes 1.
        choice = static_cast<ConnectChoice>((static_cast<int>(choice) + 2) % 3);
    } else if (key.code == KeyCode::Char && key.ch >= U'1' && key.ch <= U'9') {
        // Digits count from 1, so '1' takes detected[0]. With two keys detected, '3' does nothing.
        const std::size_t n = key.ch - U'0';
        if (detected.size() >= n) {
            const DetectedKey& picked = detected[n - 1];
            key_input = qorva_term::TextInput();
            // start_key_validation reads the key from key_input, so the detected one has to be
            // placed there before the call.
            key_input.set_value(picked.key);
            editing_key = false;
            start_key_validation(picked.provider);
        }
    } else if (is_char(key, U'a')) {
        // Takes all detected keys at once and goes straight to the name. A provider that already
        // has a saved key keeps it.
        if (detected.size() >= 2) {
            for (const DetectedKey& d : detected) {
                const bool known = std::any_of(saved.begin(), saved.end(), [&](const SavedKey& s) { return s.provider == d.provider; });
                // Taken unchecked: no endpoint was asked, so none is recorded.
                if (!known) saved.push_back(SavedKey{d.provider, d.key, std::nullopt});
            }
            if (!saved.empty()) step = OnboardingStep::Name;
        }
    } else if (is_char(key, U'o')) {
        choice = ConnectChoice::Ollama;
        probe_ollama();
    } else if (is_char(key, U's')) {
        choice = ConnectChoice::Skip;
        mode = ConnectMode::Skipped;
        step = OnboardingStep::Ready;
    }
    return outcome::None{};
}

// Ends the key path. With no config file the choices are saved at once; with one, nothing is
// written and existing_config makes the Ready step ask, with keeping the file as the default. The
// path is converted lossily because it may not be valid UTF-8.
void OnboardingSurface::finish_name() {
    mode = ConnectMode::Keys;
    const auto path = m_services.config_path();
    if (file_exists(path)) {
        existing_config = qorva_base::to_utf8_lossy(path.string());
        keep_existing = true;
        save_result.reset();
    } else {
        existing_config.reset();
        save_onboarding(false);
    }
    step = OnboardingStep::Ready;
}

// A set existing_config means the question of keeping or replacing the file is still open. Without
// it, confirm simply leaves for the workspace.
SurfaceOutcome OnboardingSurface::ready_key(const Key& key) {
    if (!existing_config) {
        if (is_confirm(key)) return outcome::SwitchTo{SurfaceKind::Workspace};
        if (key.code == KeyCode::Esc) {
            mode = ConnectMode::Unset;
            step = OnboardingStep::Connect;
            editing_key = false;
        }
        return outcome::None{};
    }
    if (is_up(key) || is_down(key)) {
        keep_existing = !keep_existing;
    } else if (is_confirm(key)) {
        if (!keep_existing) save_onboarding(true);
        // Closes the question, so a later visit to this step does not ask it again. Keys in saved
        // are not cleared, here or on Esc.
        existing_config.reset();
        return outcome::SwitchTo{SurfaceKind::Workspace};
    } else if (key.code == KeyCode::Esc) {
        mode = ConnectMode::Unset;
        step = OnboardingStep::Connect;
        existing_config.reset();
        editing_key = false;
    }
    return outcome::None{};
}

SurfaceOutcome OnboardingSurface::handle_key(const Key& key, App& app) {
    // Refreshed on each key press before any step runs, because start_key_validation copies it
    // into its thread and named_check_base reads it when the answer arrives.
    key_check_base = app.base_url_override;
    switch (step) {
        case OnboardingStep::Connect: return connect_key(key);
        case OnboardingStep::PickProvider:
            if (is_confirm(key)) start_key_validation(picked_provider);
            else if (is_up(key)) picked_provider = pick_step(picked_provider, providers::KNOWN_PROVIDERS.size() - 1);
            else if (is_down(key)) picked_provider = pick_step(picked_provider, 1);
            else if (key.code == KeyCode::Esc) {
                step = OnboardingStep::Connect;
                editing_key = true;
            }
            return outcome::None{};
        case OnboardingStep::Validating:
            if (key.code == KeyCode::Esc) {
                // Dropping the receiver is what cancels the check for the surface; the thread
                // itself runs to its end. Without this, a late answer would move the step away
                // from Connect.
                validation_channel.reset();
                validating_provider.reset();
                step = OnboardingStep::Connect;
                editing_key = true;
            }
            return outcome::None{};
        case OnboardingStep::ProbingOllama:
            if (key.code == KeyCode::Esc) {
                // Esc also undoes the mode that probe_ollama set on entry, so that Connect starts
                // with no mode chosen.
                ollama_channel.reset();
                ollama_reachable = OllamaReachability::Unknown;
                mode = ConnectMode::Unset;
                step = OnboardingStep::Connect;
            }
            return outcome::None{};
        case OnboardingStep::KeysSaved:
            if (is_up(key) || is_down(key)) {
                continue_selected = !continue_selected;
            } else if (is_confirm(key)) {
                if (continue_selected) {
                    step = OnboardingStep::Name;
                } else {
                    step = OnboardingStep::Connect;
                    choice = ConnectChoice::ApiKey;
                    editing_key = true;
                    // The field is emptied so that the next key starts fresh.
                    key_input = qorva_term::TextInput();
                }
            }
            return outcome::None{};
        case OnboardingStep::Name:
            if (key.code == KeyCode::Enter) finish_name();
            else if (key.code == KeyCode::Esc) step = OnboardingStep::KeysSaved;
            else edit_field(name_input, key);
            return outcome::None{};
        case OnboardingStep::Ready: return ready_key(key);
        case OnboardingStep::PickOllamaModel:
            if (is_confirm(key) && ollama_pick < ollama_models.size()) save_ollama_choice(ollama_models[ollama_pick]);
            else if (is_up(key)) ollama_pick = (ollama_pick + ollama_models.size() - 1) % ollama_models.size();
            else if (is_down(key)) ollama_pick = (ollama_pick + 1) % ollama_models.size();
            else if (key.code == KeyCode::Esc) {
                mode = ConnectMode::Unset;
                step = OnboardingStep::Connect;
            }
            return outcome::None{};
    }
    return outcome::None{};
}

void OnboardingSurface::handle_paste(std::string text, App&) {
    // Both fields hold one line, and copied text often ends in a line break: "abc\r\n" becomes
    // "abc". A paste of line breaks alone is dropped.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    if (text.empty()) return;
    // Text is accepted only while a field is being edited: the key during Connect, or the name. In
    // other steps the paste is ignored, which keeps key_input unchanged while its check runs.
    qorva_term::TextInput* field = nullptr;
    if (step == OnboardingStep::Connect && editing_key) field = &key_input;
    else if (step == OnboardingStep::Name) field = &name_input;
    if (field == nullptr) return;
    field->set_value(field->value() + text);
}

} // namespace qorva_cli::tui

namespace qorva_cli::tui {

void OnboardingSurface::draw(qorva_term::Frame& frame, qorva_term::Rect area, App&, const Theme& theme) {
    // Must come before the drawing, so that the frame shows the step an answer has just led to and
    // not the waiting screen.
    take_up_results();
    draw_onboarding_step(*this, frame, area, theme);
}

} // namespace qorva_cli::tui
