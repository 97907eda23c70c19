/*
 * Checks a list of skills for three kinds of problem and turns the result into JSON or Markdown.
 * audit_skills fills one report in a fixed order: files left unmodified for too long, pairs of
 * skills with nearly equal descriptions, then artifact paths that are absolute or contain two dots
 * in a row. The edit-distance helpers work on decoded code points, so a multi-byte character
 * counts as one edit. Both renderers only read the finished report and show its findings in the
 * order they were added.
 */
#include <qorva_skills/audit/audit.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <sys/stat.h>

namespace qorva_skills {
namespace {

// Each step advances by the length the decoder reports, so the index stays on character
// boundaries. The three UTF-8 bytes of "né" give two code points.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        out.push_back(decoded.code_point);
        i += decoded.length;
    }
    return out;
}

// Files read back for their artifacts are skill files; larger ones are not skills.
constexpr std::size_t max_skill_file_bytes = 1024 * 1024;

// A test on the text alone; the disk is not consulted. "docs/../x" and "/etc/x" match, and so does
// a name such as "v1..2", because any two adjacent dots are enough.
bool broken_artifact_path(std::string_view path) {
    return path.find("..") != std::string_view::npos || path.starts_with('/');
}

// Each name goes through a fresh JSON writer that appends to the same string, so quotes inside
// names are escaped while the brackets and commas are placed by hand. Names a and b give ["a",
// "b"].
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        qorva_json::Writer(out).write_string(names[i]);
    }
    return out + "]";
}

} // namespace

namespace {

// Edit distance with two rows instead of a full table: previous[j] is the cost of turning the
// first i - 1 code points of left into the first j of right. For "ab" against "b" the rows are 0
// 1, then 1 1, then 2 1, so the result is 1.
std::size_t code_point_distance(std::span<const char32_t> left, std::span<const char32_t> right) {
    if (left.empty()) return right.size();
    if (right.empty()) return left.size();
    std::vector<std::size_t> previous(right.size() + 1);
    std::vector<std::size_t> current(right.size() + 1);
    for (std::size_t j = 0; j <= right.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= left.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        // After the swap the row just finished is in previous, which is why the result is read
        // from there and not from current.
        std::swap(previous, current);
    }
    return previous[right.size()];
}

} // namespace

// The decoded vectors are temporaries that live until the call returns, so the spans over them
// stay valid throughout.
std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    return code_point_distance(code_points(a), code_points(b));
}

std::vector<char32_t> text_code_points(std::string_view text) {
    return code_points(text);
}

// Answers only whether the distance is at most limit, which lets it skip most of the table that
// code_point_distance fills. The longer text is put first, so n - m below cannot wrap around.
bool within_edit_distance(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t limit) {
    if (a.size() < b.size()) std::swap(a, b);
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // The distance is at least the difference in length: with limit 2, texts of 9 and 6 code
    // points fail here without any table.
    if (n - m > limit) return false;
    if (m == 0) return n <= limit;
    const std::size_t over = limit + 1; // every value above the limit counts as this
    std::vector<std::size_t> previous(m + 1, over);
    std::vector<std::size_t> current(m + 1, over);
    // Row 0 holds the cost of inserting j code points; entries past the limit keep the value over
    // from the construction.
    for (std::size_t j = 0; j <= std::min(m, limit); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        // A cell more than limit columns away from the diagonal costs more than limit, so only the
        // band is computed. With limit 2 and m = 6, row 5 covers columns 3 to 6.
        const std::size_t from = i > limit ? i - limit : 1;
        const std::size_t to = std::min(m, i + limit);
        // The rows are reused, so current still holds numbers from two rows back. The next row's
        // band reaches one column further right and reads the cell above it, which must count as
        // over the limit.
        std::fill(current.begin(), current.end(), over);
        current[0] = i <= limit ? i : over;
        std::size_t row_min = current[0];
        for (std::size_t j = from; j <= to; ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            const std::size_t value = std::min({previous[j] + 1, current[j - 1] + 1, substitution, over});
            current[j] = value;
            row_min = std::min(row_min, value);
        }
        // Costs do not fall from one row to the next when the whole row is considered, so once its
        // minimum is above the limit no later row can come back under it.
        if (row_min > limit) return false;
        std::swap(previous, current);
    }
    return previous[m] <= limit;
}

