/*
 * Reads and writes the user-model JSON. Reading goes through the generic record reader, and its
 * failures come back as Json errors with the reader's own message. Writing goes by hand:
 * write_users walks the records and passes one PrettyOut down through write_record, write_style
 * and write_inference, which append to a single string. The key names written here must stay those
 * the reader accepts, since the store reads its own output back before each merge.
 */
#include <qorva_user_model/disk_state.hpp>

#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace qorva_user_model {

// The description is built once, at the first call, and shared afterwards. `users` is required, so
// a bare `{}` is an error and not an empty state.
const qorva_json::Record<DiskState>& DiskState::record() {
    static const auto r = qorva_json::Record<DiskState>("DiskState").required("users", &DiskState::users);
    return r;
}

std::expected<DiskState, UserModelError> read_disk_state(std::string_view text) {
    auto state = qorva_json::read<DiskState>(text);
    if (!state) return std::unexpected(UserModelError::json(state.error().display()));
    return std::move(*state);
}

// Gives the shortest digits that read back as the same float. Whole numbers get ".0" added so they
// still look like floats: 1 becomes "1" and then "1.0", while "1e-07" already has an exponent and
// stays. JSON has no form for NaN or infinity, hence null.
std::string format_score(float value) {
    if (!std::isfinite(value)) return "null";
    // 64 characters are far more than the shortest form of a float takes, so the conversion cannot
    // run out of room and its error code is not checked.
    std::array<char, 64> buffer{};
    const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), done.ptr);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

namespace {

// The layout is fixed (two spaces a level, one member a line, records in field order), so the
// file is written here rather than through the generic writers, which know no 32-bit floats.
class PrettyOut {
public:
    explicit PrettyOut(std::string& out) : m_out(out) {}

    void open(char bracket) {
        m_out += bracket;
        ++m_depth;
        m_first = true;
    }
    // An empty container closes on the line it opened on, as `{}` or `[]`. Afterwards m_first is
    // false because the container just closed counts as a member of its parent, so the next key
    // there gets a comma.
    void close(char bracket) {
        --m_depth;
        if (!m_first) newline();
        m_out += bracket;
        m_first = false;
    }
    void key(std::string_view name) {
        item();
        qorva_json::append_quoted(m_out, name);
        m_out += ": ";
    }
    /// An array element.
    void item() {
        if (!m_first) m_out += ',';
        newline();
        m_first = true; // the value that follows is not written yet
    }
    void value(std::string_view raw) {
        m_out += raw;
        m_first = false;
    }
    void string(std::string_view text) {
        qorva_json::append_quoted(m_out, text);
        m_first = false;
    }
    void begin(char bracket) { open(bracket); }

private:
    void newline() {
        m_out += '\n';
        m_out.append(m_depth * 2, ' ');
    }
    std::string& m_out;
    std::size_t m_depth = 0;
    // True while no comma is due before the next item. One flag serves every depth without a
    // stack: opening sets it, and closing clears it for the parent, which by then holds at least
    // one member.
    bool m_first = true;
};

void write_style(PrettyOut& out, const UserStyle& style) {
    out.begin('{');
    out.key("formality");
    out.value(format_score(style.formality));
    out.key("energy");
    out.value(format_score(style.energy));
    out.key("terseness");
    out.value(format_score(style.terseness));
    out.key("emoji_use");
    out.value(format_score(style.emoji_use));
    out.close('}');
}

void write_inference(PrettyOut& out, const DialecticInference& inference) {
    out.begin('{');
    out.key("kind");
    out.string(inference.kind);
    out.key("subject");
    out.string(inference.subject);
    out.key("value");
    out.string(inference.value);
    out.key("confidence");
    out.value(format_score(inference.confidence));
    out.key("evidence_count");
    out.value(std::to_string(inference.evidence_count));
    out.close('}');
}

// These lowercase words are the ones the reader takes; it refuses "Expert" with a capital.
std::string_view level_text(ExpertiseLevel level) {
    switch (level) {
    case ExpertiseLevel::Novice: return "novice";
    case ExpertiseLevel::Intermediate: return "intermediate";
    case ExpertiseLevel::Expert: return "expert";
    }
    return "novice";
}

// Only `name` is left out when absent. The other members are written even when empty or zero,
// which matters for `preferences`, as the reader refuses a record without it.
void write_record(PrettyOut& out, const UserRecord& record) {
    out.begin('{');
    out.key("brief");
    out.begin('{');
    const UserBrief& brief = record.brief;
    if (brief.name) {
        out.key("name");
        out.string(*brief.name);
    }
    out.key("summary");
    out.string(brief.summary);
    out.key("style");
    write_style(out, brief.style);
    out.key("last_observed_ts");
    out.value(std::to_string(brief.last_observed_ts));
    out.key("dialectic");
    out.begin('[');
    for (const auto& inference : brief.dialectic) {
        // Array elements have no key to place the comma and line break, so item() must come before
        // each one.
        out.item();
        write_inference(out, inference);
    }
    out.close(']');
    out.close('}');

    out.key("preferences");
    out.begin('{');
    out.key("expertise");
    out.begin('{');
    for (const auto& [domain, level] : record.preferences.expertise) {
        out.key(domain);
        out.string(level_text(level));
    }
    out.close('}');
    out.key("tags");
    out.begin('{');
    for (const auto& [key, value] : record.preferences.tags) {
        out.key(key);
        out.string(value);
    }
    out.close('}');
    out.close('}');

    out.key("obs_count");
    out.value(std::to_string(record.obs_count));
    out.close('}');
}

} // namespace

std::string write_disk_state(const DiskState& state) {
    return write_users(state.users);
}

// `expected` only sizes the first allocation and never limits the text; the local store passes its
// last size plus an eighth. Ids come out in map order, so equal records give equal bytes. No
// newline follows the last brace.
std::string write_users(const std::map<std::string, UserRecord>& users, std::size_t expected) {
    std::string text;
    text.reserve(expected);
    PrettyOut out(text);
    out.begin('{');
    out.key("users");
    out.begin('{');
    for (const auto& [id, record] : users) {
        out.key(id);
        write_record(out, record);
    }
    out.close('}');
    out.close('}');
    return text;
}

} // namespace qorva_user_model
