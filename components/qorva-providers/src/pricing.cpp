#include <qorva_providers/pricing.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/toml/source.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

namespace qorva_providers::pricing {

namespace {

// Providers in this order: anthropic, openai, gemini, deepseek, groq, mistral, xai, openrouter,
// bedrock, vertex, ollama, vllm, lmstudio, litellm, openai-compatible, azure-openai, together,
// fireworks, nvidia, perplexity, cerebras, cohere, moonshot, qwen. The Claude rows carry cache
// read and write rates; the OpenAI, Azure OpenAI and Gemini rows and deepseek-v4-pro the rate of
// cached input (OpenAI's "cached input", Gemini's context caching for prompts up to 200k tokens;
// Gemini's storage by the hour is no token price and is not counted).
constexpr std::string_view builtin_text = R"toml(# Model prices in US dollars per million tokens.

[anthropic.claude-opus-4-7]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 25.0
cache_read_per_mtok_usd = 0.5
cache_write_per_mtok_usd = 6.25

[anthropic.claude-opus-4-6]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 25.0
cache_read_per_mtok_usd = 0.5
cache_write_per_mtok_usd = 6.25

[anthropic.claude-sonnet-4-6]
input_per_mtok_usd = 3.0
output_per_mtok_usd = 15.0
cache_read_per_mtok_usd = 0.3
cache_write_per_mtok_usd = 3.75

[anthropic.claude-sonnet-4-5]
input_per_mtok_usd = 3.0
output_per_mtok_usd = 15.0
cache_read_per_mtok_usd = 0.3
cache_write_per_mtok_usd = 3.75

[anthropic.claude-haiku-4-5-20251001]
input_per_mtok_usd = 1.0
output_per_mtok_usd = 5.0
cache_read_per_mtok_usd = 0.1
cache_write_per_mtok_usd = 1.25

[anthropic.claude-haiku-4-5]
input_per_mtok_usd = 1.0
output_per_mtok_usd = 5.0
cache_read_per_mtok_usd = 0.1
cache_write_per_mtok_usd = 1.25

[openai.gpt-5]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 15.0
cache_read_per_mtok_usd = 0.5

[openai.gpt-5-mini]
input_per_mtok_usd = 0.25
output_per_mtok_usd = 1.0
cache_read_per_mtok_usd = 0.025

[openai.gpt-4o]
input_per_mtok_usd = 2.50
output_per_mtok_usd = 10.0
cache_read_per_mtok_usd = 1.25

[openai.gpt-4o-mini]
input_per_mtok_usd = 0.15
output_per_mtok_usd = 0.60
cache_read_per_mtok_usd = 0.075

[openai."gpt-4.1-mini"]
input_per_mtok_usd = 0.40
output_per_mtok_usd = 1.60
cache_read_per_mtok_usd = 0.10

[openai.o1]
input_per_mtok_usd = 15.0
output_per_mtok_usd = 60.0
cache_read_per_mtok_usd = 7.5

[openai.o1-mini]
input_per_mtok_usd = 3.0
output_per_mtok_usd = 12.0
cache_read_per_mtok_usd = 1.5

[openai.o3-mini]
input_per_mtok_usd = 1.10
output_per_mtok_usd = 4.40
cache_read_per_mtok_usd = 0.55

[openai.o4-mini]
input_per_mtok_usd = 1.10
output_per_mtok_usd = 4.40
cache_read_per_mtok_usd = 0.275

[gemini.gemini-2-5-pro]
input_per_mtok_usd = 1.25
output_per_mtok_usd = 10.0
cache_read_per_mtok_usd = 0.125

[gemini.gemini-2-5-flash]
input_per_mtok_usd = 0.30
output_per_mtok_usd = 2.50
cache_read_per_mtok_usd = 0.03

[deepseek.deepseek-v4-pro]
input_per_mtok_usd = 0.55
output_per_mtok_usd = 2.19
cache_read_per_mtok_usd = 0.07

[deepseek.deepseek-v4-flash]
input_per_mtok_usd = 0.14
output_per_mtok_usd = 0.28

[deepseek.deepseek-chat]
input_per_mtok_usd = 0.14
output_per_mtok_usd = 0.28

[deepseek.deepseek-reasoner]
input_per_mtok_usd = 0.14
output_per_mtok_usd = 0.28

[groq.llama-3-3-70b]
input_per_mtok_usd = 0.59
output_per_mtok_usd = 0.79

[mistral.mistral-large]
input_per_mtok_usd = 2.0
output_per_mtok_usd = 6.0

[xai.grok-3]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 15.0

[openrouter.auto]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[bedrock.claude-opus-4-7]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 25.0
cache_read_per_mtok_usd = 0.5
cache_write_per_mtok_usd = 6.25

[vertex.claude-opus-4-7]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 25.0
cache_read_per_mtok_usd = 0.5
cache_write_per_mtok_usd = 6.25

[ollama.local]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[vllm.local]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[lmstudio.local]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[litellm.proxy]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[openai-compatible.default]
input_per_mtok_usd = 0.0
output_per_mtok_usd = 0.0

[azure-openai.gpt-5]
input_per_mtok_usd = 5.0
output_per_mtok_usd = 15.0
cache_read_per_mtok_usd = 0.5

[azure-openai.gpt-5-mini]
input_per_mtok_usd = 0.25
output_per_mtok_usd = 1.0
cache_read_per_mtok_usd = 0.025

[together."meta-llama/Llama-3.3-70B-Instruct-Turbo"]
input_per_mtok_usd = 0.88
output_per_mtok_usd = 0.88

[together."deepseek-ai/DeepSeek-V3"]
input_per_mtok_usd = 1.25
output_per_mtok_usd = 1.25

[fireworks."accounts/fireworks/models/llama-v3p3-70b-instruct"]
input_per_mtok_usd = 0.9
output_per_mtok_usd = 0.9

[fireworks."accounts/fireworks/models/deepseek-v3"]
input_per_mtok_usd = 0.9
output_per_mtok_usd = 0.9

[nvidia."meta/llama-3.3-70b-instruct"]
input_per_mtok_usd = 0.9
output_per_mtok_usd = 0.9

[perplexity.sonar]
input_per_mtok_usd = 1.0
output_per_mtok_usd = 1.0

[perplexity.sonar-pro]
input_per_mtok_usd = 3.0
output_per_mtok_usd = 15.0

[cerebras."llama-3.3-70b"]
input_per_mtok_usd = 0.85
output_per_mtok_usd = 1.2

[cohere.command-r-plus]
input_per_mtok_usd = 2.50
output_per_mtok_usd = 10.0

[moonshot.moonshot-v1-8k]
input_per_mtok_usd = 1.60
output_per_mtok_usd = 6.40

[qwen.qwen-max]
input_per_mtok_usd = 0.40
output_per_mtok_usd = 1.20
)toml";

using CatalogFile = std::map<std::string, std::map<std::string, ModelPrice>>;

std::string toml_error_text(const qorva_config::TomlError& error) {
    std::string text = error.message();
    if (!error.key_path().empty()) text += fmt::format(" in `{}`", error.key_path());
    if (const auto where = error.location()) {
        text += fmt::format(" at line {}, column {}", where->line, where->column);
    }
    return text;
}

// --- matching the ids users and vendors write ------------------------------------------------

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

/// The spelling ids are compared in: ASCII lower case, `.` and `_` read as `-`.
std::string folded(std::string_view id) {
    std::string text = qorva_base::to_ascii_lowercase(id);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '_'; }, '-');
    return text;
}