SkillAuditReport audit_skills(const std::vector<SkillSummary>& summaries,
                              const SkillAuditConfig& config, const qorva_base::Clock& clock) {
    SkillAuditReport report;
    const auto now = clock.now_system();
    // A threshold beyond what 64-bit seconds hold makes nothing stale.
    const bool threshold_fits = config.stale_days <= UINT64_MAX / 86400 &&
                                config.stale_days * 86400 <= static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000);
    // The threshold must also fit in signed 64-bit nanoseconds, so the largest usable stale_days
    // is 106751. The division is tested first to keep the multiplication from wrapping. A file
    // that cannot be examined gives no stale finding but still counts in total_skills.
    for (const auto& summary : summaries) {
        struct stat info {};
        if (!threshold_fits || ::stat(summary.file_path.c_str(), &info) != 0) continue;
        const auto modified = qorva_base::SystemTime(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        // A modification time in the future would give a negative age, so such a file is not
        // judged.
        if (modified > now) continue;
        const auto age = now - modified;
        // The age must exceed the threshold. With stale_days = 30 a file aged exactly 2592000
        // seconds is skipped, and one a second older is reported as 30 days because the division
        // drops the remainder.
        if (age <= std::chrono::seconds(static_cast<std::int64_t>(config.stale_days * 86400))) continue;
        report.findings.push_back(StaleFinding{
            summary.name,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count() / 86400)});
    }
    // Every pair is compared, so each description is decoded once and a pair is first checked
    // within the limit's band (most pairs fail on their lengths alone); only a pair that is
    // close enough has its exact distance computed for the finding's text.
    std::vector<std::vector<char32_t>> descriptions;
    descriptions.reserve(summaries.size());
    for (const auto& summary : summaries) descriptions.push_back(code_points(summary.description));
    // Starting j after i visits each pair once and never compares a skill with itself. Entries
    // that share a name are not reported as duplicates of each other.
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        for (std::size_t j = i + 1; j < summaries.size(); ++j) {
            if (summaries[i].name == summaries[j].name || summaries[i].description.empty()) continue;
            if (!within_edit_distance(descriptions[i], descriptions[j], config.max_description_distance))
                continue;
            const std::size_t d = code_point_distance(descriptions[i], descriptions[j]);
            if (d <= config.max_description_distance)
                report.findings.push_back(DuplicateFinding{
                    {summaries[i].name, summaries[j].name},
                    fmt::format("description Levenshtein distance = {}", d)});
        }
    }
    for (const auto& summary : summaries) {
        if (!summary.has_artifacts) continue;
        // The artifact list comes from parsing the skill file again. A file that cannot be read
        // within the size cap is passed over without a finding.
        auto text = qorva_base::read_file_capped(summary.file_path, max_skill_file_bytes);
        if (!text) continue;
        auto parsed = parse_skill_frontmatter(*text, summary.file_path.string());
        const std::string dir = summary.file_path.parent_path().string();
        // The directory is handed on as a string only when it is valid UTF-8; otherwise the record
        // is built without one.
        const SkillRecord record = build_skill_from_frontmatter(
            parsed.front_matter, std::move(parsed.body), summary.name, summary.source,
            summary.loaded_from,
            qorva_base::is_valid_utf8(dir) ? std::optional<std::string>(dir) : std::nullopt);
        for (const auto& artifact : record.artifacts) {
            if (broken_artifact_path(artifact.path))
                report.findings.push_back(BrokenRefFinding{summary.name, "artifact_path", artifact.path});
        }
    }
    // The clock is read a second time here, so the timestamp marks the end of the work, while ages
    // were measured from the start.
    report.audited_at =
        qorva_base::format_rfc3339(clock.now_system(), qorva_base::UtcOffsetStyle::NumericZero);
    report.total_skills = summaries.size();
    return report;
}

// The lambda is compiled once for each finding type, and "kind" is written first so that a reader
// can tell which keys follow. The last branch takes every type not named before it, so a new
// finding type needs its own branch here and in render_audit_findings.
std::string audit_report_json(const SkillAuditReport& report) {
    std::string out;
    qorva_json::Writer w(out, qorva_json::Style::Pretty);
    w.begin_object();
    w.key("audited_at");
    w.write_string(report.audited_at);
    w.key("total_skills");
    w.write_uint(report.total_skills);
    w.key("findings");
    w.begin_array();
    for (const auto& finding : report.findings) {
        w.begin_object();
        std::visit(
            [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                w.key("kind");
                if constexpr (std::is_same_v<F, StaleFinding>) {
                    w.write_string("stale");
                    w.key("name");
                    w.write_string(f.name);
                    w.key("last_modified_days_ago");
                    w.write_uint(f.last_modified_days_ago);
                } else if constexpr (std::is_same_v<F, DuplicateFinding>) {
                    w.write_string("duplicate");
                    w.key("skills");
                    w.begin_array();
                    for (const auto& name : f.skills) w.write_string(name);
                    w.end_array();
                    w.key("reason");
                    w.write_string(f.reason);
                } else {
                    w.write_string("broken_ref");
                    w.key("name");
                    w.write_string(f.name);
                    w.key("ref_kind");
                    w.write_string(f.ref_kind);
                    w.key("target");
                    w.write_string(f.target);
                }
            },
            finding);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// Writes one Markdown bullet per finding, for example: - stale `notes` (last modified 45d ago).
// With no findings the heading shows 0 and nothing follows it.
std::string render_audit_findings(const SkillAuditReport& report) {
    std::string out = fmt::format("# Skills Audit ({})\n\nTotal skills: {}\n\n## Findings ({})\n",
                                  report.audited_at, report.total_skills, report.findings.size());
    for (const auto& finding : report.findings) {
        std::visit(
            [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, StaleFinding>)
                    out += fmt::format("- stale `{}` (last modified {}d ago)\n", f.name,
                                       f.last_modified_days_ago);
                else if constexpr (std::is_same_v<F, DuplicateFinding>)
                    out += fmt::format("- duplicate {} ({})\n", quoted_list(f.skills), f.reason);
                else
                    out += fmt::format("- broken_ref `{}` ({} = {})\n", f.name, f.ref_kind, f.target);
            },
            finding);
    }
    return out;
}

} // namespace qorva_skills
