/*
 * Turns an email file or a mailbox into a readable text report. The tool's execute checks the
 * path, then either parses the whole file as one message or streams it line by line through
 * MboxSplitter, which hands back one raw message at a time. Both ways end in parse_message, where
 * MessageReader uses GMime to collect headers, attachments and one body; an HTML body goes through
 * libxml2 and TextWriter when no plain one exists. Library failures travel as error strings, while
 * an empty optional means that the input could not be parsed as a message.
 */
#include "files/file_tool_support.hpp"
#include "framework/library_binding.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/documents/email_parse_tool.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_tools::email {

namespace {

namespace support = file_tool_support;

// --- GMime and libxml2, opened at first use --------------------------------------------------

struct Gmime {
    // Each pointer is named after a library function and takes its type from the header, so the
    // headers are needed to build while the library is opened at run time. A new member also needs
    // its QORVA_BIND_SYMBOL line in gmime(); without it the pointer stays null and calling it
    // crashes.
    decltype(&::g_mime_init) g_mime_init = nullptr;
    decltype(&::g_mime_stream_mem_new_with_buffer) g_mime_stream_mem_new_with_buffer = nullptr;
    decltype(&::g_mime_stream_null_new) g_mime_stream_null_new = nullptr;
    decltype(&::g_mime_parser_new_with_stream) g_mime_parser_new_with_stream = nullptr;
    decltype(&::g_mime_parser_construct_message) g_mime_parser_construct_message = nullptr;
    decltype(&::g_mime_message_get_from) g_mime_message_get_from = nullptr;
    decltype(&::g_mime_message_get_to) g_mime_message_get_to = nullptr;
    decltype(&::g_mime_message_get_cc) g_mime_message_get_cc = nullptr;
    decltype(&::g_mime_message_get_subject) g_mime_message_get_subject = nullptr;
    decltype(&::g_mime_message_get_date) g_mime_message_get_date = nullptr;
    decltype(&::g_mime_message_get_mime_part) g_mime_message_get_mime_part = nullptr;
    decltype(&::internet_address_list_length) internet_address_list_length = nullptr;
    decltype(&::internet_address_list_get_address) internet_address_list_get_address = nullptr;
    decltype(&::internet_address_get_name) internet_address_get_name = nullptr;
    decltype(&::internet_address_mailbox_get_addr) internet_address_mailbox_get_addr = nullptr;
    decltype(&::internet_address_group_get_members) internet_address_group_get_members = nullptr;
    // The _get_type functions are bound because the type check and cast macros of the GMime
    // headers call them directly, which would make the library a link-time dependency.
    decltype(&::internet_address_group_get_type) internet_address_group_get_type = nullptr;
    decltype(&::internet_address_mailbox_get_type) internet_address_mailbox_get_type = nullptr;
    decltype(&::g_mime_multipart_get_type) g_mime_multipart_get_type = nullptr;
    decltype(&::g_mime_multipart_get_count) g_mime_multipart_get_count = nullptr;
    decltype(&::g_mime_multipart_get_part) g_mime_multipart_get_part = nullptr;
    decltype(&::g_mime_message_part_get_type) g_mime_message_part_get_type = nullptr;
    decltype(&::g_mime_message_part_get_message) g_mime_message_part_get_message = nullptr;
    decltype(&::g_mime_part_get_type) g_mime_part_get_type = nullptr;
    decltype(&::g_mime_part_get_content) g_mime_part_get_content = nullptr;
    decltype(&::g_mime_text_part_get_type) g_mime_text_part_get_type = nullptr;
    decltype(&::g_mime_text_part_get_text) g_mime_text_part_get_text = nullptr;
    decltype(&::g_mime_data_wrapper_write_to_stream) g_mime_data_wrapper_write_to_stream = nullptr;
    decltype(&::g_mime_object_get_content_type) g_mime_object_get_content_type = nullptr;
    decltype(&::g_mime_object_get_content_disposition) g_mime_object_get_content_disposition =
        nullptr;
    decltype(&::g_mime_object_to_string) g_mime_object_to_string = nullptr;
    decltype(&::g_mime_format_options_new) g_mime_format_options_new = nullptr;
    decltype(&::g_mime_format_options_set_newline_format) g_mime_format_options_set_newline_format =
        nullptr;
    decltype(&::g_mime_format_options_free) g_mime_format_options_free = nullptr;
    decltype(&::g_mime_content_type_is_type) g_mime_content_type_is_type = nullptr;
    decltype(&::g_mime_content_type_get_parameter) g_mime_content_type_get_parameter = nullptr;
    decltype(&::g_mime_content_disposition_is_attachment) g_mime_content_disposition_is_attachment =
        nullptr;
    decltype(&::g_mime_content_disposition_get_parameter) g_mime_content_disposition_get_parameter =
        nullptr;
    // GLib and GObject, reached through GMime's own dependencies.
    decltype(&::g_type_check_instance_is_a) g_type_check_instance_is_a = nullptr;
    // Drops one reference. The reader uses it on the streams, the parser and the message that it
    // creates itself, not on the objects that GMime's getters lend out.
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::g_free) g_free = nullptr;
    decltype(&::g_date_time_get_utc_offset) g_date_time_get_utc_offset = nullptr;
    decltype(&::g_date_time_get_year) g_date_time_get_year = nullptr;
    decltype(&::g_date_time_get_month) g_date_time_get_month = nullptr;
    decltype(&::g_date_time_get_day_of_month) g_date_time_get_day_of_month = nullptr;
    decltype(&::g_date_time_get_hour) g_date_time_get_hour = nullptr;
    decltype(&::g_date_time_get_minute) g_date_time_get_minute = nullptr;
    decltype(&::g_date_time_get_second) g_date_time_get_second = nullptr;
};

