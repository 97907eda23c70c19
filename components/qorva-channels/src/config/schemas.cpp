#include <qorva_channels/config/schemas.hpp>

namespace qorva_channels::config {

std::string_view sms_schema() {
    return R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SmsChannelConfig",
  "description": "Per-channel TOML config for one SMS channel instance (Twilio). Secrets appear only as keychain handles.",
  "type": "object",
  "additionalProperties": false,
  "required": ["from_number", "credential_handle_account_sid", "credential_handle_auth_token"],
  "properties": {
    "from_number": {
      "type": "string",
      "description": "Twilio-owned phone number (E.164, e.g. \"+15551234567\") used as the outbound From for every send."
    },
    "credential_handle_account_sid": {
      "type": "string",
      "description": "Key used to look up the Twilio Account SID (of the form \"AC…\") in the CredentialsStore."
    },
    "credential_handle_auth_token": {
      "type": "string",
      "description": "Key used to look up the Twilio Auth Token in the CredentialsStore."
    },
    "api_base_url": {
      "type": "string",
      "default": "https://api.twilio.com",
      "description": "Twilio REST API base URL. Defaults to https://api.twilio.com; another address can be injected here."
    },
    "max_retry_attempts": {
      "type": "integer",
      "default": 5,
      "minimum": 1,
      "maximum": 10,
      "description": "Number of attempts (including the first) before giving up on transient failures."
    }
  }
}
)json";
}

std::string_view email_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "EmailConfig",
  "description": "Per-channel TOML config for the SMTP outbound + IMAP inbound email adapter.",
  "type": "object",
  "additionalProperties": false,
  "required": ["from_address", "smtp"],
  "properties": {
    "from_address": {
      "type": "string",
      "description": "RFC 5322 mailbox used as the From: header of outgoing mail, e.g. \"Agent <agent@example.com>\"."
    },
    "smtp": {
      "type": "object",
      "additionalProperties": false,
      "required": ["host", "user_credential_handle", "password_credential_handle"],
      "properties": {
        "host": { "type": "string" },
        "port": { "type": "integer", "default": 587, "minimum": 1, "maximum": 65535 },
        "user_credential_handle": { "type": "string" },
        "password_credential_handle": { "type": "string" }
      }
    },
    "imap": {
      "type": "object",
      "additionalProperties": false,
      "required": ["host", "user_credential_handle", "password_credential_handle"],
      "properties": {
        "host": { "type": "string" },
        "port": { "type": "integer", "default": 993, "minimum": 1, "maximum": 65535 },
        "user_credential_handle": { "type": "string" },
        "password_credential_handle": { "type": "string" },
        "mailbox": { "type": "string", "default": "INBOX" },
        "poll_interval_secs": { "type": "integer", "default": 30, "minimum": 1, "maximum": 3600 }
      }
    }
  }
}
)json";
}

std::string_view slack_schema() {
    return R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "SlackChannelConfig",
  "description": "Per-channel TOML config for one Slack channel instance. Secrets appear only as keychain handles.",
  "type": "object",
  "additionalProperties": false,
  "required": ["workspace_name", "credential_handle_bot_token", "credential_handle_signing_secret"],
  "properties": {
    "workspace_name": {
      "type": "string",
      "description": "Human-readable workspace label (e.g. \"acme\"). Used for logging only."
    },
    "default_channel_id": {
      "type": "string",
      "default": "",
      "description": "Optional Slack channel/conversation ID used when OutgoingMessage.conversation_id is empty."
    },
    "credential_handle_bot_token": {
      "type": "string",
      "description": "Key used to look up the bot user OAuth token (xoxb-…) in the CredentialsStore."
    },
    "credential_handle_signing_secret": {
      "type": "string",
      "description": "Key used to look up the Slack app signing secret in the CredentialsStore."
    },
    "api_base_url": {
      "type": "string",
      "default": "https://slack.com",
      "description": "Slack Web API base URL. Defaults to https://slack.com; another address can be injected here."
    },
    "max_retry_attempts": {
      "type": "integer",
      "default": 5,
      "minimum": 1,
      "maximum": 10,
      "description": "Number of attempts (including the first) before giving up on transient failures."
    }
  }
}
)json";
}

