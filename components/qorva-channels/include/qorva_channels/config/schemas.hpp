#pragma once
// The JSON Schema documents of the nine channel platforms' configuration records, as the
// channels return them from `config_schema`. They describe a channel file's `options` table for
// people and tools; reading a record does not consult them.
//
//     std::string_view text = qorva_channels::config::schema_for("discord");   // draft-07,
//     "DiscordConfig"

#include <string_view>

namespace qorva_channels::config {

[[nodiscard]] std::string_view sms_schema();
[[nodiscard]] std::string_view email_schema();
[[nodiscard]] std::string_view slack_schema();
[[nodiscard]] std::string_view matrix_schema();
[[nodiscard]] std::string_view signal_schema();
[[nodiscard]] std::string_view discord_schema();
[[nodiscard]] std::string_view msteams_schema();
[[nodiscard]] std::string_view telegram_schema();
[[nodiscard]] std::string_view whatsapp_schema();

/// The document of a platform word ("sms", "email", …, "whatsapp"); empty for any other word.
[[nodiscard]] std::string_view schema_for(std::string_view platform);

} // namespace qorva_channels::config