/// `id` without a Bedrock version suffix ("-v1:0", "-v2").
std::string_view without_version_suffix(std::string_view id) {
    const auto at = id.rfind("-v");
    if (at == std::string_view::npos || at + 2 == id.size()) return id;
    std::string_view rest = id.substr(at + 2);
    const auto colon = rest.find(':');
    const std::string_view major = rest.substr(0, colon);
    const std::string_view minor =
        colon == std::string_view::npos ? std::string_view("0") : rest.substr(colon + 1);
    const auto all_digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
    };
    return all_digits(major) && all_digits(minor) ? id.substr(0, at) : id;
}

/// `id` without a date suffix: "@…" (Vertex), or "-" and a year from 2000 on followed by
/// nothing but digits and hyphens, eight digits at most ("-20250929", "-2024-08-06").
std::string_view without_date_suffix(std::string_view id) {
    if (const auto at = id.find('@'); at != std::string_view::npos) return id.substr(0, at);
    for (auto at = id.find("-20"); at != std::string_view::npos; at = id.find("-20", at + 1)) {
        const std::string_view tail = id.substr(at + 1);
        const bool dashes_and_digits = std::all_of(
            tail.begin(), tail.end(), [](char c) { return is_ascii_digit(c) || c == '-'; });
        const auto digits = std::count_if(tail.begin(), tail.end(), is_ascii_digit);
        if (dashes_and_digits && digits >= 4 && digits <= 8 && is_ascii_digit(tail.back()))
            return id.substr(0, at);
    }
    return id;
}

