#pragma once
// Model prices in US dollars per million tokens, by provider id and model id.
//
//     const auto& catalog = qorva_providers::pricing::default_pricing_catalog();
//     if (auto price = catalog.lookup("anthropic", "claude-sonnet-4-6")) {
//         cost = price->input_per_mtok_usd * input / 1e6 + price->output_per_mtok_usd * output / 1e6;
//     } else {
//         warn(price.error().display());     // "unknown model x for provider anthropic"
//     }
//
// The catalog is a TOML text built into the program, one dotted table per model
// (`[anthropic.claude-opus-4-7]`, `[openai."gpt-4.1-mini"]`), which a file named by
// QUORVEL_PRICING_PATH replaces as a whole.
//
// `lookup` takes keys exactly as the catalog writes them (the `models` command and override
// files speak in those). `find` takes the ids users and vendors write ("gemini-2.5-flash",
// "anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-6@20250514") and finds the row
// that prices them, which is what a turn's cost needs.

#include <qorva_base/env.hpp>
#include <qorva_json/record.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorva_providers::pricing {

/// The variable naming an override file.
inline constexpr std::string_view pricing_path_variable = "QUORVEL_PRICING_PATH";
/// Largest override file read.
inline constexpr std::size_t max_pricing_file_bytes = 16u * 1024 * 1024;

struct ModelPrice {
    double input_per_mtok_usd = 0;
    double output_per_mtok_usd = 0;
    std::optional<double> cache_read_per_mtok_usd;
    std::optional<double> cache_write_per_mtok_usd;

    friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
    static const qorva_json::Record<ModelPrice>& record();
};

class PricingError {
public:
    enum class Kind {
        UnknownProvider, ///< lookup: the provider id is not in the catalog
        UnknownModel,    ///< lookup: the provider has no such model
        TomlParse,       ///< the catalog text is not TOML of the catalog's format
        Io,              ///< the override file cannot be read, or is not UTF-8
    };

    [[nodiscard]] static PricingError unknown_provider(std::string provider);
    [[nodiscard]] static PricingError unknown_model(std::string provider, std::string model);
    [[nodiscard]] static PricingError toml_parse(std::string detail);
    [[nodiscard]] static PricingError io(std::string detail);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// "unknown provider: P", "unknown model M for provider P", "toml parse error: E",
    /// "io error: E".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const PricingError&, const PricingError&) = default;

private:
    PricingError(Kind kind, std::string provider, std::string model, std::string detail)
        : m_kind(kind), m_provider(std::move(provider)), m_model(std::move(model)),
          m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string m_provider;
    std::string m_model;
    std::string m_detail;
};

/// The row `PricingCatalog::find` chose: under which provider and key, and its rates.
struct PriceMatch {
    std::string provider;
    std::string model;
    ModelPrice price;

    friend bool operator==(const PriceMatch&, const PriceMatch&) = default;
};

class PricingCatalog {
public:
    using ModelTable = std::unordered_map<std::string, ModelPrice>;
    using ProviderTable = std::unordered_map<std::string, ModelTable>;

    PricingCatalog() = default;
    explicit PricingCatalog(ProviderTable providers) : m_providers(std::move(providers)) {}

    /// The price of exactly this provider id and model id (no case folding, trimming, prefix
    /// or alias matching, no fallback to another provider).
    [[nodiscard]] std::expected<ModelPrice, PricingError> lookup(std::string_view provider,
                                                                 std::string_view model) const;

    /// The row that prices `model` as users and vendors write it. The exact key wins; else the
    /// id and the keys are compared with ASCII case folded and `.` and `_` read as `-`, after
    /// dropping from the id a vendor prefix (`anthropic.`, `us.anthropic.`, `google/`), a
    /// version suffix (`-v1:0`), a date suffix (`@20250514`, `-20250929`, `-2024-08-06`);
    /// among the keys that match, the longest wins. When `provider` has no such row, the rows
    /// of the model's maker are asked (the provider a vendor prefix names, `google` meaning
    /// `gemini`, or `anthropic` for a Claude id and `gemini` for a Gemini id), as resellers
    /// such as Bedrock and Vertex list the maker's prices. Nothing when no row matches.
    [[nodiscard]] std::optional<PriceMatch> find(std::string_view provider,
                                                 std::string_view model) const;

    [[nodiscard]] const ProviderTable& providers() const { return m_providers; }
    /// Every "provider/model" key, sorted.
    [[nodiscard]] std::vector<std::string> keys() const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return m_providers.empty(); }

private:
    ProviderTable m_providers;
};

/// The built-in catalog text (45 rows under 24 provider ids).
[[nodiscard]] std::string_view builtin_pricing_text();

/// Reads `text` as a catalog; TomlParse for anything that is not a table of tables of rates.
[[nodiscard]] std::expected<PricingCatalog, PricingError> parse_pricing_catalog(std::string_view text);

/// The override file when QUORVEL_PRICING_PATH is set to valid UTF-8 (its failure is not
/// replaced by the built-in prices), else the built-in text. Reads afresh on every call.
[[nodiscard]] std::expected<PricingCatalog, PricingError>
load_pricing_catalog(const qorva_base::Environment& env = qorva_base::process_environment());

/// The process-wide catalog, loaded once on first use. When loading fails it writes
/// "qorva-pricing: failed to load default catalog: <error>; using empty" to standard error and
/// stays empty.
[[nodiscard]] const PricingCatalog& default_pricing_catalog();

} // namespace qorva_providers::pricing