// Returns the bound function table, or a text saying why it could not be had. Callers treat the
// table as borrowed and do not free it.
std::expected<const Gmime*, std::string> gmime() {
    return library_binding::load<Gmime>(
        {"libgmime-3.0.so.0", "libgmime-3.0-0"},
        [](Gmime& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_init);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_stream_mem_new_with_buffer);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_stream_null_new);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_parser_new_with_stream);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_parser_construct_message);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_from);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_to);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_cc);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_subject);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_date);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_get_mime_part);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_list_length);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_list_get_address);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_get_name);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_mailbox_get_addr);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_group_get_members);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_group_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, internet_address_mailbox_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_multipart_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_multipart_get_count);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_multipart_get_part);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_part_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_message_part_get_message);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_part_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_part_get_content);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_text_part_get_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_text_part_get_text);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_data_wrapper_write_to_stream);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_object_get_content_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_object_get_content_disposition);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_object_to_string);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_format_options_new);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_format_options_set_newline_format);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_format_options_free);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_content_type_is_type);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_content_type_get_parameter);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_content_disposition_is_attachment);
            QORVA_BIND_SYMBOL(api, lib, error, g_mime_content_disposition_get_parameter);
            QORVA_BIND_SYMBOL(api, lib, error, g_type_check_instance_is_a);
            QORVA_BIND_SYMBOL(api, lib, error, g_object_unref);
            QORVA_BIND_SYMBOL(api, lib, error, g_free);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_utc_offset);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_year);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_month);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_day_of_month);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_hour);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_minute);
            QORVA_BIND_SYMBOL(api, lib, error, g_date_time_get_second);
            // GMime must be initialised before its other functions are used. The call is skipped
            // after a failed binding, since g_mime_init may itself be the pointer that is null.
            if (error.empty()) api.g_mime_init();
        });
}

struct Libxml2 {
    decltype(&::htmlReadMemory) htmlReadMemory = nullptr;
    decltype(&::xmlDocGetRootElement) xmlDocGetRootElement = nullptr;
    decltype(&::xmlFreeDoc) xmlFreeDoc = nullptr;
};

// Follows the same pattern as gmime(), without an initialisation call. MessageReader gets here
// only through an HTML body, so messages with a plain text body can be read without libxml2.
std::expected<const Libxml2*, std::string> libxml2() {
    return library_binding::load<Libxml2>(
        {"libxml2.so.2", "libxml2"},
        [](Libxml2& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, htmlReadMemory);
            QORVA_BIND_SYMBOL(api, lib, error, xmlDocGetRootElement);
            QORVA_BIND_SYMBOL(api, lib, error, xmlFreeDoc);
        });
}

// --- HTML to text ----------------------------------------------------------------------------

bool name_is(const xmlNode* node, std::initializer_list<std::string_view> names) {
    // A node without a name matches nothing. The comparison is case-sensitive, which suffices
    // because libxml2's HTML parser stores element names in lower case.
    if (node->name == nullptr) return false;
    const std::string_view name(reinterpret_cast<const char*>(node->name));
    for (auto each : names)
        if (name == each) return true;
    return false;
}

