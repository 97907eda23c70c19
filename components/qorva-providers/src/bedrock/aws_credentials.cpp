/*
 * Looks up AWS credentials in the environment and then in the two INI files, and returns one set
 * or a readable error. load_chain_credentials is the entry point: it settles the profile name, has
 * file_path locate both files and read_ini parse them, and merges the two sections for that
 * profile before it looks for keys. Nothing is kept between calls, so each call sees the current
 * environment and files. A file that cannot be opened counts as one without sections.
 */
#include <qorva_providers/bedrock/aws_credentials.hpp>

#include <qorva_base/text.hpp>

#include <filesystem>
#include <fstream>
#include <map>

namespace qorva_providers::aws_credentials {

namespace {

// Reading stops at 1 MiB; text past that point is not parsed.
constexpr std::size_t max_file_bytes = 1024 * 1024;

using Section = std::map<std::string, std::string>;
using Document = std::map<std::string, Section>;

// The result is a view into the caller's text, which must outlive it. Trimming \r at the back lets
// read_ini split at \n alone and still accept CRLF files.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The INI form of the AWS files: "[section]", "key = value", "#" and ";" comments. Section
// names are read as written, trimmed.
Document read_ini(const std::filesystem::path& path) {
    Document document;
    std::ifstream in(path, std::ios::binary);
    if (!in) return document;
    // The buffer starts at the full limit and is then cut to gcount, so a short file leaves no
    // trailing zero bytes to parse.
    std::string text(max_file_bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Points into document. std::map does not move its nodes on insert, so the pointer stays valid
    // while more sections are added.
    Section* current = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline still counts; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Front and back are different characters here, so the line has at least two and size() -
        // 2 cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            // A heading that appears twice reopens the same section, and a key repeated there
            // takes the later value.
            current = &document[std::string(trim(line.substr(1, line.size() - 2)))];
            continue;
        }
        // The first "=" splits the line, so "k = ab=cd" gives the value "ab=cd". Lines without
        // one, or ahead of the first heading, are skipped.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || current == nullptr) continue;
        (*current)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return document;
}

std::filesystem::path file_path(const qorva_base::Environment& env, std::string_view variable,
                                std::string_view default_name) {
    if (auto set = env.get(variable); set && !set->empty()) {
        // With HOME "/home/u", "~/x/creds" becomes "/home/u/x/creds". Without HOME the value is
        // used as written.
        if (set->starts_with("~/")) {
            if (auto home = env.get("HOME")) return std::filesystem::path(*home) / set->substr(2);
        }
        return *set;
    }
    const auto home = env.get("HOME");
    // An empty path tells the caller to skip this file.
    if (!home || home->empty()) return {};
    return std::filesystem::path(*home) / ".aws" / std::string(default_name);
}

ProviderError credential_error(const std::string& text) {
    return ProviderError::connection("AWS credential error: " + text);
}

} // namespace

std::expected<sigv4::AwsCredentials, ProviderError>
load_chain_credentials(const std::optional<std::string>& profile, const qorva_base::Environment& env) {
    // A profile named by the caller wins over keys in the environment. Without one, both variables
    // must be non-empty; half a pair falls through to the files.
    if (!profile) {
        const auto key_id = env.get("AWS_ACCESS_KEY_ID");
        const auto secret = env.get("AWS_SECRET_ACCESS_KEY");
        if (key_id && secret && !key_id->empty() && !secret->empty()) {
            sigv4::AwsCredentials credentials{*key_id, *secret, std::nullopt, std::nullopt,
                                              std::string(chain_label)};
            if (auto token = env.get("AWS_SESSION_TOKEN"); token && !token->empty())
                credentials.session_token = *token;
            return credentials;
        }
    }
    std::string name = profile.value_or("");
    if (!profile) {
        auto from_env = env.get("AWS_PROFILE");
        name = from_env && !from_env->empty() ? *from_env : "default";
    }

    const auto credentials_file = file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
    const auto config_file = file_path(env, "AWS_CONFIG_FILE", "config");
    Section merged;
    bool found = false;
    if (!config_file.empty()) {
        Document config = read_ini(config_file);
        // The config file writes "[profile dev]" where the credentials file writes "[dev]"; only
        // "default" goes without the word.
        const std::string section = name == "default" ? "default" : "profile " + name;
        if (auto it = config.find(section); it != config.end()) {
            merged = it->second;
            found = true;
        } else if (name == "default") {
            // "[profile default]" is read only if there is no plain "[default]".
            if (auto alt = config.find("profile default"); alt != config.end()) {
                merged = alt->second;
                found = true;
            }
        }
    }
    if (!credentials_file.empty()) {
        Document credentials = read_ini(credentials_file);
        // Values from the credentials file overwrite those from the config file key by key; keys
        // found only in the config file stay.
        if (auto it = credentials.find(name); it != credentials.end()) {
            for (const auto& [key, value] : it->second) merged[key] = value;
            found = true;
        }
    }
    if (!found) {
        // Nothing was asked for by name: the chain simply has nothing to offer.
        if (!profile && !env.get("AWS_PROFILE")) {
            return std::unexpected(ProviderError::connection(std::string(no_credentials_text)));
        }
        return std::unexpected(
            credential_error("profile `" + name + "` not found in the AWS credentials or config file"));
    }
    const auto key_id = merged.find("aws_access_key_id");
    const auto secret = merged.find("aws_secret_access_key");
    if (key_id == merged.end() || secret == merged.end() || key_id->second.empty() ||
        secret->second.empty()) {
        // Reached only without a usable key pair. The first setting present in this order is
        // named, so the user learns why the profile yields nothing.
        for (const char* unsupported : {"role_arn", "credential_process", "sso_start_url",
                                        "sso_session", "web_identity_token_file"}) {
            if (merged.contains(unsupported)) {
                return std::unexpected(credential_error("profile `" + name + "` uses " +
                                                        unsupported +
                                                        ", which this build does not support"));
            }
        }
        return std::unexpected(credential_error(
            "profile `" + name + "` has no aws_access_key_id and aws_secret_access_key"));
    }
    sigv4::AwsCredentials credentials{key_id->second, secret->second, std::nullopt, std::nullopt,
                                      std::string(chain_label)};
    if (auto token = merged.find("aws_session_token"); token != merged.end() && !token->second.empty())
        credentials.session_token = token->second;
    return credentials;
}

} // namespace qorva_providers::aws_credentials