std::string_view matrix_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Matrix Channel Config",
  "description": "Configuration for the Matrix channel adapter. Connects to a Matrix homeserver via the Client-Server API using an access token. NOTE: This is a send-only MVP; inbound poll via /sync is deferred to v0.8.3.",
  "type": "object",
  "additionalProperties": false,
  "required": ["homeserver_url", "credential_handle_access_token", "user_id"],
  "properties": {
    "homeserver_url": {
      "type": "string",
      "description": "Full HTTPS URL of the Matrix homeserver, e.g. https://matrix.org.",
      "examples": ["https://matrix.org", "https://matrix.example.com"]
    },
    "credential_handle_access_token": {
      "type": "string",
      "description": "Credentials-store key for the Matrix access token."
    },
    "user_id": {
      "type": "string",
      "pattern": "^@[^:]+:.+",
      "description": "Full Matrix user ID of the bot, e.g. @quorvel:matrix.org."
    }
  }
}
)json";
}

std::string_view signal_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "SignalConfig",
  "description": "Per-channel TOML config for the signal-cli subprocess adapter. The adapter spawns `signal-cli -a <account> jsonRpc` and communicates via JSON-RPC over stdio.",
  "type": "object",
  "additionalProperties": false,
  "required": ["account"],
  "properties": {
    "signal_cli_path": {
      "type": "string",
      "default": "signal-cli",
      "description": "Path to the signal-cli executable. Defaults to looking up `signal-cli` on $PATH."
    },
    "account": {
      "type": "string",
      "description": "Signal account identifier (typically the phone number registered with signal-cli, e.g. `+15551234567`). Passed as `-a <account>`."
    },
    "send_timeout_secs": {
      "type": "integer",
      "default": 10,
      "minimum": 1,
      "maximum": 120,
      "description": "Per-request timeout (seconds) for outbound send_message JSON-RPC round-trips."
    }
  }
}
)json";
}

std::string_view discord_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "DiscordConfig",
  "description": "Per-channel TOML config for the Discord adapter (REST outbound + Gateway WebSocket inbound).",
  "type": "object",
  "additionalProperties": false,
  "required": ["credential_handle"],
  "properties": {
    "credential_handle": {
      "type": "string",
      "description": "Key used to look up the bot token in the configuration's credentials store (the OS keychain by default)."
    },
    "allowed_channel_ids": {
      "type": "array",
      "items": { "type": "string" },
      "default": [],
      "description": "Optional allow-list of Discord channel IDs (snowflake strings). When non-empty, inbound MESSAGE_CREATE events whose channel_id is not in this list are dropped before reaching poll_events."
    },
    "intents": {
      "type": "integer",
      "default": 33280,
      "minimum": 0,
      "description": "Discord Gateway intents bitmask. Default = (1<<9 | 1<<15) = GUILD_MESSAGES + MESSAGE_CONTENT (both required for inbound message text)."
    },
    "heartbeat_grace_ms": {
      "type": "integer",
      "default": 5000,
      "minimum": 0,
      "description": "Grace window (ms) after a heartbeat for the HEARTBEAT_ACK to arrive before the gateway connection is treated as dead."
    }
  }
}
)json";
}

std::string_view msteams_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "MS Teams Channel Config",
  "description": "Configuration for the Microsoft Teams channel adapter. Uses the Bot Framework Connector REST API with OAuth2 client-credentials grant. NOTE: This is a send-only MVP; inbound webhook receive is deferred to v0.8.3.",
  "type": "object",
  "additionalProperties": false,
  "required": ["credential_handle_app_id", "credential_handle_app_password"],
  "properties": {
    "credential_handle_app_id": {
      "type": "string",
      "description": "Credentials-store key for the Azure AD application (client) ID."
    },
    "credential_handle_app_password": {
      "type": "string",
      "description": "Credentials-store key for the Azure AD client secret (app password)."
    },
    "service_url": {
      "type": "string",
      "default": "https://smba.trafficmanager.net/amer/",
      "description": "Bot Framework service URL for the tenant, e.g. https://smba.trafficmanager.net/amer/. Required for sending; learnt from the first inbound activity."
    }
  }
}
)json";
}

