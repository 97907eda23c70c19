#include <qorva_cli/providers/model_family.hpp>

#include <qorva_config/catalog.hpp>
#include <qorva_config/provider_type.hpp>
#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/pricing.hpp>
#include <qorva_types/model_aliases.hpp>
#include <qorva_base/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qorva_cli::providers {

namespace {

std::string hyphenated(std::string_view id) {
    std::string out(id);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '.' || c == '_'; }, '-');
    return out;
}

/// The built-in price catalog, as the program ships it (an override file prices, it does not
/// say who makes a model).
const qorva_providers::pricing::PricingCatalog& builtin_catalog() {
    static const qorva_providers::pricing::PricingCatalog catalog = [] {
        auto parsed = qorva_providers::pricing::parse_pricing_catalog(qorva_providers::pricing::builtin_pricing_text());
        return parsed ? std::move(*parsed) : qorva_providers::pricing::PricingCatalog();
    }();
    return catalog;
}

bool same_model(std::string_view listed, std::string_view model) {
    return listed == model || hyphenated(listed) == hyphenated(model);
}

/// The catalog row of a provider that is a catalog vendor (a native name wins over the catalog).
const qorva_config::CatalogEntry* vendor_row(const qorva_config::LoadedConfig& config) {
    if (qorva_config::ProviderType::parse(config.provider_name)) return nullptr;
    return qorva_config::find_catalog_entry(config.provider_name);
}

bool endpoint_is_the_providers_own(const qorva_config::LoadedConfig& config) {
    const std::string base = qorva_providers::chat_exchange::trim_trailing_slashes(config.base_url);
    if (base.empty()) return true;
    return base == qorva_providers::chat_exchange::trim_trailing_slashes(qorva_config::default_base_url(config.provider_type));
}

} // namespace

bool listed_only_under_other_providers(std::string_view provider, std::string_view model) {
    bool here = false;
    bool elsewhere = false;
    const auto note = [&](std::string_view listed_provider) {
        (listed_provider == provider ? here : elsewhere) = true;
    };
    for (const auto& [listed_provider, models] : builtin_catalog().providers())
        for (const auto& entry : models)
            if (same_model(entry.first, model)) note(listed_provider);
    for (const auto& alias : qorva_types::model_aliases())
        if (same_model(alias.model_id, model)) note(alias.provider());
    return elsewhere && !here;
}

std::optional<std::string> settle_foreign_model(qorva_config::LoadedConfig& config,
                                                const qorva_config::ConfigOverrides& overrides) {
    if (!overrides.provider || overrides.model) return std::nullopt;
    if (config.model_host != qorva_config::ModelHost::ProviderFamily || config.model.empty()) return std::nullopt;
    // A catalog vendor has no model of its own to fall back to.
    if (vendor_row(config) != nullptr) return std::nullopt;
    if (!endpoint_is_the_providers_own(config)) return std::nullopt;
    const std::string_view provider = config.provider_type.id();
    const std::string_view fallback = qorva_config::default_model_for(config.provider_type);
    if (fallback.empty() || fallback == config.model) return std::nullopt;
    if (!listed_only_under_other_providers(provider, config.model)) return std::nullopt;
    std::string line = fmt::format(
        "Note: the configured model {} is another provider's; {} (chosen by --provider or PROVIDER) uses its "
        "default model {} instead. Give --model (or MODEL) to choose another.",
        config.model, config.provider_name, fallback);
    config.model = std::string(fallback);
    return line;
}

namespace {

/// A catalog key and the id its vendor serves it under; an empty id: the key names no model
/// the vendor serves as written.
struct ServedId {
    std::string_view provider;
    std::string_view key;
    std::string_view id;
};

constexpr std::array<ServedId, 12> served_ids{{
    {"gemini", "gemini-2-5-pro", "gemini-2.5-pro"},
    {"openrouter", "auto", "openrouter/auto"},
    {"gemini", "gemini-2-5-flash", "gemini-2.5-flash"},
    {"groq", "llama-3-3-70b", "llama-3.3-70b-versatile"},
    {"mistral", "mistral-large", "mistral-large-latest"},
    // Resellers name Claude models with ids of their own, which the catalog does not hold.
    {"bedrock", "claude-opus-4-7", ""},
    {"vertex", "claude-opus-4-7", ""},
    // Local servers and proxies serve whatever is loaded into them ("ollama:<name>").
    {"ollama", "local", ""},
    {"vllm", "local", ""},
    {"lmstudio", "local", ""},
    {"litellm", "proxy", ""},
    {"openai-compatible", "default", ""},
}};

} // namespace

std::optional<std::string> served_model_id(std::string_view provider, std::string_view key) {
    for (const auto& row : served_ids) {
        if (row.provider != provider || row.key != key) continue;
        if (row.id.empty()) return std::nullopt;
        return std::string(row.id);
    }
    return std::string(key);
}

std::vector<std::string> model_list_lines(const qorva_providers::pricing::PricingCatalog& catalog,
                                          const std::optional<std::string>& provider) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const auto& [name, models] : catalog.providers()) {
        if (provider && !qorva_base::eq_ignore_ascii_case(name, *provider)) continue;
        for (const auto& [key, price] : models) {
            auto id = served_model_id(name, key);
            if (!id) continue;
            width = std::max(width, name.size());
            rows.emplace_back(name, std::move(*id));
        }
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& [name, id] : rows) lines.push_back(fmt::format("{:<{}}  {}", name, width, id));
    return lines;
}

} // namespace qorva_cli::providers
