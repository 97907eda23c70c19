#pragma once
// The AWS credential chain of the Bedrock provider: environment variables, then the shared
// credentials and config files. It never contacts an instance-metadata or container endpoint,
// never runs a credential_process and never calls STS or SSO.
//
//     auto credentials = qorva_providers::aws_credentials::load_chain_credentials(
//         std::nullopt, qorva_base::process_environment());
//     if (!credentials) report(credentials.error().display());
//
// Without a profile name: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN)
// when both are set and not empty, else the profile AWS_PROFILE (else "default") of the files.
// With a profile name the environment keys are not read. The credentials file is
// AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/credentials), the config file AWS_CONFIG_FILE (else
// ~/.aws/config, where a profile is "[profile NAME]" or "[default]"); the credentials file wins
// key by key. Each file is read up to 1 MiB.

#include <qorva_providers/error.hpp>
#include <qorva_providers/bedrock/sigv4.hpp>

#include <qorva_base/env.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers::aws_credentials {

/// Label of credentials that came from the chain.
inline constexpr std::string_view chain_label = "quorvel-core-sdk";
/// Label of the configured static keys.
inline constexpr std::string_view static_label = "quorvel-core";

/// The text of the failure when no source offers credentials.
inline constexpr std::string_view no_credentials_text =
    "No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or "
    "configure credentials in ~/.aws/credentials";

/// Credentials from the chain, labelled "quorvel-core-sdk". Failures are Connection: the
/// no-credentials text above when nothing offers keys; "AWS credential error: {}" when a named
/// profile is missing, a profile lacks a key, or needs a source this build does not support
/// (role_arn, credential_process, sso_*).
[[nodiscard]] std::expected<sigv4::AwsCredentials, ProviderError>
load_chain_credentials(const std::optional<std::string>& profile, const qorva_base::Environment& env);

} // namespace qorva_providers::aws_credentials
