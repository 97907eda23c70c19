#pragma once
// The built-in catalog of OpenAI-compatible providers: 104 vendors that `--provider <id>`
// reaches without a provider family of their own.
//
//     if (const auto* row = qorva_config::find_catalog_entry("fireworks-ai"))
//         use(row->base_url, row->env_var, row->api_path);
//
// The text is compiled in and parsed once per process, at the first lookup. A text that fails
// to parse or validate leaves the catalog absent for the rest of the process (every lookup
// then finds nothing). Lookups compare ids byte for byte: no trimming, no case folding.

#include <qorva_config/toml/record.hpp>
#include <qorva_config/toml/source.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

struct CatalogEntry {
    std::string id;
    std::string display_name;
    std::string base_url;    ///< the vendor's API root, no trailing slash
    std::string env_var;     ///< the variable that holds the vendor's API key
    bool openai_compatible = true;
    /// Appended to base_url for chat completions; absent: the OpenAI provider's default
    /// "/v1/chat/completions"; "": base_url is the whole endpoint.
    std::optional<std::string> api_path;

    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
    static const qorva_json::Record<CatalogEntry>& record();
};

class CatalogError {
public:
    enum class Kind {
        Parse,       ///< not TOML, or not a catalog
        EmptyField,  ///< a row's id, base_url or env_var is blank
        DuplicateId, ///< a row repeats an earlier row's id
    };

    [[nodiscard]] static CatalogError parse(TomlError error);
    [[nodiscard]] static CatalogError empty_field(std::string id, std::string field);
    [[nodiscard]] static CatalogError duplicate_id(std::string id);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& id() const { return m_id; }
    /// EmptyField: "id", "base_url" or "env_var".
    [[nodiscard]] const std::string& field() const { return m_field; }
    /// "catalog parse error: …", "catalog row `<id>`: empty field `<field>`", "catalog: duplicate
    /// provider id `<id>`".
    [[nodiscard]] std::string display() const;

private:
    CatalogError(Kind kind, std::string id, std::string field, std::optional<TomlError> source)
        : m_kind(kind), m_id(std::move(id)), m_field(std::move(field)), m_source(std::move(source)) {}
    Kind m_kind;
    std::string m_id;
    std::string m_field;
    std::optional<TomlError> m_source;
};

/// The rows of a catalog text in file order: a top-level `provider` array of tables (absent:
/// no rows; other top-level keys ignored), each row read by CatalogEntry's record, then checked
/// in file order for blank ids, base URLs and key variables and for repeated ids.
[[nodiscard]] std::expected<std::vector<CatalogEntry>, CatalogError> parse_provider_catalog(std::string_view text);

/// The compiled-in catalog text.
[[nodiscard]] std::string_view builtin_provider_catalog_text();

/// The process-wide catalog; null when the built-in text failed.
[[nodiscard]] const std::vector<CatalogEntry>* provider_catalog();

/// The first row whose id equals `name`; null when there is none or no catalog.
[[nodiscard]] const CatalogEntry* find_catalog_entry(std::string_view name);

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::CatalogEntry);
