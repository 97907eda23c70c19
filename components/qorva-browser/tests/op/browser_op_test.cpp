/*
 * Pins down how browser operations travel between JSON and BrowserOp values, with exact error
 * texts and exact output. Input text goes through json::parse and then read_browser_op, which
 * yields either an operation or an error string. write_browser_op goes the other way, and the last
 * test feeds its output straight back into the reader to show that the two agree. The tables share
 * no state, so a case can be added or moved without touching the rest.
 */
#include <qorva_browser/op/browser_op.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace qorva_browser;

// Tail of the error for an unknown kind. The refusal test compares whole strings, so the order,
// backquotes and separators here must match the reader's message; a new kind has to be added at
// the same position in both.
const std::string all_kinds =
    "`navigate`, `snapshot`, `read`, `click`, `fill`, `press`, `select`, `upload`, `download`, `screenshot`, "
    "`get_state`, `wait_for`, `network_log`, `console`, `new_tab`, `close_tab`, `back`, `forward`";

// Each input is well-formed JSON, so parsing succeeds and the refusal comes from the reader
// itself.
TEST(BrowserOpReader, Refusals) {
    struct Case {
        std::string input;
        std::string error;
    };
    // In the array form the tag is not counted: ["fill","e1"] has two entries but reports length
    // 1, against 2 expected elements. An absent field and a null one fail differently: navigate
    // without url is a missing field, while url:null is a type error. An empty array reports the
    // same missing kind as an empty object.
    const std::vector<Case> cases = {
        {R"({"kind":"navigate"})", "missing field `url`"},
        {R"({"kind":"navigate","url":null})", "invalid type: null, expected a string"},
        {R"({"kind":"read"})", "missing field `mode`"},
        {R"({"kind":"screenshot","opts":{"format":"png"}})", "missing field `full_page`"},
        {R"({"kind":"screenshot","opts":{"full_page":true}})", "missing field `format`"},
        {R"({"kind":"screenshot","opts":null})", "invalid type: null, expected struct ScreenshotOpts"},
        {R"({"kind":"screenshot","opts":{"full_page":true,"format":"gif"}})",
         "unknown variant `gif`, expected `png` or `jpeg`"},
        {R"({"kind":"Navigate"})", "unknown variant `Navigate`, expected one of " + all_kinds},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":"wait_for","selector":"a","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"wait_for","selector":"a","timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"wait_for","selector":"a","timeout_ms":"100"})", "invalid type: string \"100\", expected u64"},
        {R"({"kind":"read","mode":{}})", "invalid value: map, expected map with a single key"},
        {R"({"kind":"read","mode":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"kind":"read","mode":"text"})",
         "unknown variant `text`, expected one of `main_content`, `article`, `raw`"},
        {R"(["click"])", "invalid length 0, expected struct variant BrowserOp::Click with 1 element"},
        {R"([])", "missing field `kind`"},
        {R"(["navigate"])", "invalid length 0, expected struct variant BrowserOp::Navigate with 2 elements"},
        {R"(["new_tab"])", "invalid length 0, expected struct variant BrowserOp::NewTab with 1 element"},
        {R"(["fill","e1"])", "invalid length 1, expected struct variant BrowserOp::Fill with 2 elements"},
        {R"(["back", 1])", "invalid length 1, expected 0 elements in sequence"},
        {R"("navigate")", "invalid type: string \"navigate\", expected internally tagged enum BrowserOp"},
        {R"(null)", "invalid type: null, expected internally tagged enum BrowserOp"},
        {R"({"kind":"click","target":1})", "invalid type: integer `1`, expected a string"},
        {R"({"kind":"navigate","url":"x","wait_until_loaded":null})", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto op = read_browser_op(json::parse(c.input));
        // Ends the whole test at the first input wrongly accepted, because error() below needs a
        // result that holds no value.
        ASSERT_FALSE(op.has_value()) << c.input;
        EXPECT_EQ(op.error(), c.error) << c.input;
    }
}