/// `id` without a dated or numbered release suffix of the forms vendors append: "-08-2024"
/// (month and year: Cohere), "-2407" or "-0613" (four digits that read as Mistral's year and
/// month or as OpenAI's and DeepSeek's month and day), "-001" (three digits: Gemini's stable
/// releases).
std::string_view without_release_suffix(std::string_view id) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
    };
    const auto ends_with_dash_digits = [&](std::size_t count) {
        return id.size() > count + 1 && id[id.size() - count - 1] == '-' &&
               digits(id.substr(id.size() - count));
    };
    if (id.size() > 8 && id[id.size() - 8] == '-' && id[id.size() - 5] == '-' &&
        digits(id.substr(id.size() - 7, 2)) && digits(id.substr(id.size() - 4)) &&
        id.substr(id.size() - 4, 2) == "20")
        return id.substr(0, id.size() - 8);
    if (ends_with_dash_digits(4)) {
        const auto two = [&](std::size_t at) {
            return static_cast<unsigned>(id[at] - '0') * 10 + static_cast<unsigned>(id[at + 1] - '0');
        };
        const unsigned first = two(id.size() - 4);
        const unsigned second = two(id.size() - 2);
        const bool month_day = first >= 1 && first <= 12 && second >= 1 && second <= 31;
        const bool year_month = first >= 23 && first <= 39 && second >= 1 && second <= 12;
        if (month_day || year_month) return id.substr(0, id.size() - 5);
    }
    if (ends_with_dash_digits(3)) return id.substr(0, id.size() - 4);
    return id;
}

/// The leading segment a vendor or region prefix takes ("anthropic." or "us." of a Bedrock
/// id, "google/" of a routed id), or nothing. A dotted segment must be letters only, so that
/// the dot of "gpt-4.1" is never taken for one.
std::optional<std::string_view> vendor_segment(std::string_view id) {
    if (const auto slash = id.find('/'); slash != std::string_view::npos && slash > 0)
        return id.substr(0, slash);
    const auto dot = id.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view segment = id.substr(0, dot);
    if (!std::all_of(segment.begin(), segment.end(), is_ascii_letter)) return std::nullopt;
    return segment;
}

/// The catalog provider whose rows a vendor name stands for.
std::string maker_provider(std::string_view vendor) {
    std::string name = qorva_base::to_ascii_lowercase(vendor);
    if (name == "google") return "gemini";
    return name;
}

/// What an id is compared as: every form its vendor prefixes leave, each with and without its
/// version and date suffixes, folded; and the makers its prefixes or its family name.
struct IdForms {
    std::vector<std::string> forms;
    std::vector<std::string> makers;
};

IdForms id_forms(std::string_view id) {
    IdForms out;
    const auto add = [&out](std::string_view form) {
        std::string text = folded(form);
        if (!text.empty() && std::find(out.forms.begin(), out.forms.end(), text) == out.forms.end())
            out.forms.push_back(std::move(text));
    };
    std::string_view rest = id;
    for (;;) {
        add(rest);
        add(without_release_suffix(rest));
        const std::string_view no_date = without_date_suffix(rest);
        add(no_date);
        const std::string_view no_version = without_version_suffix(no_date);
        add(no_version);
        add(without_date_suffix(no_version));
        add(without_release_suffix(no_version));
        const auto segment = vendor_segment(rest);
        if (!segment) break;
        out.makers.push_back(maker_provider(*segment));
        rest = rest.substr(segment->size() + 1);
    }
    const std::string family = folded(rest);
    if (family.starts_with("claude-")) out.makers.emplace_back("anthropic");
    if (family.starts_with("gemini-")) out.makers.emplace_back("gemini");
    return out;
}

/// The longest key of `models` that one of `forms` spells, or nothing.
const std::pair<const std::string, ModelPrice>*
longest_match(const PricingCatalog::ModelTable& models, const std::vector<std::string>& forms) {
    const std::pair<const std::string, ModelPrice>* best = nullptr;
    for (const auto& entry : models) {
        const std::string key = folded(entry.first);
        if (std::find(forms.begin(), forms.end(), key) == forms.end()) continue;
        // Equal lengths: the smaller key, so that the choice never depends on hash order.
        if (best == nullptr || entry.first.size() > best->first.size() ||
            (entry.first.size() == best->first.size() && entry.first < best->first))
            best = &entry;
    }
    return best;
}

} // namespace

