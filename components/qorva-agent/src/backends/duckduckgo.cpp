/*
 * Searches the web by posting the query to DuckDuckGo's HTML page and picking the results out of
 * the markup. The search method fetches the page and hands its text to the parser, which runs one
 * regular expression for links and one for snippets, pairs the matches by position and returns
 * them as a JSON object with a "web" array. Titles and snippets are stripped of tags and entities,
 * and redirect links are replaced by the address they carry. Failures travel as plain text in
 * std::unexpected; page extraction and crawling always answer that way.
 */
#include <qorva_agent/backends/web_search.hpp>
#include <qorva_agent/orchestration/shared_routines.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;

// Group 1 is the href and group 2 the inner HTML of the title. The class attribute has to stand
// before href in the tag. "[^>]*" keeps the attribute part inside one tag, "(?s)" lets the title
// run over line breaks, and the "\b" pair refuses longer names such as "result__abc".
constexpr std::string_view link_pattern =
    R"re((?s)<a[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re";
// Group 1 is the inner HTML of the snippet. Like the link pattern it looks at "a" elements alone.
constexpr std::string_view snippet_pattern =
    R"re((?s)<a[^>]*class="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</a>)re";
constexpr std::string_view user_agent =
    "Mozilla/5.0 (compatible; quorvel-core/WebSearch; https://github.com/quorvel/quorvel-core)";
constexpr std::string_view no_results =
    "duckduckgo returned no parseable results (their HTML format may have changed; try setting "
    "BRAVE_SEARCH_API_KEY for a structured API)";

/// Every non-overlapping match of `pattern` over `text`, left to right, with its groups (group 0
/// the whole match); nullopt when the pattern does not compile. The page is matched as bytes, as
/// served. RE2 finds each match in time linear in the page, however the page is built: a
/// backtracking search went quadratic on pages full of "<a" without a closing "</a>".
std::optional<std::vector<orchestration::CaptureGroups>> all_matches(std::string_view pattern,
                                                                     std::string_view text) {
    RE2::Options options;
    // In Latin-1 mode each byte counts as one character, so "." also matches bytes that are not
    // valid UTF-8.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re.ok()) return std::nullopt;
    // One slot more than the pattern has groups, for the whole match in slot 0: the link pattern's
    // two groups need three slots.
    const int groups_count = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups_count));

    std::vector<orchestration::CaptureGroups> matches;
    const re2::StringPiece subject(text.data(), text.size());
    std::size_t offset = 0;
    // The whole subject is passed along with an offset, not a shortened copy, so "\b" still sees
    // the byte before the offset and the groups point into text.
    while (offset < text.size() &&
           re.Match(subject, offset, subject.size(), RE2::UNANCHORED, found.data(), groups_count)) {
        orchestration::CaptureGroups groups;
        for (const auto& group : found) {
            // RE2 gives a null pointer for a group that took no part in the match. An empty group,
            // such as the title in an "a" element with nothing inside, has a pointer and length 0
            // and is kept as empty text.
            if (group.data() == nullptr) {
                groups.emplace_back(std::nullopt);
            } else {
                groups.emplace_back(std::string_view(group.data(), group.size()));
            }
        }
        matches.push_back(std::move(groups));
        // Both patterns consume at least "<a" and "</a>", so a match is never empty.
        const auto end = static_cast<std::size_t>(found[0].data() - text.data()) + found[0].size();
        // The next search starts where this match ended: a 40-byte match at 100 continues at 140.
        // The lower bound of offset + 1 keeps the loop moving in any case.
        offset = std::max(end, offset + 1);
    }
    return matches;
}

// The search goes on behind the inserted text, so replacements are not scanned again: "&amp;amp;"
// becomes "&amp;" in one pass. The text in from must not be empty, since find would then match at
// every position and the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads "+" as a space, so "a+b%20c" gives "a b c". Decoded bytes need not be UTF-8, hence the
// lossy conversion.
std::string percent_decode_form(std::string_view text) {
    return qorva_base::to_utf8_lossy(
        qorva_base::percent_decode(text, qorva_base::PlusAsSpace::Yes));
}

} // namespace

// Tags are removed before entities are decoded; the other way round, an escaped "&lt;b&gt;" would
// become a tag and vanish. "<b>C&amp;C</b> &lt;x&gt;" gives "C&C <x>". A "<" that is never closed
// drops the rest of the text, and a stray ">" outside a tag is dropped too.
std::string clean_result_html(std::string_view html) {
    std::string text;
    text.reserve(html.size());
    bool in_tag = false;
    for (const char c : html) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else if (c != '>') {
            text += c;
        }
    }
    replace_all(text, "&amp;", "&");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&#39;", "'");
    replace_all(text, "&#x27;", "'");
    // Hard spaces become ordinary ones before the trim, so that those at the ends can go as well.
    replace_all(text, "&nbsp;", " ");
    return std::string(qorva_base::trim(text));
}

