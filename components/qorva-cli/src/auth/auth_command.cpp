/*
 * Lists, stores and removes provider API keys in the user's config file. Each command reads the
 * file into a table to inspect it, but changes go to disk as a small list of edits rather than by
 * writing that table back. Adding a key first settles which provider it belongs to and, unless
 * told otherwise, tries it against that provider before the config is read. The config path,
 * output function and environment are passed in, and the short overload at the end supplies the
 * real ones.
 */
#include <qorva_cli/auth/auth_command.hpp>

#include "../output.hpp"

#include <qorva_cli/providers/config_table.hpp>
#include <qorva_cli/providers/known_providers.hpp>

#include <qorva_base/text.hpp>
#include <qorva_config/paths.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qorva_cli {

namespace {

namespace qp = qorva_cli::providers;
using qorva_base::Error;

// Joins the slugs with ", " for error messages; the separator is added only once something
// precedes it, so none leads or trails.
std::string known_slugs() {
    std::string out;
    for (const auto& provider : qp::KNOWN_PROVIDERS) {
        if (!out.empty()) out += ", ";
        out += provider.slug;
    }
    return out;
}

// Tries an exact provider first and looks at the key only when the word is "autodetect", in any
// letter case. The key should already be trimmed, as add does. A key shape shared by several
// providers is an error rather than a guess, since a wrong choice would store the key under
// another provider.
std::expected<qp::ProviderId, Error> resolve_for_add(std::string_view provider, std::string_view key) {
    if (auto id = qp::provider_by_slug(provider)) return *id;
    if (qorva_base::eq_ignore_ascii_case(provider, "autodetect")) {
        const qp::KeyDetection found = qp::detect_provider_from_key(key);
        if (found.kind == qp::KeyDetection::Kind::Ambiguous)
            return std::unexpected(Error("could not autodetect the provider — this key shape is shared by several "
                                         "providers. Re-run with an explicit provider, e.g. `quorvel-core auth add "
                                         "openai <key>`"));
        if (found.kind == qp::KeyDetection::Kind::Unknown)
            return std::unexpected(Error("could not autodetect the provider from this key. Re-run with an explicit "
                                         "provider, e.g. `quorvel-core auth add anthropic <key>`"));
        // Ambiguous and Unknown have returned by now, so provider holds a real detection.
        return found.provider;
    }
    return std::unexpected(Error(fmt::format(
        "unknown provider '{}'. Known providers: {}. Or pass `autodetect` to infer it from the key.", provider,
        known_slugs())));
}

std::expected<void, Error> list(const std::filesystem::path& path, const std::function<void(std::string_view)>& out) {
    auto table = qp::read_config_table(path);
    if (!table) return std::unexpected(table.error());
    // Keys are masked before they reach this function's output, so the full values are not
    // printed.
    auto rows = qp::masked_provider_keys(*table);
    if (rows.empty()) {
        out("No providers configured. Add one with `quorvel-core auth add <provider> <key>`.\n");
        return {};
    }
    // Sorted by provider name, so the listing does not depend on the order in which the table
    // yields its rows.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Header and rows share the width of 14, which keeps the columns aligned: a name of six
    // letters gets eight spaces and one separator, so its key starts at offset 15. Longer names
    // are not cut.
    std::string text = fmt::format("{:<14} API KEY\n", "PROVIDER");
    for (const auto& [name, masked] : rows) text += fmt::format("{:<14} {}\n", name, masked);
    out(text);
    return {};
}

// Runs in an order that leaves the config untouched on failure: trim the key, resolve the
// provider, check the key, inspect the existing entry, and only then write.
std::expected<void, Error> add(const AuthAdd& args, const std::filesystem::path& path,
                               const std::function<void(std::string_view)>& out, const qorva_base::Environment& env) {
    // Whitespace around a pasted key is dropped once here, so detection, validation and storage
    // all see the same text.
    const std::string key(qorva_base::trim(args.key));
    if (key.empty()) return std::unexpected(Error("the API key is empty"));
    auto id = resolve_for_add(args.provider, key);
    if (!id) return std::unexpected(id.error());
    const auto& provider = qp::known_provider(*id);
    if (!args.no_validate) {
        out(fmt::format("Validating {} key…\n", provider.display_name));
        // Asked where the program's runs would go, so that the answer is about that endpoint.
        const std::string url = qp::key_check_url(*id, std::nullopt, path, env);
        // An empty result means the key was accepted. A failure stops the command before the
        // config is read, and its kind picks the wording: an unreachable or timed-out endpoint
        // says nothing about the key, so that message says "not checked", while other kinds are
        // reported as a rejection.
        if (auto failure = qp::validate_provider_key(*id, key, url)) {
            using Kind = qp::KeyCheckFailure::Kind;
            if (failure->kind == Kind::Unreachable || failure->kind == Kind::TimedOut)
                return std::unexpected(Error(fmt::format(
                    "the {} key was not checked: {}. Re-run with `--no-validate` to store it anyway.",
                    provider.display_name, failure->text)));
            return std::unexpected(Error(fmt::format(
                "{} rejected the key: {}. Re-run with `--no-validate` to store it anyway.", provider.display_name,
                failure->text)));
        }
        out(fmt::format("Key accepted by {}.\n", provider.display_name));
    }
    auto table = qp::read_config_table(path);
    if (!table) return std::unexpected(table.error());
    auto providers = qp::providers_table_mut(*table);
    if (!providers) return std::unexpected(providers.error());
    const std::string slug(provider.slug);
    // A reference into table, used only for lookups, so table has to outlive it and the iterator
    // taken from it.
    const qorva_json::Value& all = **providers;
    const auto entry = all.find(slug);
    // Setting api_key needs a table to put it in. A plain value such as a string is refused, and
    // so is an object carrying the datetime marker, which would otherwise pass the is_object test.
    // A provider with no entry yet is fine.
    if (entry != all.end() && (!entry->is_object() || entry->contains("$__toml_private_datetime")))
        return std::unexpected(Error(fmt::format("`providers.{}` in config is not a table", slug)));
    // "Updated" only when a key was there to replace: a table with a base URL alone gets its first key.
    const bool existed = entry != all.end() && entry->contains("api_key");
    // The edit names a single field, api_key under providers and the slug, and leaves the
    // provider's other settings out of the change.
    const std::vector<qorva_config::TomlEdit> edits{qorva_config::TomlEdit::set({"providers", slug}, "api_key", key)};
    if (auto written = qp::edit_config_file(path, edits); !written) return written;
    // Uses the flag worked out before the write, since afterwards a key is present in both cases.
    out(fmt::format("{} API key for {} ({}).\n", existed ? "Updated" : "Added", provider.display_name, slug));
    return {};
}

std::expected<void, Error> remove(const AuthRemove& args, const std::filesystem::path& path,
                                  const std::function<void(std::string_view)>& out) {
    // Only known slugs are accepted here; "autodetect" has no meaning without a key to look at.
    const auto id = qp::provider_by_slug(args.provider);
    if (!id)
        return std::unexpected(
            Error(fmt::format("unknown provider '{}'. Known providers: {}", args.provider, known_slugs())));
    const auto& provider = qp::known_provider(*id);
    auto table = qp::read_config_table(path);
    if (!table) return std::unexpected(table.error());
    auto providers = qp::providers_table_mut(*table);
    if (!providers) return std::unexpected(providers.error());
    // Looks for the provider's table as a whole, which is also the unit the edit below removes, so
    // settings stored beside the key go with it.
    if (!(*providers)->contains(std::string(provider.slug)))
        return std::unexpected(
            Error(fmt::format("no API key configured for {} ({})", provider.display_name, provider.slug)));
    const std::vector<qorva_config::TomlEdit> edits{
        qorva_config::TomlEdit::remove_table({"providers", std::string(provider.slug)})};
    if (auto written = qp::edit_config_file(path, edits); !written) return written;
    out(fmt::format("Removed API key for {} ({}).\n", provider.display_name, provider.slug));
    return {};
}

} // namespace

// Dispatches on the variant with the output and environment injected, so a caller can capture the
// text or point it at another config file. Only add needs the environment, to work out the address
// for the key check.
std::expected<void, Error> run_auth_command(const AuthCommand& command, const std::filesystem::path& config_path,
                                            const std::function<void(std::string_view)>& out,
                                            const qorva_base::Environment& env) {
    if (std::holds_alternative<AuthList>(command)) return list(config_path, out);
    if (const auto* args = std::get_if<AuthAdd>(&command)) return add(*args, config_path, out, env);
    // Reached when the command is neither a list nor an add; std::get would throw if the variant
    // held anything but AuthRemove.
    return remove(std::get<AuthRemove>(command), config_path, out);
}

// Binds the user's config path and the program's normal output. No environment is passed, so that
// argument comes from the declaration's default.
std::expected<void, Error> run_auth(const AuthCommand& command) {
    return run_auth_command(command, qorva_config::user_config_path(), [](std::string_view text) { write_out(text); });
}

} // namespace qorva_cli
