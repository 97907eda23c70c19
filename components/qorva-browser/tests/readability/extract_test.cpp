/*
 * Checks how extract_main_content reduces an HTML string to Markdown-like text. The mode decides
 * whether the whole page is converted or a main region is picked first; tag removal, entity
 * decoding and whitespace trimming then shape the result.
 */
#include <qorva_browser/readability/extract.hpp>

#include <gtest/gtest.h>

namespace {

using qorva_browser::extract_main_content;
using qorva_browser::ReadMode;

TEST(ExtractMainContent, Cases) {
    // These two sit on either side of a length limit: a div with 201 characters is chosen as the
    // content and the title is dropped, while with 200 the whole page is used and the title stays.
    const std::string long_div = "<div>" + std::string(201, 'x') + "</div>";
    const std::string exact_div = "<div>" + std::string(200, 'y') + "</div>";
    struct Case {
        std::string html;
        ReadMode mode;
        std::string text;
    };
    // Tag names must match in full, so scripts and navbar keep their text while script and nav
    // lose theirs. An unclosed script swallows the rest of the input. A main element is preferred
    // over an article, and of two articles the first wins.
    const std::vector<Case> cases = {
        {"", ReadMode::Article, ""},
        {"<p>Hello <b>World</b></p>", ReadMode::Article, "Hello **World**"},
        {"<h2 id=x>Title</h2>", ReadMode::MainContent, "## Title"},
        {"<ul><li>One</li><li>Two</li></ul>", ReadMode::Article, "- One\n- Two"},
        {"a<Script>var x;</SCRIPT>b", ReadMode::Raw, "ab"},
        {"a<scripts>b</scripts>", ReadMode::Raw, "ab"},
        {"keep<script>drop everything", ReadMode::Raw, "keep"},
        {"a<script>x</script >y</script>b", ReadMode::Raw, "ab"},
        {"<navbar>n</navbar><nav>gone</nav>", ReadMode::Raw, "n"},
        {"<head><title>T</title></head><article>A</article><article>B</article>", ReadMode::Article, "A"},
        {"<head><title>T</title></head><article>A</article>", ReadMode::Raw, "TA"},
        {"<articles>s</articles><main>M</main><article>late</article>", ReadMode::Article, "M"},
        {"<title>T</title>" + exact_div, ReadMode::Article, "T" + std::string(200, 'y')},
        {"<title>T</title>" + long_div, ReadMode::Article, std::string(201, 'x')},
        {"1 < 2 and 3 > 2", ReadMode::Raw, "1  2"},
        {"&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39;", ReadMode::Raw, "< <b> \"q\" 's'"},
        {"a\n&nbsp;\nb", ReadMode::Raw, "a\n \nb"},
        {"x  y\n\n\n\nz", ReadMode::Raw, "x  y\n\nz"},
        {"<p>one</p><p>two</p>", ReadMode::Raw, "one\n\ntwo"},
        {"<i>i</i><em>e</em><code>c</code><br/>n", ReadMode::Raw, "*i**e*`c`\nn"},
        {"<form><input name=q></form>text<!-- c -->", ReadMode::Raw, "text"},
        {"unclosed <a href", ReadMode::Raw, "unclosed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_main_content(c.html, c.mode), c.text) << c.html;
    }
    const std::string page = "<main><p>x</p><div>" + std::string(300, 'z') + "</div></main>";
    // Compares the two modes with each other, so it fails if only one of them changes its choice
    // of region.
    EXPECT_EQ(extract_main_content(page, ReadMode::MainContent), extract_main_content(page, ReadMode::Article));
}

} // namespace