const qorva_json::Record<ModelPrice>& ModelPrice::record() {
    static const auto r = qorva_json::Record<ModelPrice>("ModelPrice")
                              .required("input_per_mtok_usd", &ModelPrice::input_per_mtok_usd)
                              .required("output_per_mtok_usd", &ModelPrice::output_per_mtok_usd)
                              .optional("cache_read_per_mtok_usd", &ModelPrice::cache_read_per_mtok_usd)
                              .optional("cache_write_per_mtok_usd", &ModelPrice::cache_write_per_mtok_usd);
    return r;
}

PricingError PricingError::unknown_provider(std::string provider) {
    return PricingError(Kind::UnknownProvider, std::move(provider), {}, {});
}
PricingError PricingError::unknown_model(std::string provider, std::string model) {
    return PricingError(Kind::UnknownModel, std::move(provider), std::move(model), {});
}
PricingError PricingError::toml_parse(std::string detail) {
    return PricingError(Kind::TomlParse, {}, {}, std::move(detail));
}
PricingError PricingError::io(std::string detail) {
    return PricingError(Kind::Io, {}, {}, std::move(detail));
}

std::string PricingError::display() const {
    switch (m_kind) {
    case Kind::UnknownProvider: return "unknown provider: " + m_provider;
    case Kind::UnknownModel: return fmt::format("unknown model {} for provider {}", m_model, m_provider);
    case Kind::TomlParse: return "toml parse error: " + m_detail;
    case Kind::Io: return "io error: " + m_detail;
    }
    return m_detail;
}

std::expected<ModelPrice, PricingError> PricingCatalog::lookup(std::string_view provider,
                                                               std::string_view model) const {
    const auto models = m_providers.find(std::string(provider));
    if (models == m_providers.end()) {
        return std::unexpected(PricingError::unknown_provider(std::string(provider)));
    }
    const auto price = models->second.find(std::string(model));
    if (price == models->second.end()) {
        return std::unexpected(PricingError::unknown_model(std::string(provider), std::string(model)));
    }
    return price->second;
}

std::optional<PriceMatch> PricingCatalog::find(std::string_view provider,
                                               std::string_view model) const {
    if (auto exact = lookup(provider, model)) {
        return PriceMatch{std::string(provider), std::string(model), *exact};
    }
    const IdForms id = id_forms(model);
    std::vector<std::string> providers{std::string(provider)};
    for (const auto& maker : id.makers) {
        if (std::find(providers.begin(), providers.end(), maker) == providers.end())
            providers.push_back(maker);
    }
    for (const auto& name : providers) {
        const auto models = m_providers.find(name);
        if (models == m_providers.end()) continue;
        if (const auto* row = longest_match(models->second, id.forms))
            return PriceMatch{name, row->first, row->second};
    }
    return std::nullopt;
}

std::vector<std::string> PricingCatalog::keys() const {
    std::vector<std::string> keys;
    for (const auto& [provider, models] : m_providers) {
        for (const auto& entry : models) keys.push_back(provider + "/" + entry.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::size_t PricingCatalog::size() const {
    std::size_t n = 0;
    for (const auto& entry : m_providers) n += entry.second.size();
    return n;
}

std::string_view builtin_pricing_text() {
    return builtin_text;
}

namespace {

// --- the plain shape, read without a TOML parser ---------------------------------------------
//
// The built-in text (and most override files) is only "[provider.model]" headers, each followed
// by "rate = decimal" lines. Every run that prices a turn reads it, and a TOML document costs a
// few hundred microseconds to build for it: that shape is read directly. Anything else, or
// anything the TOML reader would refuse (a repeated table or key, a missing rate), goes to the
// TOML reader, which gives the answer and the error text.

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::optional<std::string_view> bare_key(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_bare_key_char)) return std::nullopt;
    return text;
}

/// A double-quoted key without escapes, or a bare key.
std::optional<std::string_view> plain_key(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        const bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
            return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        });
        if (!plain || inner.empty()) return std::nullopt;
        return inner;
    }
    return bare_key(text);
}