// Collects text and lays it out roughly as a browser would. Blanks are not written when seen but
// remembered in m_space, and they come out as one space in front of the next visible character, so
// a blank before a line end disappears by itself.
class TextWriter {
public:
    // Outside preformatted text a run of blanks becomes one space: for "a \n b" the three blanks
    // just set m_space, and 'b' then writes " b", giving "a b". The flag outlives the call, so the
    // run may also stretch over neighbouring text nodes.
    void text(std::string_view content, bool preformatted) {
        for (char c : content) {
            const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            if (preformatted) {
                // Copied as it stands, line feeds included; a pending m_space is neither written
                // nor cleared here.
                put(c);
            } else if (blank) {
                // A blank at the start of the output or right after a line feed is dropped, which
                // keeps the indentation of the HTML source out of the text.
                m_space = !m_out.empty() && m_out.back() != '\n';
            } else {
                if (m_space) put(' ');
                m_space = false;
                put(c);
            }
        }
    }
    // Adds a line feed unconditionally, unlike block_edge, so two breaks in a row leave an empty
    // line.
    void line_break() {
        m_space = false;
        put('\n');
    }
    // Ends the current line if there is one. Repeated calls add nothing more, so nested blocks
    // that open or close together cost a single line feed.
    void block_edge() {
        m_space = false;
        if (!m_out.empty() && m_out.back() != '\n') put('\n');
    }
    // Ends the current line and then makes sure that an empty line follows: "ab" becomes "ab\n"
    // and then "ab\n\n", and a second call changes nothing. Empty output stays empty, so the text
    // does not begin with blank lines.
    void paragraph_edge() {
        block_edge();
        if (m_out.size() >= 1 && !(m_out.size() >= 2 && m_out[m_out.size() - 2] == '\n')) put('\n');
    }
    std::string finish() {
        // Lines without trailing blanks, at most one empty line in a row, no blank ends.
        std::string out;
        // Counts the empty lines seen since the last line with content. For "a  \n \n\nb" the
        // lines after trimming are "a", "", "" and "b"; the second empty one is skipped and the
        // result is "a\n\nb".
        std::size_t empty_run = 0;
        for (auto line : qorva_base_lines(m_out)) {
            // Trimming comes before the emptiness test, so a line made of spaces counts as empty.
            // Tabs, which can come from preformatted text, are left in place.
            while (!line.empty() && line.back() == ' ')
                line.remove_suffix(1);
            if (line.empty()) {
                // Skips the second and later empty lines of a run, and empty lines ahead of the
                // first content.
                if (++empty_run > 1 || out.empty()) continue;
            } else {
                empty_run = 0;
            }
            out.append(line);
            out += '\n';
        }
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

private:
    // Splits at line feeds without copying; the views point into the given text, so it must stay
    // unchanged while they are in use. Text ending in a line feed yields a final empty line, and
    // empty text yields one empty line.
    static std::vector<std::string_view> qorva_base_lines(std::string_view text) {
        std::vector<std::string_view> lines;
        std::size_t begin = 0;
        while (begin <= text.size()) {
            const auto end = text.find('\n', begin);
            if (end == std::string_view::npos) {
                lines.push_back(text.substr(begin));
                break;
            }
            lines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
        return lines;
    }
    void put(char c) { m_out += c; }

    std::string m_out;
    // True while a blank has been read but not yet written. The edge and break methods reset it,
    // because a space before a line end is of no use.
    bool m_space = false;
};

// Handles a node and its following siblings in a loop and recurses into the children, so output
// follows document order and the recursion is as deep as the markup is nested. A null node, as for
// a document without a root, writes nothing.
void walk_html(const xmlNode* node, TextWriter& out, bool preformatted) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr)
                out.text(reinterpret_cast<const char*>(node->content), preformatted);
            continue;
        }
        // Comments, processing instructions and other node kinds hold no text meant for the
        // reader.
        if (node->type != XML_ELEMENT_NODE) continue;
        // Skipping the element skips its whole subtree, so scripts, style rules and the page title
        // do not end up in the body text.
        if (name_is(node, {"script", "style", "head", "title", "noscript", "template"})) continue;
        if (name_is(node, {"br"})) {
            out.line_break();
            continue;
        }
        // There are three levels of separation: these elements get an empty line around them, the
        // block elements below start on a new line, and anything else, such as a span or a link,
        // runs on in the current line.
        const bool paragraph = name_is(node, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote",
                                              "pre", "table", "ul", "ol", "dl", "hr"});
        const bool block =
            paragraph || name_is(node, {"div", "li", "tr", "section", "article", "header", "footer",
                                        "nav", "dt", "dd", "form", "address", "figure", "main"});
        if (paragraph)
            out.paragraph_edge();
        else if (block)
            out.block_edge();
        // Passed as preformatted so that the space after the dash is written at once instead of
        // staying pending. Items of ordered lists get the same dash and no number.
        if (name_is(node, {"li"})) out.text("- ", true);
        // A collapsible blank separates cells: a row with the cells "a" and "b" gives "a b". The
        // first cell gets no leading space, since the row has just started a new line.
        if (name_is(node, {"td", "th"})) out.text(" ", false);
        // The flag is handed down, so elements nested inside a pre element keep their spacing too.
        walk_html(node->children, out, preformatted || name_is(node, {"pre"}));
        if (paragraph)
            out.paragraph_edge();
        else if (block)
            out.block_edge();
    }
}

// --- the message walk ------------------------------------------------------------------------

template <class T> T* as(void* object) {
    // The cast is unchecked, so the caller must already know the type. It works towards parent and
    // child types alike because GObject structures hold their parent as the first member, at the
    // same address.
    return static_cast<T*>(object);
}