TEST(BrowserOpReader, AcceptedForms) {
    struct Case {
        std::string input;
        BrowserOp op;
    };
    // Fields with defaults may be left out: navigate without wait_until_loaded gives true, and
    // screenshot without opts gives a full-page PNG. Extra members are ignored even when oddly
    // typed, as with text:5 on click. Options may also be an array in field order, so
    // [false,"jpeg"] sets full_page and then format. The timeout covers the full unsigned 64-bit
    // range, from 0 to 18446744073709551615.
    const std::vector<Case> cases = {
        {R"({"kind":"navigate","url":"https://a.example/"})", op::Navigate{"https://a.example/", true}},
        {R"({"url":"https://a.example/","wait_until_loaded":false,"kind":"navigate"})",
         op::Navigate{"https://a.example/", false}},
        {R"(["navigate","https://a.example/"])", op::Navigate{"https://a.example/", true}},
        {R"(["new_tab",null])", op::NewTab{}},
        {R"(["screenshot"])", op::Screenshot{{true, BrowserImageFormat::Png}}},
        {R"({"kind":"screenshot"})", op::Screenshot{{true, BrowserImageFormat::Png}}},
        {R"({"kind":"screenshot","opts":[false,"jpeg"]})", op::Screenshot{{false, BrowserImageFormat::Jpeg}}},
        {R"({"kind":"new_tab"})", op::NewTab{}},
        {R"({"kind":"new_tab","url":null})", op::NewTab{}},
        {R"({"kind":"new_tab","url":"https://a.example/"})", op::NewTab{"https://a.example/"}},
        {R"({"kind":"click","target":"e3","text":5,"zzz":[1]})", op::Click{"e3"}},
        {R"({"kind":"back","url":"https://a.example/"})", op::Back{}},
        {R"({"kind":"wait_for","selector":"#x","timeout_ms":0})", op::WaitFor{"#x", 0}},
        {R"({"kind":"wait_for","selector":"#x","timeout_ms":18446744073709551615})",
         op::WaitFor{"#x", 18446744073709551615ull}},
        {R"({"kind":"read","mode":{"raw":null}})", op::Read{ReadMode::Raw}},
        {R"({"kind":"read","mode":"article"})", op::Read{ReadMode::Article}},
        {R"({"kind":"fill","target":"e2","text":""})", op::Fill{"e2", ""}},
    };
    for (const auto& c : cases) {
        auto op = read_browser_op(json::parse(c.input));
        // The streamed error() is evaluated only when the assertion fails, which is when an error
        // exists to print.
        ASSERT_TRUE(op.has_value()) << c.input << ": " << op.error();
        EXPECT_EQ(*op, c.op) << c.input;
    }
}

TEST(BrowserOpWriter, SortedMembersEveryFieldAndRoundTrip) {
    // nlohmann::json keeps object keys sorted, so dest_path comes before kind and url although the
    // initializer gives the URL first. Comparing dumped text therefore gives a stable result.
    EXPECT_EQ(write_browser_op(op::Download{"https://a.example/f", "/tmp/f"}).dump(),
              R"({"dest_path":"/tmp/f","kind":"download","url":"https://a.example/f"})");
    EXPECT_EQ(write_browser_op(op::Upload{"e1", "/tmp/f"}).dump(), R"({"kind":"upload","path":"/tmp/f","target":"e1"})");
    // An unset URL is written as an explicit null instead of being dropped; the reader accepts
    // both forms.
    EXPECT_EQ(write_browser_op(op::NewTab{}).dump(), R"({"kind":"new_tab","url":null})");
    EXPECT_EQ(write_browser_op(op::Screenshot{}).dump(), R"({"kind":"screenshot","opts":{"format":"png","full_page":true}})");
    EXPECT_EQ(write_browser_op(op::NetworkLog{}).dump(), R"({"kind":"network_log"})");
    EXPECT_EQ(write_browser_op(op::WaitFor{"a", 7}).dump(), R"({"kind":"wait_for","selector":"a","timeout_ms":7})");
    // Navigate uses false here because the reader fills in true when the field is absent, so a
    // writer that lost the field would be caught. NewTab carries a URL for the same reason.
    const std::vector<BrowserOp> ops = {op::Navigate{"u", false}, op::Snapshot{}, op::Read{ReadMode::Raw},
                                        op::Press{"Enter"}, op::Select{"e4", "v"}, op::GetState{},
                                        op::Console{}, op::NewTab{"u"}, op::CloseTab{}, op::Forward{}};
    for (const auto& op : ops) {
        auto back = read_browser_op(write_browser_op(op));
        ASSERT_TRUE(back.has_value()) << kind_name(op);
        EXPECT_EQ(*back, op) << kind_name(op);
    }
    // The name matches the text written under kind, not the C++ type name.
    EXPECT_EQ(kind_name(op::NetworkLog{}), "network_log");
}

} // namespace
