#pragma once
// `email_parse`: the model reads the structured fields of a stored e-mail: one message (.eml or
// any other name) or an mbox mailbox (a name ending in ".mbox", any letter case).
//
//     qorva_tools::email::EmailParseTool tool(guard);
//     tool.execute({{"file_path", "/mail/note.eml"}});
//     // "From:    Ann <ann@example.com>\nTo:      bob@example.com\n…\n--- Body ---\nHello"
//     tool.execute({{"file_path", "/mail/inbox.mbox"}});
//     // "Mailbox: 3 message(s)\n\n[0] From: …"
//
// Attachments are listed by name and decoded size; their contents never come back. The body is
// the first plain-text part, or the first HTML part turned into plain text. A single message is
// read whole (at most 256 MiB); a mailbox is read line by line, holding one message and at most
// 500 entries at a time, and every message is counted.
//
// Messages are parsed by GMime and HTML by libxml2, both opened at the first call that needs
// them; without them the call fails with a text naming the Debian package.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::email {

/// The largest single-message file read.
inline constexpr std::uint64_t max_message_file_bytes = 268435456;
/// The most messages a mailbox report describes.
inline constexpr std::size_t max_mailbox_entries = 500;
/// The most bytes of a body returned.
inline constexpr std::size_t max_body_bytes = 50000;

/// One parsed address; an empty part counts as absent.
struct MailAddress {
    std::optional<std::string> name;
    std::optional<std::string> address;

    friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

/// "{name} <{address}>", the address alone, the name alone, or nothing when it has neither.
[[nodiscard]] std::optional<std::string> format_mail_address(const MailAddress& address);

/// The formatted addresses joined by ", " (those with neither part skipped); "(none)" when none
/// is left.
[[nodiscard]] std::string format_address_list(const std::vector<MailAddress>& addresses);

struct MailAttachment {
    std::string name; ///< "(unnamed)" when the part has no name
    std::uint64_t size = 0;

    friend bool operator==(const MailAttachment&, const MailAttachment&) = default;
};

/// "  [{index}] {name} ({size} bytes)" lines joined by line feeds; "  (none)" without any.
[[nodiscard]] std::string format_attachment_list(const std::vector<MailAttachment>& attachments);

/// A Date header's date-time in its own offset.
struct MailDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int offset_minutes = 0; ///< east of UTC

    friend bool operator==(const MailDate&, const MailDate&) = default;
};

/// "YYYY-MM-DDTHH:MM:SS" then "Z" for a zero offset, else "+HH:MM"/"-HH:MM"; "(no date)" for
/// nothing.
[[nodiscard]] std::string format_mail_date(const std::optional<MailDate>& date);

/// What the tool reads of one message.
struct ParsedMessage {
    std::vector<MailAddress> from;
    std::vector<MailAddress> to;
    std::vector<MailAddress> cc;
    std::optional<std::string> subject;
    std::optional<MailDate> date;
    std::optional<std::string> body; ///< the first text body, HTML already turned into text
    std::vector<MailAttachment> attachments;
};

/// Parses one RFC 5322 message. Outer failure: the libraries cannot be opened (the text names
/// the Debian package); inner nothing: the parser yields no message.
[[nodiscard]] std::expected<std::optional<ParsedMessage>, std::string>
parse_message(std::string_view raw);

/// Plain text of an HTML document: scripts, styles and the head left out, blocks on lines of
/// their own, runs of white space folded. Fails only when libxml2 cannot be opened.
[[nodiscard]] std::expected<std::string, std::string> html_to_text(std::string_view html);

/// Splits an mbox stream, fed one line at a time (each with its line feed, the last one
/// perhaps without), into messages: a line of at least five bytes beginning "From " closes the
/// message being collected and opens the next; lines before the first are dropped; a line of
/// one or more ">" then "From " loses its first ">".
class MboxSplitter {
public:
    /// The message this line closes, if any.
    [[nodiscard]] std::optional<std::string> line(std::string_view line);
    /// The last message, if one is open.
    [[nodiscard]] std::optional<std::string> finish();

private:
    std::string m_message;
    bool m_open = false;
};

class EmailParseTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit EmailParseTool(std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// "Parse email file {file_path}" ("unknown" for a value that is not a string).
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::email