// Reads one raw message into a ParsedMessage. The GMime objects passed between its methods belong
// to the message tree and are valid only until read() releases the message.
class MessageReader {
public:
    explicit MessageReader(const Gmime& api) : m_api(api) {}

    // An empty optional means that GMime could not build a message. An error is returned when the
    // HTML body cannot be converted, for example because libxml2 does not load.
    std::expected<std::optional<ParsedMessage>, std::string> read(std::string_view raw) {
        // The first line end decides the style for the whole message: in "A: b\r\n" the line feed
        // is at 5 and the byte at 4 is '\r', so m_crlf is true. Input without a line feed, or
        // starting with one, counts as plain line feeds. This has to be known before walk(), as
        // message_size uses it.
        const auto first_line_end = raw.find('\n');
        m_crlf = first_line_end != std::string_view::npos && first_line_end > 0 &&
                 raw[first_line_end - 1] == '\r';
        GMimeStream* stream = m_api.g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
        GMimeParser* parser = m_api.g_mime_parser_new_with_stream(stream);
        // The parser holds its own reference to the stream, so this one can be given up right
        // away; the parser in turn is not needed once the message has been built.
        m_api.g_object_unref(stream);
        GMimeMessage* message = m_api.g_mime_parser_construct_message(parser, nullptr);
        m_api.g_object_unref(parser);
        if (message == nullptr) return std::optional<ParsedMessage>();
        ParsedMessage parsed;
        parsed.from = addresses(m_api.g_mime_message_get_from(message));
        parsed.to = addresses(m_api.g_mime_message_get_to(message));
        parsed.cc = addresses(m_api.g_mime_message_get_cc(message));
        // A missing subject leaves the field unset, which is later shown as "(no subject)",
        // whereas a subject that is present but empty is kept as an empty string.
        if (const char* subject = m_api.g_mime_message_get_subject(message))
            parsed.subject = qorva_base::to_utf8_lossy(subject);
        if (GDateTime* date = m_api.g_mime_message_get_date(message)) parsed.date = date_of(date);
        // Both are borrowed pointers into the message tree, filled in by walk() and not released
        // on their own.
        GMimeObject* plain = nullptr;
        GMimeObject* html = nullptr;
        if (GMimeObject* top = m_api.g_mime_message_get_mime_part(message))
            walk(top, parsed.attachments, plain, html);
        // Starts out as a success without a body, which is what remains if walk() finds no inline
        // text part.
        std::expected<std::optional<std::string>, std::string> body = std::optional<std::string>();
        // A plain part wins whenever there is one, even if its text is empty; the HTML part is not
        // tried as a replacement in that case.
        if (plain != nullptr) {
            body = text_of(plain);
        } else if (html != nullptr) {
            auto text = text_of(html);
            if (text) {
                auto converted = html_to_text(*text);
                if (converted)
                    body = std::optional<std::string>(std::move(*converted));
                else
                    body = std::unexpected(std::move(converted.error()));
            }
        }
        // The release must come after text_of, because plain and html point into this message, and
        // before the error check, so that a failed conversion frees it as well.
        m_api.g_object_unref(message);
        if (!body) return std::unexpected(std::move(body.error()));
        parsed.body = std::move(*body);
        return std::optional<ParsedMessage>(std::move(parsed));
    }

private:
    // Also true for types derived from the given one. Null is answered with false, so callers can
    // pass on what a getter returned without testing it first.
    bool is_a(void* object, GType type) const {
        return object != nullptr &&
               m_api.g_type_check_instance_is_a(static_cast<GTypeInstance*>(object), type) != 0;
    }

    // Treats a null and an empty string alike as absent, which lets callers fall back to another
    // source or leave the field unset.
    static std::optional<std::string> non_empty(const char* text) {
        if (text == nullptr || *text == '\0') return std::nullopt;
        return qorva_base::to_utf8_lossy(text);
    }

    std::vector<MailAddress> addresses(InternetAddressList* list) const {
        std::vector<MailAddress> out;
        collect(list, out);
        return out;
    }

    // Flattens address groups by recursion: a group with two members adds two entries at its place
    // in the list, and the name of the group itself is lost. A missing header arrives as a null
    // list and adds nothing.
    void collect(InternetAddressList* list, std::vector<MailAddress>& out) const {
        if (list == nullptr) return;
        const int count = m_api.internet_address_list_length(list);
        for (int i = 0; i < count; ++i) {
            InternetAddress* address = m_api.internet_address_list_get_address(list, i);
            if (is_a(address, m_api.internet_address_group_get_type())) {
                collect(m_api.internet_address_group_get_members(as<InternetAddressGroup>(address)),
                        out);
                continue;
            }
            // The address is filled in for mailboxes alone, because the getter is meant for that
            // type. An entry may end up with neither name nor address; format_address_list leaves
            // such entries out.
            MailAddress item;
            item.name = non_empty(m_api.internet_address_get_name(address));
            if (is_a(address, m_api.internet_address_mailbox_get_type()))
                item.address = non_empty(
                    m_api.internet_address_mailbox_get_addr(as<InternetAddressMailbox>(address)));
            out.push_back(std::move(item));
        }
    }

