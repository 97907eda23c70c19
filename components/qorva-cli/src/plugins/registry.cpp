/*
 * Keeps track of plugins as one JSON manifest per plugin in a directory. Installing copies an
 * entry of the built-in registry into that directory, listing reads the files back, and removing
 * deletes one. A separate path builds a release URL, fetches it and turns the answer into a
 * manifest without touching the disk. Install, remove and the URL builder pass the name through
 * the same check before using it, and failures come back as PluginError values whose kind decides
 * the text shown.
 */
#include <qorva_cli/plugins/registry.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/json.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace qorva_cli::plugins {

namespace {

// Caps one manifest file at 1 MiB (1 << 20 bytes); it applies per file, not to the directory as a
// whole.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxReleaseBytes = 4 << 20;

/// The installable plugins, as the program carries them.
constexpr std::string_view kRegistryJson = R"([
  {"name": "quorvel-browser", "version": "0.1.0", "requires_sandbox": true,
   "description": "Browser automation through the helper process", "dependencies": []},
  {"name": "quorvel-cua", "version": "0.1.0", "requires_sandbox": true,
   "description": "Computer use: screenshots and synthesized input", "dependencies": []},
  {"name": "quorvel-honcho", "version": "0.1.0", "requires_sandbox": false,
   "description": "User model kept by the Honcho service", "dependencies": []},
  {"name": "quorvel-movu", "version": "0.1.0", "requires_sandbox": false,
   "description": "Companion skill framework with its MCP server", "dependencies": ["npx"]},
  {"name": "quorvel-ollama", "version": "0.1.0", "requires_sandbox": false,
   "description": "Local models through an Ollama server", "dependencies": []}
])";

// Leaves the subject empty because the Io text shows only the detail.
PluginError io_error(const std::error_code& code) {
    return PluginError(PluginError::Kind::Io, {}, qorva_base::io_error_display(code));
}

// Install and remove both build the path here, so they agree on the file: "quorvel-cua" becomes
// quorvel-cua.json under `dir`. The name must have passed validate_plugin_name first, since it is
// joined as it stands.
std::filesystem::path manifest_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / (std::string(name) + ".json");
}

} // namespace

// The key strings are the ones used in kRegistryJson and in manifests already on disk, so renaming
// one here breaks reading both. The static is built on the first call and shared afterwards.
const qorva_json::Record<PluginManifest>& PluginManifest::record() {
    static const auto r = qorva_json::Record<PluginManifest>("PluginManifest")
                              .required("name", &PluginManifest::name)
                              .required("version", &PluginManifest::version)
                              .defaulted("requires_sandbox", &PluginManifest::requires_sandbox)
                              .defaulted("description", &PluginManifest::description)
                              .defaulted("dependencies", &PluginManifest::dependencies);
    return r;
}

// What subject and detail hold depends on the kind: NoReleaseAsset carries the host in its detail,
// and ManifestParse carries the file path as its subject. Network, Io and Json print only the
// detail, so a plugin name stored with a Network error is not shown.
std::string PluginError::display() const {
    switch (m_kind) {
        case Kind::InvalidName: return fmt::format("invalid plugin name: {} (must match ^[a-z][a-z0-9-]*$)", m_subject);
        case Kind::Network: return fmt::format("network: {}", m_detail);
        case Kind::NoReleaseAsset: return fmt::format("no release asset found for plugin {} on {}", m_subject, m_detail);
        case Kind::NotInRegistry: return fmt::format("plugin {} is not in the registry", m_subject);
        case Kind::AlreadyInstalled:
            return fmt::format("plugin {0} is already installed; remove it first (quorvel-core plugin remove {0})",
                               m_subject);
        case Kind::NotInstalled: return fmt::format("plugin {} is not installed", m_subject);
        case Kind::ManifestParse: return fmt::format("manifest parse error in {}: {}", m_subject, m_detail);
        case Kind::Io: return fmt::format("io error: {}", m_detail);
        case Kind::Json: return fmt::format("json error: {}", m_detail);
    }
    // Reached only if m_kind holds a value outside the listed kinds; it keeps the function from
    // ending without a return.
    return m_detail;
}

// The name turns into a file name and a URL segment, which is why separators and dots are refused.
// "a-1" and "a--" pass; "1a", "-a", "A" and the empty name do not.
std::expected<void, PluginError> validate_plugin_name(std::string_view name) {
    const auto invalid = [&] { return std::unexpected(PluginError(PluginError::Kind::InvalidName, std::string(name))); };
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return invalid();
    // Must follow the empty check, because front() on an empty view is undefined.
    if (name.front() < 'a' || name.front() > 'z') return invalid();
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return invalid();
    return {};
}

std::expected<std::string, PluginError> latest_release_url(std::string_view owner, std::string_view name,
                                                           std::string_view api_base) {
    if (auto valid = validate_plugin_name(name); !valid) return std::unexpected(valid.error());
    auto base = qorva_egress::Url::parse(api_base);
    // Parsing serves only to check the base. The result is built from the original text below, so
    // a path already in the base is kept.
    if (!base || (base->scheme() != "http" && base->scheme() != "https"))
        return std::unexpected(PluginError(PluginError::Kind::Network, std::string(name), "cannot mut url path"));
    std::string url(api_base);
    while (url.ends_with('/')) url.pop_back();
    for (const std::string_view segment : {std::string_view("repos"), owner, name, std::string_view("releases"),
                                           std::string_view("latest")}) {
        // Only the owner can be a dot segment here, as the name was checked above. Such a segment
        // is left out of the path rather than encoded.
        if (segment == "." || segment == "..") continue;
        url += "/" + qorva_tools::percent_encode_component(segment);
    }
    return url;
}