/// "digits.digits" without a leading zero before other digits, as TOML writes a decimal.
std::optional<double> plain_decimal(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view whole = text.substr(0, dot);
    if (!digits(whole) || !digits(text.substr(dot + 1))) return std::nullopt;
    if (whole.size() > 1 && whole.front() == '0') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

struct PlainRow {
    ModelPrice price;
    bool input = false;
    bool output = false;
};

/// Sets the rate named `key` once; false for an unknown or repeated rate.
bool set_rate(PlainRow& row, std::string_view key, double value) {
    if (key == "input_per_mtok_usd") {
        if (row.input) return false;
        row.input = true;
        row.price.input_per_mtok_usd = value;
    } else if (key == "output_per_mtok_usd") {
        if (row.output) return false;
        row.output = true;
        row.price.output_per_mtok_usd = value;
    } else if (key == "cache_read_per_mtok_usd") {
        if (row.price.cache_read_per_mtok_usd) return false;
        row.price.cache_read_per_mtok_usd = value;
    } else if (key == "cache_write_per_mtok_usd") {
        if (row.price.cache_write_per_mtok_usd) return false;
        row.price.cache_write_per_mtok_usd = value;
    } else {
        return false;
    }
    return true;
}

/// The catalog of a text of the plain shape; nothing when the text is of any other shape.
std::optional<PricingCatalog::ProviderTable> read_plain_catalog(std::string_view text) {
    PlainRow* row = nullptr;
    std::map<std::pair<std::string, std::string>, PlainRow> read;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.find('\r') != std::string_view::npos) return std::nullopt;
        line = trim_blanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.starts_with("[[")) return std::nullopt;
            const std::string_view header = line.substr(1, line.size() - 2);
            const auto dot = header.find('.');
            if (dot == std::string_view::npos) return std::nullopt;
            const auto provider = bare_key(header.substr(0, dot));
            const auto model = plain_key(header.substr(dot + 1));
            if (!provider || !model) return std::nullopt;
            auto [at, fresh] = read.try_emplace({std::string(*provider), std::string(*model)});
            if (!fresh) return std::nullopt;
            row = &at->second;
            continue;
        }
        const auto equals = line.find('=');
        if (row == nullptr || equals == std::string_view::npos) return std::nullopt;
        const auto value = plain_decimal(trim_blanks(line.substr(equals + 1)));
        if (!value || !set_rate(*row, trim_blanks(line.substr(0, equals)), *value)) return std::nullopt;
    }
    PricingCatalog::ProviderTable providers;
    for (const auto& [name, price] : read) {
        if (!price.input || !price.output) return std::nullopt;
        providers[name.first].emplace(name.second, price.price);
    }
    return providers;
}

} // namespace

std::expected<PricingCatalog, PricingError> parse_pricing_catalog(std::string_view text) {
    if (auto plain = read_plain_catalog(text)) return PricingCatalog(std::move(*plain));
    auto file = qorva_config::read_toml<CatalogFile>(text);
    if (!file) return std::unexpected(PricingError::toml_parse(toml_error_text(file.error())));
    PricingCatalog::ProviderTable providers;
    for (auto& [provider, models] : *file) {
        auto& table = providers[provider];
        for (auto& [model, price] : models) table.emplace(model, price);
    }
    return PricingCatalog(std::move(providers));
}

std::expected<PricingCatalog, PricingError> load_pricing_catalog(const qorva_base::Environment& env) {
    const auto path = env.get(pricing_path_variable);
    if (!path || !qorva_base::is_valid_utf8(*path)) return parse_pricing_catalog(builtin_text);
    auto text = qorva_base::read_file_capped(*path, max_pricing_file_bytes);
    if (!text) return std::unexpected(PricingError::io(text.error().display()));
    if (!qorva_base::is_valid_utf8(*text)) {
        return std::unexpected(PricingError::io("stream did not contain valid UTF-8"));
    }
    return parse_pricing_catalog(*text);
}

const PricingCatalog& default_pricing_catalog() {
    static const PricingCatalog catalog = [] {
        auto loaded = load_pricing_catalog();
        if (loaded) return std::move(*loaded);
        const std::string line = "qorva-pricing: failed to load default catalog: " +
                                 loaded.error().display() + "; using empty\n";
        qorva_base::write_standard_error(line);
        return PricingCatalog();
    }();
    return catalog;
}

} // namespace qorva_providers::pricing