    // The clock fields stay in the time zone of the message and are not converted to UTC. GLib
    // gives the offset in microseconds: -19,800,000,000 becomes -19,800 seconds and then -330
    // minutes, which is five and a half hours behind UTC.
    MailDate date_of(GDateTime* date) const {
        const auto offset_seconds = m_api.g_date_time_get_utc_offset(date) / G_TIME_SPAN_SECOND;
        return MailDate{
            m_api.g_date_time_get_year(date),         m_api.g_date_time_get_month(date),
            m_api.g_date_time_get_day_of_month(date), m_api.g_date_time_get_hour(date),
            m_api.g_date_time_get_minute(date),       m_api.g_date_time_get_second(date),
            static_cast<int>(offset_seconds / 60)};
    }

    /// The name of a part: the disposition's "filename", else the content type's "name".
    std::string name_of(GMimeObject* object) const {
        // An empty "filename" counts as missing, so the search goes on to the content type.
        if (GMimeContentDisposition* disposition =
                m_api.g_mime_object_get_content_disposition(object))
            if (auto name = non_empty(
                    m_api.g_mime_content_disposition_get_parameter(disposition, "filename")))
                return *name;
        if (GMimeContentType* type = m_api.g_mime_object_get_content_type(object))
            if (auto name = non_empty(m_api.g_mime_content_type_get_parameter(type, "name")))
                return *name;
        return "(unnamed)";
    }

    // A part without a disposition counts as inline, which is how ordinary text bodies usually
    // arrive.
    bool is_attachment(GMimeObject* object) const {
        GMimeContentDisposition* disposition = m_api.g_mime_object_get_content_disposition(object);
        return disposition != nullptr &&
               m_api.g_mime_content_disposition_is_attachment(disposition) != 0;
    }

    bool has_type(GMimeObject* object, const char* type, const char* subtype) const {
        GMimeContentType* content = m_api.g_mime_object_get_content_type(object);
        return content != nullptr && m_api.g_mime_content_type_is_type(content, type, subtype) != 0;
    }

    // Measures the content by writing it to a stream that counts bytes and discards them, so no
    // decoded copy is kept. The size is the decoded one: four base64 characters such as "TWFu"
    // count as three bytes. Missing content and a failed write both give 0. The object must be a
    // GMimePart, which walk() has checked.
    std::uint64_t decoded_size(GMimeObject* part) const {
        GMimeDataWrapper* content = m_api.g_mime_part_get_content(as<GMimePart>(part));
        if (content == nullptr) return 0;
        GMimeStream* sink = m_api.g_mime_stream_null_new();
        const auto written = m_api.g_mime_data_wrapper_write_to_stream(content, sink);
        m_api.g_object_unref(sink);
        return written > 0 ? static_cast<std::uint64_t>(written) : 0;
    }

    std::uint64_t message_size(GMimeObject* part) const {
        GMimeMessage* inner = m_api.g_mime_message_part_get_message(as<GMimeMessagePart>(part));
        // A part declared as a message may turn out to hold none; it is still listed, with size 0.
        if (inner == nullptr) return 0;
        // The attached message as written: GMime writes it back with the line ends of the
        // message that holds it.
        GMimeFormatOptions* options = m_api.g_mime_format_options_new();
        // The line end matters for the count, since a carriage return adds one byte to each line:
        // ten lines written with the wrong style would be off by ten bytes.
        m_api.g_mime_format_options_set_newline_format(options, m_crlf ? GMIME_NEWLINE_FORMAT_DOS
                                                                       : GMIME_NEWLINE_FORMAT_UNIX);
        char* text = m_api.g_mime_object_to_string(as<GMimeObject>(inner), options);
        m_api.g_mime_format_options_free(options);
        if (text == nullptr) return 0;
        const auto size = std::strlen(text);
        // The string was allocated by GLib for the caller, so it has to go back through g_free.
        m_api.g_free(text);
        return size;
    }