// Parses the embedded text anew on each call and hands the caller its own copy. A mistake in that
// text shows up as a Json error at run time, not at build time.
std::expected<std::vector<PluginManifest>, PluginError> builtin_plugin_registry() {
    auto parsed = qorva_json::read<std::vector<PluginManifest>>(kRegistryJson);
    if (!parsed) return std::unexpected(PluginError(PluginError::Kind::Json, {}, parsed.error().display()));
    std::sort(parsed->begin(), parsed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return std::move(*parsed);
}

// A directory that does not exist yet means nothing is installed, so it gives an empty list. One
// manifest that cannot be read or parsed fails the whole listing instead of being skipped.
std::expected<std::vector<PluginManifest>, PluginError> list_installed_plugins(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return std::vector<PluginManifest>{};
    std::vector<PluginManifest> out;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(ec));
        const auto& path = it->path();
        // Subdirectories and files with other extensions may sit beside the manifests and are
        // passed over.
        if (path.extension() != ".json" || !it->is_regular_file(ec)) continue;
        auto text = qorva_base::read_file_capped(path, kMaxManifestBytes);
        if (!text) return std::unexpected(PluginError(PluginError::Kind::Io, {}, text.error().display()));
        auto manifest = qorva_json::read<PluginManifest>(*text);
        if (!manifest)
            return std::unexpected(PluginError(PluginError::Kind::ManifestParse, path.string(), manifest.error().display()));
        out.push_back(std::move(*manifest));
    }
    // Directory iteration has no defined order, so the list is sorted by the name inside each
    // manifest, not by file name.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Only the manifest is written; nothing is fetched or run. The checks all come before the
// directory is created, so a refused name leaves the disk unchanged.
std::expected<void, PluginError> install_plugin(const std::vector<PluginManifest>& registry, std::string_view name,
                                                const std::filesystem::path& dir) {
    if (auto valid = validate_plugin_name(name); !valid) return valid;
    const auto found = std::find_if(registry.begin(), registry.end(), [&](const auto& m) { return m.name == name; });
    if (found == registry.end()) return std::unexpected(PluginError(PluginError::Kind::NotInRegistry, std::string(name)));
    const auto path = manifest_path(dir, name);
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return std::unexpected(PluginError(PluginError::Kind::AlreadyInstalled, std::string(name)));
    if (auto made = qorva_base::ensure_dir(dir); !made) return std::unexpected(io_error(made.error()));
    if (auto written = qorva_base::write_file_atomic(path, qorva_json::write(*found, qorva_json::Style::Pretty)); !written)
        return std::unexpected(io_error(written.error()));
    return {};
}

// The registry is not consulted, so a plugin that has since left it can still be removed.
std::expected<void, PluginError> remove_plugin(const std::filesystem::path& dir, std::string_view name) {
    if (auto valid = validate_plugin_name(name); !valid) return valid;
    std::error_code ec;
    if (!std::filesystem::remove(manifest_path(dir, name), ec)) {
        // remove() returns false both when the file was absent and when deleting failed; only the
        // error code tells them apart, so it is looked at before reporting NotInstalled.
        if (ec) return std::unexpected(io_error(ec));
        return std::unexpected(PluginError(PluginError::Kind::NotInstalled, std::string(name)));
    }
    return {};
}

std::expected<PluginManifest, PluginError> release_check(std::string_view owner, std::string_view name,
                                                         const ReleaseCheckOptions& options) {
    auto url = latest_release_url(owner, name, options.api_base);
    if (!url) return std::unexpected(url.error());
    const auto network = [&](std::string detail) {
        return std::unexpected(PluginError(PluginError::Kind::Network, std::string(name), std::move(detail)));
    };
    // Both network steps below take a token that never cancels, so this timeout is what limits the
    // wait.
    auto client = qorva_egress::EgressClient::builder().user_agent().total_timeout(options.timeout).build();
    if (!client) return network(client.error().display());
    auto stream = client->get(*url).send_streaming(qorva_runtime::CancelToken::never());
    if (!stream) return network(stream.error().display());
    // Any unsuccessful status ends here, a server error as well as a missing release.
    if (!stream->is_success())
        return std::unexpected(PluginError(PluginError::Kind::NoReleaseAsset, std::string(name), options.host));
    auto body = stream->read_to_end(kMaxReleaseBytes, qorva_runtime::CancelToken::never());
    if (!body) return network(body.error().display());
    auto release = qorva_json::parse(*body);
    // A body that is not JSON is reported as a Network error, not as Json.
    if (!release) return network(release.error().display());
    PluginManifest manifest;
    manifest.name = std::string(name);
    // Stays in place when the answer is not an object or has no string tag_name. The sandbox flag
    // and dependencies are not filled in from the release.
    manifest.version = "0.0.0";
    if (release->is_object()) {
        if (const auto tag = release->find("tag_name"); tag != release->end() && tag->is_string()) {
            const std::string& text = tag->get_ref<const std::string&>();
            // Strips every leading 'v': "v1.2.0" gives "1.2.0". For "vv" or an empty tag the
            // search returns npos, which min() lowers to the length, so substr yields an empty
            // string instead of throwing.
            manifest.version = text.substr(std::min(text.find_first_not_of('v'), text.size()));
        }
        if (const auto text = release->find("body"); text != release->end() && text->is_string())
            manifest.description = text->get<std::string>();
    }
    return manifest;
}

} // namespace qorva_cli::plugins