// Result links may point to a redirect that holds the real address in its "uddg" parameter:
// "//host/l/?uddg=a%2Fb&x=1" gives "a/b". The first such parameter wins. Without one the link is
// kept with its query, and a link starting with "//" gets "https:" in front.
std::string unwrap_result_url(std::string_view href) {
    std::string address = href.size() >= 2 && href.starts_with("//") ? "https:" + std::string(href)
                                                                     : std::string(href);
    const auto question = address.find('?');
    if (question == std::string::npos) return address;
    // This is a view into address, which must stay unchanged while the loop runs.
    const std::string_view query = std::string_view(address).substr(question + 1);
    for (const std::string_view part : qorva_base::split(query, "&")) {
        if (part.starts_with("uddg=")) return percent_decode_form(part.substr(5));
    }
    return address;
}

DuckDuckGoSearchBackend::DuckDuckGoSearchBackend(qorva_egress::EgressClient client,
                                                 std::string base_url)
    : m_client(std::move(client)), m_base_url(std::move(base_url)) {}

qorva_tools::WebBackendResult
DuckDuckGoSearchBackend::search(std::string_view query, std::uint32_t max_results,
                                const qorva_runtime::CancelToken& cancel) const {
    // Asking for 0 results gives 1, and asking for 80 gives 50.
    const std::size_t wanted = std::clamp<std::uint32_t>(max_results, 1, 50);
    auto request = m_client.request("POST", m_base_url + "/html/");
    request.header("Content-Type", "application/x-www-form-urlencoded")
        .header("User-Agent", std::string(user_agent))
        .header("Accept", "text/html,application/xhtml+xml")
        .body("q=" + qorva_egress::form_encode(query, qorva_egress::FormMarks::Unreserved))
        .total_timeout(web_search_timeout);
    auto stream = request.send_streaming(cancel);
    if (!stream) {
        return std::unexpected("duckduckgo request failed: " + stream.error().display());
    }
    auto raw = stream->read_to_end(qorva_egress::default_max_body_bytes, cancel);
    if (!raw) return std::unexpected("duckduckgo body read failed: " + raw.error().display());
    // After this the text is valid UTF-8, which nlohmann needs when it later writes the strings
    // out, as its dump throws on broken sequences by default. The patterns and the tag stripping
    // cut at ASCII characters, so they do not split a multi-byte one.
    const std::string body = qorva_base::to_utf8_lossy(*raw);
    // The status is looked at after the body has been read, so that the error can quote the start
    // of the page.
    if (stream->status() < 200 || stream->status() > 299) {
        return std::unexpected(fmt::format("duckduckgo returned HTTP {} (body sniff: {})",
                                           stream->status(), first_chars(body, 200)));
    }

    return parse_duckduckgo_results(body, wanted);
}

// Needs no network, just the page text. With 3 links, 2 snippets and wanted 5 it returns 3
// entries, the last with an empty snippet.
qorva_tools::WebBackendResult parse_duckduckgo_results(std::string_view body, std::size_t wanted) {
    const auto link_matches = all_matches(link_pattern, body);
    const auto snippet_matches = all_matches(snippet_pattern, body);
    // A pattern that fails to compile is reported with the same text as a page without results.
    if (!link_matches || !snippet_matches) return std::unexpected(std::string(no_results));
    const auto links = orchestration::link_captures(*link_matches, clean_result_html);
    const auto snippets = orchestration::snippet_captures(*snippet_matches, clean_result_html);

    json web = json::array();
    for (std::size_t i = 0; i < std::min(links.size(), wanted); ++i) {
        web.push_back(json{{"snippet", i < snippets.size() ? snippets[i] : std::string()},
                           {"title", links[i].second},
                           {"url", unwrap_result_url(links[i].first)}});
    }
    // An empty list is an error, not an empty success. A wanted of 0 would end here too; search
    // passes at least 1.
    if (web.empty()) return std::unexpected(std::string(no_results));
    return json{{"web", std::move(web)}};
}

// Ignores its arguments and sends nothing; the answer names the settings and the tool to use
// instead.
qorva_tools::WebBackendResult
DuckDuckGoSearchBackend::extract(qorva_tools::WebExtractRequest,
                                 const qorva_runtime::CancelToken&) const {
    return std::unexpected(std::string(
        "web extract is not supported by the free DuckDuckGo backend. Set FIRECRAWL_API_KEY or "
        "TAVILY_API_KEY in your env (or use the `WebFetch` tool to fetch a single URL)."));
}

qorva_tools::WebBackendResult
DuckDuckGoSearchBackend::crawl(qorva_tools::WebCrawlRequest,
                               const qorva_runtime::CancelToken&) const {
    return std::unexpected(std::string(
        "web crawl is not supported by the free DuckDuckGo backend. Set FIRECRAWL_API_KEY in your "
        "env to enable crawling."));
}

} // namespace qorva_agent::backends