    /// Inline text parts are bodies (the first plain and the first HTML one are kept); every
    /// other leaf, attached message or attached container is an attachment.
    void walk(GMimeObject* object, std::vector<MailAttachment>& attachments, GMimeObject*& plain,
              GMimeObject*& html) const {
        // Recursion visits the parts in document order with the same plain and html references, so
        // the first match anywhere in the tree is the one that is kept.
        if (is_a(object, m_api.g_mime_multipart_get_type())) {
            if (is_attachment(object)) {
                // An attached container is listed as a single entry and its children are not
                // visited; 0 stands in because no size is worked out for it.
                attachments.push_back({name_of(object), 0});
                return;
            }
            auto* multipart = as<GMimeMultipart>(object);
            const int count = m_api.g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i)
                walk(m_api.g_mime_multipart_get_part(multipart, i), attachments, plain, html);
            return;
        }
        if (is_a(object, m_api.g_mime_message_part_get_type())) {
            // The walk does not descend into an attached message, so its text cannot be taken for
            // the outer body and its own attachments are not listed separately.
            attachments.push_back({name_of(object), message_size(object)});
            return;
        }
        // The content getter used in decoded_size needs a GMimePart, so anything else is left out
        // here, including a null child.
        if (!is_a(object, m_api.g_mime_part_get_type())) return;
        const bool text = is_a(object, m_api.g_mime_text_part_get_type());
        if (!is_attachment(object) && text && has_type(object, "text", "plain")) {
            // Later inline plain parts are neither added to the body nor listed as attachments;
            // the same goes for HTML parts below.
            if (plain == nullptr) plain = object;
            return;
        }
        if (!is_attachment(object) && text && has_type(object, "text", "html")) {
            if (html == nullptr) html = object;
            return;
        }
        // What gets here includes images, inline or not, text parts marked as attachments, and
        // text of subtypes other than plain and html.
        attachments.push_back({name_of(object), decoded_size(object)});
    }

    // GMime undoes the transfer encoding and converts the part's character set; the lossy
    // conversion then guarantees valid UTF-8 for the report. A null result becomes an empty
    // string, so the message still counts as having a body.
    std::optional<std::string> text_of(GMimeObject* part) const {
        char* text = m_api.g_mime_text_part_get_text(as<GMimeTextPart>(part));
        if (text == nullptr) return std::string();
        std::string out = qorva_base::to_utf8_lossy(text);
        m_api.g_free(text);
        return out;
    }

    // Held by reference, so the function table has to outlive the reader.
    const Gmime& m_api;
    // Set at the start of read() and used by message_size to reproduce the line ends of the
    // enclosing message.
    bool m_crlf = false;
};

// --- the tool --------------------------------------------------------------------------------

std::string cut_body(std::string body) {
    // The limit is in bytes. The cut moves back to a character boundary so that a multi-byte
    // character is not split, and the notice is added on top, so a shortened result can be a
    // little longer than the limit.
    if (body.size() <= max_body_bytes) return body;
    body.resize(qorva_base::floor_char_boundary(body, max_body_bytes));
    body += "\n\n... [email body truncated]";
    return body;
}

std::string subject_of(const ParsedMessage& message) {
    return message.subject ? *message.subject : std::string("(no subject)");
}

/// Whether the file name's extension is "mbox" in any letter case; a name whose only dot is
/// its first character has none.
bool is_mailbox_name(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides, so "old.mbox.txt" is not a mailbox, and a file named just ".mbox" is
    // read as a single message.
    if (dot == std::string::npos || dot == 0) return false;
    const auto extension = std::string_view(name).substr(dot + 1);
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'M' is 0x4D and becomes 0x6D,
    // 'm'. The length test comes first and keeps the four index accesses in range.
    return extension.size() == 4 && (extension[0] | 0x20) == 'm' && (extension[1] | 0x20) == 'b' &&
           (extension[2] | 0x20) == 'o' && (extension[3] | 0x20) == 'x';
}

/// Reads `fd` line by line (each line with its line feed), at most `block` bytes a read.
template <class Visit> std::expected<void, std::string> for_each_raw_line(int fd, Visit&& visit) {
    // A read returns up to 65,536 bytes and may stop in the middle of a line. The unfinished piece
    // stays in `line` across reads and is completed by the next block, so memory grows with the
    // longest line and not with the file.
    std::vector<char> block(64 * 1024);
    std::string line;
    for (;;) {
        const auto got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            // A read interrupted by a signal has delivered nothing, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(
                support::os_error_text(std::error_code(errno, std::system_category())));
        }
        if (got == 0) break;
        std::string_view rest(block.data(), static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            if (newline == std::string_view::npos) {
                line.append(rest);
                break;
            }
            line.append(rest.substr(0, newline + 1));
            // The view refers to `line`, which is cleared right afterwards, so a visitor that
            // wants to keep the text must copy it.
            visit(std::string_view(line));
            line.clear();
            rest.remove_prefix(newline + 1);
        }
    }
    // The last line of a file need not end in a line feed; without this step it would be lost.
    if (!line.empty()) visit(std::string_view(line));
    return {};
}

} // namespace

// Gives "name <address>" when both are known and otherwise the one that is. With neither it
// returns nothing, so that the list formatter can skip the entry instead of printing an empty one.
std::optional<std::string> format_mail_address(const MailAddress& address) {
    if (address.name && address.address)
        return fmt::format("{} <{}>", *address.name, *address.address);
    if (address.address) return *address.address;
    if (address.name) return *address.name;
    return std::nullopt;
}