std::string_view telegram_schema() {
    return R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "TelegramConfig",
  "description": "Per-channel TOML config for the Telegram Bot API adapter.",
  "type": "object",
  "additionalProperties": false,
  "required": ["credential_handle"],
  "properties": {
    "credential_handle": {
      "type": "string",
      "description": "Key used to look up the bot token in the configuration's credentials store (the OS keychain by default)."
    },
    "allowed_chat_ids": {
      "type": "array",
      "items": { "type": "string" },
      "default": [],
      "description": "Optional allow-list of chat IDs (as strings — Telegram chat_ids fit in i64 but stringify for negative supergroup ids). When non-empty, inbound messages whose chat.id is not in the list are dropped before reaching poll_events."
    },
    "long_poll_timeout_secs": {
      "type": "integer",
      "default": 30,
      "minimum": 0,
      "maximum": 120,
      "description": "Long-poll wait seconds passed as the `timeout` query param to getUpdates."
    },
    "parse_mode": {
      "type": "string",
      "default": "MarkdownV2",
      "enum": ["MarkdownV2", "HTML", "Markdown"],
      "description": "Default parse_mode used by sendMessage."
    }
  }
}
)json";
}

std::string_view whatsapp_schema() {
    return R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "WhatsappChannelConfig",
  "description": "Per-channel TOML config for one WhatsApp Cloud API channel instance. Secrets appear only as keychain handles.",
  "type": "object",
  "additionalProperties": false,
  "required": ["workspace_name", "phone_number_id", "credential_handle_access_token", "credential_handle_app_secret"],
  "properties": {
    "workspace_name": {
      "type": "string",
      "description": "Human-readable workspace label (e.g. \"acme\"). Used for logging only."
    },
    "phone_number_id": {
      "type": "string",
      "description": "Meta-assigned Phone Number ID — the path segment in POST /<graph_version>/<phone_number_id>/messages."
    },
    "default_recipient": {
      "type": "string",
      "default": "",
      "description": "Optional fallback recipient phone (E.164, leading +) used when OutgoingMessage.conversation_id is empty."
    },
    "credential_handle_access_token": {
      "type": "string",
      "description": "Key used to look up the WhatsApp Cloud API access token in the CredentialsStore."
    },
    "credential_handle_app_secret": {
      "type": "string",
      "description": "Key used to look up the Meta App Secret in the CredentialsStore — used for X-Hub-Signature-256 verification."
    },
    "api_base_url": {
      "type": "string",
      "default": "https://graph.facebook.com",
      "description": "Graph API base URL. Defaults to https://graph.facebook.com; another address can be injected here."
    },
    "graph_version": {
      "type": "string",
      "default": "v18.0",
      "description": "Graph API version segment in the URL path. Pinned per-instance so rollouts can stage version bumps."
    },
    "max_retry_attempts": {
      "type": "integer",
      "default": 5,
      "minimum": 1,
      "maximum": 10,
      "description": "Number of attempts (including the first) before giving up on transient failures."
    }
  }
}
)json";
}

std::string_view schema_for(std::string_view platform) {
    if (platform == "sms") return sms_schema();
    if (platform == "email") return email_schema();
    if (platform == "slack") return slack_schema();
    if (platform == "matrix") return matrix_schema();
    if (platform == "signal") return signal_schema();
    if (platform == "discord") return discord_schema();
    if (platform == "msteams") return msteams_schema();
    if (platform == "telegram") return telegram_schema();
    if (platform == "whatsapp") return whatsapp_schema();
    return {};
}

} // namespace qorva_channels::config
