#include <qorva_config/catalog.hpp>

#include "provider_catalog_text.hpp"

#include <qorva_config/toml/codecs.hpp>

#include <qorva_base/text.hpp>

namespace qorva_config {

namespace {

struct CatalogFile {
    std::vector<CatalogEntry> provider;
    static const qorva_json::Record<CatalogFile>& record() {
        static const auto r = qorva_json::Record<CatalogFile>("CatalogFile").defaulted("provider", &CatalogFile::provider);
        return r;
    }
};

} // namespace

const qorva_json::Record<CatalogEntry>& CatalogEntry::record() {
    static const auto r = qorva_json::Record<CatalogEntry>("CatalogEntry")
                              .required("id", &CatalogEntry::id)
                              .required("display_name", &CatalogEntry::display_name)
                              .required("base_url", &CatalogEntry::base_url)
                              .required("env_var", &CatalogEntry::env_var)
                              .defaulted("openai_compatible", &CatalogEntry::openai_compatible)
                              .defaulted("api_path", &CatalogEntry::api_path, OptionalCodec<qorva_json::DefaultCodec<std::string>>{});
    return r;
}

CatalogError CatalogError::parse(TomlError error) { return CatalogError(Kind::Parse, {}, {}, std::move(error)); }

CatalogError CatalogError::empty_field(std::string id, std::string field) {
    return CatalogError(Kind::EmptyField, std::move(id), std::move(field), std::nullopt);
}

CatalogError CatalogError::duplicate_id(std::string id) {
    return CatalogError(Kind::DuplicateId, std::move(id), {}, std::nullopt);
}

std::string CatalogError::display() const {
    switch (m_kind) {
    case Kind::Parse: return "catalog parse error: " + (m_source ? m_source->display() : std::string());
    case Kind::EmptyField: return "catalog row `" + m_id + "`: empty field `" + m_field + "`";
    case Kind::DuplicateId: return "catalog: duplicate provider id `" + m_id + "`";
    }
    return {};
}

std::expected<std::vector<CatalogEntry>, CatalogError> parse_provider_catalog(std::string_view text) {
    auto file = read_toml<CatalogFile>(text);
    if (!file) return std::unexpected(CatalogError::parse(std::move(file.error())));
    std::vector<CatalogEntry>& rows = file->provider;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CatalogEntry& row = rows[i];
        if (qorva_base::trim(row.id).empty()) return std::unexpected(CatalogError::empty_field(row.id, "id"));
        if (qorva_base::trim(row.base_url).empty()) return std::unexpected(CatalogError::empty_field(row.id, "base_url"));
        if (qorva_base::trim(row.env_var).empty()) return std::unexpected(CatalogError::empty_field(row.id, "env_var"));
        for (std::size_t j = 0; j < i; ++j) {
            if (rows[j].id == row.id) return std::unexpected(CatalogError::duplicate_id(row.id));
        }
    }
    return std::move(rows);
}

std::string_view builtin_provider_catalog_text() { return detail::builtin_catalog_text(); }

const std::vector<CatalogEntry>* provider_catalog() {
    // Function-local static: one thread parses, the others wait for it.
    static const std::optional<std::vector<CatalogEntry>> catalog = []() -> std::optional<std::vector<CatalogEntry>> {
        auto rows = parse_provider_catalog(detail::builtin_catalog_text());
        if (!rows) return std::nullopt;
        return std::move(*rows);
    }();
    return catalog ? &*catalog : nullptr;
}

const CatalogEntry* find_catalog_entry(std::string_view name) {
    const auto* rows = provider_catalog();
    if (rows == nullptr) return nullptr;
    for (const auto& row : *rows) {
        if (row.id.size() == name.size() && row.id == name) return &row;
    }
    return nullptr;
}

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::CatalogEntry);