std::string format_address_list(const std::vector<MailAddress>& addresses) {
    std::vector<std::string> items;
    for (const auto& address : addresses)
        if (auto item = format_mail_address(address)) items.push_back(std::move(*item));
    // This covers an empty list as well as one whose entries have neither a name nor an address.
    if (items.empty()) return "(none)";
    return fmt::format("{}", fmt::join(items, ", "));
}

// Writes one line per attachment, numbered from 0, such as "  [0] report.pdf (1024 bytes)". There
// is no line feed at the end, since the callers add their own spacing.
std::string format_attachment_list(const std::vector<MailAttachment>& attachments) {
    if (attachments.empty()) return "  (none)";
    std::string out;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("  [{}] {} ({} bytes)", i, attachments[i].name, attachments[i].size);
    }
    return out;
}

// Writes the date in ISO 8601 form, with "Z" for a zero offset and a signed offset otherwise.
std::string format_mail_date(const std::optional<MailDate>& date) {
    if (!date) return "(no date)";
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date->year, date->month,
                                  date->day, date->hour, date->minute, date->second);
    if (date->offset_minutes == 0) return out + "Z";
    // The sign is split off first, because dividing a negative number would give negative hours
    // and minutes. An offset of -330 has the magnitude 330, so 5 hours and 30 minutes, and prints
    // as "-05:30"; -30 still keeps its sign and prints as "-00:30".
    const int magnitude = date->offset_minutes < 0 ? -date->offset_minutes : date->offset_minutes;
    return out + fmt::format("{}{:02}:{:02}", date->offset_minutes < 0 ? '-' : '+', magnitude / 60,
                             magnitude % 60);
}

// The result has two layers: an error means that a library was not usable, and an empty optional
// means that this one message is malformed. Callers must test both. Each call makes a new reader,
// so no state passes from one message to the next.
std::expected<std::optional<ParsedMessage>, std::string> parse_message(std::string_view raw) {
    auto api = gmime();
    if (!api) return std::unexpected(api.error());
    return MessageReader(**api).read(raw);
}

std::expected<std::string, std::string> html_to_text(std::string_view html) {
    auto api = libxml2();
    if (!api) return std::unexpected(api.error());
    // Tested after the library is loaded, so a missing libxml2 is reported even for empty input.
    if (html.empty()) return std::string();
    // The parser takes the length as an int, so input beyond INT32_MAX bytes is cut off. The
    // encoding is given as UTF-8 because text_of has already converted the text, whatever its meta
    // tags declare. The options build a tree from broken markup, keep messages quiet and forbid
    // network access.
    htmlDocPtr document = (*api)->htmlReadMemory(
        html.data(), static_cast<int>(std::min<std::size_t>(html.size(), INT32_MAX)), nullptr,
        "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    // If no tree can be built, the result is empty text and not an error, so the rest of the
    // message is still reported.
    if (document == nullptr) return std::string();
    TextWriter out;
    // The walk copies the text into the writer, so the tree can be freed before finish() is
    // called.
    walk_html((*api)->xmlDocGetRootElement(document), out, false);
    (*api)->xmlFreeDoc(document);
    return qorva_base::to_utf8_lossy(out.finish());
}

// Takes one line, with its line feed, and returns the previous message once a separator shows that
// it is complete. Any line starting with "From " is a separator, whether or not an empty line
// comes before it, and it is not part of the message.
std::optional<std::string> MboxSplitter::line(std::string_view line) {
    if (line.size() >= 5 && line.starts_with("From ")) {
        std::optional<std::string> closed;
        // The exchange hands out the collected text and leaves an empty buffer for the next
        // message. Two separators in a row therefore yield an empty message, not nothing.
        if (m_open) closed = std::exchange(m_message, std::string());
        m_open = true;
        return closed;
    }
    // Lines ahead of the first separator belong to no message and are dropped.
    if (!m_open) return std::nullopt;
    // Undoes one level of mbox quoting: ">From x" becomes "From x" and ">>From x" becomes ">From
    // x". A line like "> From x" is left alone, because a space follows the mark.
    const auto marks = line.find_first_not_of('>');
    if (marks != std::string_view::npos && marks > 0 && line.substr(marks).starts_with("From "))
        line.remove_prefix(1);
    m_message.append(line);
    return std::nullopt;
}

// Must be called after the last line, since no separator follows the final message to close it. It
// also closes the splitter, so a second call returns nothing.
std::optional<std::string> MboxSplitter::finish() {
    if (!m_open) return std::nullopt;
    m_open = false;
    return std::exchange(m_message, std::string());
}

EmailParseTool::EmailParseTool(std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::EmailParse), m_guard(std::move(guard)) {}

nlohmann::json EmailParseTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path"}},
        {"additionalProperties", false},
        {"properties",
         {{"file_path",
           {{"type", "string"},
            {"description", "Absolute path to the .eml or .mbox file to parse"}}}}},
    };
}

// Checks run from cheap to costly: the parameter, the guard, the file type, then reading. File
// access uses the path returned by the guard, while error texts quote the one the caller gave.
ToolOutput EmailParseTool::execute(nlohmann::json input) const {
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) return support::missing_parameter("file_path");
    auto path = support::guard_or_default(m_guard).check(*file_path);
    if (!path)
        return ToolOutput::error("Refused to read " + *file_path + ": " + path.error().display());
    struct stat st {};
    // The check follows symbolic links. It turns away directories, and also pipes, on which a read
    // could wait without end.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ToolOutput::error("Email file not found or not a file: " + *file_path);
    const auto parse_failure = [&](const std::string& reason) {
        return ToolOutput::error("Failed to parse " + *file_path + ": " + reason);
    };
    const auto read_failure = [&](const std::string& reason) {
        return ToolOutput::error("Failed to read " + *file_path + ": " + reason);
    };

    // A single message is read into memory in one go under a size limit, whereas a mailbox is
    // streamed below and is held one message at a time.
    if (!is_mailbox_name(*path)) {
        auto raw = qorva_base::read_file_capped(*path, max_message_file_bytes);
        if (!raw) return read_failure(raw.error().display());
        auto parsed = parse_message(*raw);
        if (!parsed) return parse_failure(parsed.error());
        if (!*parsed)
            return parse_failure("could not parse email message (malformed RFC 5322 input)");
        const auto& message = **parsed;
        // An absent body is named as such, while an empty one just leaves the section blank.
        return ToolOutput::success(fmt::format(
            "From:    {}\nTo:      {}\nCc:      {}\nSubject: {}\nDate:    "
            "{}\n\nAttachments:\n{}\n\n"
            "--- Body ---\n{}",
            format_address_list(message.from), format_address_list(message.to),
            format_address_list(message.cc), subject_of(message), format_mail_date(message.date),
            format_attachment_list(message.attachments),
            message.body ? cut_body(*message.body) : std::string("(no plain-text body)")));
    }

    // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts in the
    // meantime.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return read_failure(support::os_error_text(std::error_code(errno, std::system_category())));
    // Closes the descriptor on whichever of the returns below is taken.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Counts the messages found, including those past the entry limit, so that the report can give
    // the true total.
    std::uint64_t count = 0;
    std::vector<std::string> entries;
    std::optional<std::string> library_error;
    const auto one_message = [&](const std::string& raw) {
        // The count goes up before the limit is tested. With a limit of 2 and five messages,
        // entries [0] and [1] are written and the count still reaches 5. Messages past the limit
        // are not parsed.
        const auto index = count++;
        if (index >= max_mailbox_entries || library_error) return;
        auto parsed = parse_message(raw);
        if (!parsed) {
            // The visitor cannot stop the reading loop, so the first library error is kept, later
            // messages are skipped, and the failure is returned after the file has been read. An
            // HTML body that needs a missing libxml2 also ends up here.
            library_error = parsed.error();
            return;
        }
        if (!*parsed) {
            // A malformed message keeps its place in the list, so the numbers go on matching the
            // positions in the mailbox.
            entries.push_back(fmt::format(
                "[{}] (message could not be parsed \u2014 malformed RFC 5322 input)", index));
            return;
        }
        const auto& message = **parsed;
        // Mailbox entries give headers and attachments but no body, which keeps the listing short.
        entries.push_back(fmt::format(
            "[{}] From: {}\n     Subject: {}\n     Date: {}\n     Attachments:\n{}", index,
            format_address_list(message.from), subject_of(message), format_mail_date(message.date),
            format_attachment_list(message.attachments)));
    };
    MboxSplitter splitter;
    // A message comes out of the splitter when the separator of the next one arrives, so the last
    // is still inside when the loop ends.
    auto read = for_each_raw_line(fd, [&](std::string_view line) {
        if (auto message = splitter.line(line)) one_message(*message);
    });
    // A read error discards the entries gathered so far instead of returning a partial listing.
    if (!read) return read_failure(read.error());
    if (auto message = splitter.finish()) one_message(*message);
    if (library_error) return parse_failure(*library_error);
    // Reached when no line in the file starts with "From ", which includes an empty file.
    if (count == 0) return parse_failure("mbox file contains no messages");
    std::string out =
        fmt::format("Mailbox: {} message(s)\n\n{}", count, fmt::join(entries, "\n\n"));
    // A mailbox with exactly the limit gets no notice. The number shown is right because each
    // index below the limit has added one entry, malformed messages included.
    if (count > max_mailbox_entries)
        out += fmt::format("\n\n... [truncated: showing {} of {} messages]", max_mailbox_entries,
                           count);
    return ToolOutput::success(std::move(out));
}

// Works on input that has not been checked yet, so a missing path gives "unknown" rather than an
// error.
std::string EmailParseTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* file_path = support::string_member(input, "file_path");
    return "Parse email file " + (file_path ? *file_path : std::string("unknown"));
}

} // namespace qorva_tools::email
