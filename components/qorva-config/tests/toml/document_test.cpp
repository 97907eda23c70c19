// The TOML document parser against hostile text and against the TOML conformance suite that
// Debian ships (golang-github-burntsushi-toml-dev).

#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_base/fs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {
namespace {

namespace fs = std::filesystem;

/// The first line of a rendered error: "TOML parse error at line L, column C".
std::string headline(const TomlError& error) {
    const std::string text = error.display();
    return text.substr(0, text.find('\n'));
}

/// Code points at both ends of the two stretches toml++'s generated white-space table once
/// treated as impossible, and one inside each.
const std::vector<std::string> kFormerlyUnreachable = {
    "\u00A1", "\u037C", "\u0499", "\uFC06", "\uFDF0", "\uFEFE",
};

struct Placement {
    std::string name;
    std::string before; // the document up to the character, on line 1
    std::string after;
};

TEST(TomlDocumentHostile, NonAsciiWhereWhiteSpaceIsLookedForIsASyntaxError) {
    const std::vector<Placement> placements = {
        {"after a key", "model ", " = \"x\"\n"},
        {"between key and equals", "model", "= \"x\"\n"},
        {"after the equals sign", "model =", "\"x\"\n"},
        {"after a value", "model = \"x\" ", "\n"},
        {"after a number", "n = 1", "\n"},
        {"inside an array", "a = [1,", "2]\n"},
        {"after a table header", "[budget] ", "\n"},
        {"before a key", "", "k = 1\n"},
        {"after a line-ending backslash", "s = \"\"\"a\\", "\"\"\"\n"},
    };
    for (const auto& ch : kFormerlyUnreachable) {
        for (const auto& p : placements) {
            const std::string text = p.before + ch + p.after;
            auto doc = TomlDocument::parse(text);
            ASSERT_FALSE(doc.has_value()) << p.name << " U+" << text;
            EXPECT_EQ(doc.error().kind(), TomlError::Kind::Syntax) << p.name;
            EXPECT_TRUE(headline(doc.error()).starts_with("TOML parse error at line 1, column "))
                << p.name << ": " << doc.error().display();
        }
    }
}

TEST(TomlDocument, TableHasKeyLooksIntoATopLevelTableOnly) {
    struct Case {
        std::string text;
        bool has;
    };
    // The key counts when session is a table at the root, whether spelled as a header, a dotted
    // key or an inline table. [session.directory] counts too, since the key is there with a table
    // as its value. An array of tables, a plain string or a table nested under other does not
    // count.
    const Case cases[] = {
        {"[session]\ndirectory = \"/d\"\n", true},
        {"session.directory = \"/d\"\n", true},
        {"session = { directory = \"/d\" }\n", true},
        {"[session.directory]\n", true},
        {"[session]\nenabled = true\n", false},
        {"directory = \"/d\"\n", false},
        {"session = \"directory\"\n", false},
        {"[[session]]\ndirectory = \"/d\"\n", false},
        {"[other.session]\ndirectory = \"/d\"\n", false},
    };
    for (const auto& c : cases) {
        auto doc = TomlDocument::parse(c.text);
        ASSERT_TRUE(doc.has_value()) << doc.error().display();
        EXPECT_EQ(doc->table_has_key("session", "directory"), c.has) << c.text;
    }
}

TEST(TomlDocumentHostile, TheSameCharactersInStringsAndCommentsAreRead) {
    for (const auto& ch : kFormerlyUnreachable) {
        // Puts the character in a basic string, a literal string, a comment, a multi-line string
        // and a quoted key. TOML drops a line break straight after the opening triple quotes, so c
        // holds the character alone.
        const std::string text = "a = \"" + ch + "\"\nb = '" + ch + "' # " + ch + "\nc = \"\"\"\n" +
                                 ch + "\"\"\"\n\"" + ch + "\" = 1\n";
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc.has_value()) << doc.error().display();
        const auto value = doc->to_value();
        EXPECT_EQ(value.at("a"), ch);
        EXPECT_EQ(value.at("b"), ch);
        EXPECT_EQ(value.at("c"), ch);
        EXPECT_EQ(value.at(ch), 1);
    }
}

TEST(TomlDocumentHostile, TheConfigFileThatWasOnceAcceptedIsRefusedWithItsPosition) {
    // The length is passed because the text holds a NUL byte; without it the string would end
    // after 23 bytes. The bytes cd bc are U+037C in UTF-8 and follow the six characters of "model
    // ", which gives column 7.
    const std::string text("model \xcd\xbc \"x\"\n[budget]\nm\0\"_usd=  \"\x8b\n", 35);
    ASSERT_EQ(text.size(), 35u);
    auto config = parse_config_text(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(headline(config.error()), "TOML parse error at line 1, column 7");
}

// --- the conformance suite ----------------------------------------------------------------------

const fs::path kSuite = "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests";

/// Documents of the suite that test a TOML version newer than the parser's (1.0.0), relative to
/// the suite's root without ".toml". Each is listed with what it expects.
const std::set<std::string> kNewerThanTomlOne = {
    "valid/string/escape-esc", // the "\\e" escape of TOML 1.1
};

std::vector<fs::path> documents(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads report failure without throwing: for a missing directory the loop
    // body does not run and the list comes back empty, which the callers' size checks turn into a
    // failure.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".toml") out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes failures appear in the same order on each run.
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_all(const fs::path& path) {
    // The cap passed is 1 << 20, or 1048576 bytes. A failed read is recorded and gives an empty
    // text; EXPECT is used because ASSERT needs a function returning void.
    auto text = qorva_base::read_file_capped(path, 1 << 20);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? *text : std::string();
}

std::string case_name(const fs::path& path) {
    // For valid/string/escape-esc.toml under the suite's root this gives valid/string/escape-esc,
    // the form used in kNewerThanTomlOne.
    return fs::relative(path, kSuite).replace_extension().string();
}

// Has to equal the member name under which to_value() gives a date-time, or the expected and the
// read values would no longer match.
constexpr const char* kDatetimeKey = "$__toml_private_datetime";

/// The suite's tagged JSON form ({"type": "integer", "value": "1"}) as the document's own value
/// form: numbers, strings, booleans, date-times as one-member objects.
nlohmann::json untag(const nlohmann::json& tagged) {
    if (tagged.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : tagged) out.push_back(untag(v));
        return out;
    }
    // Both members must be strings. A real table with keys named type and value holds tagged
    // objects there instead, so it falls through and is walked as a table.
    if (tagged.is_object() && tagged.size() == 2 && tagged.contains("type") &&
        tagged.contains("value") && tagged["type"].is_string() && tagged["value"].is_string()) {
        const std::string type = tagged["type"];
        const std::string value = tagged["value"];
        if (type == "string") return value;
        if (type == "bool") return value == "true";
        if (type == "integer") return std::stoll(value);
        if (type == "float") {
            if (value == "nan" || value == "+nan" || value == "-nan") return std::nan("");
            if (value == "inf" || value == "+inf") return HUGE_VAL;
            if (value == "-inf") return -HUGE_VAL;
            return std::stod(value);
        }
        // A type name not handled above lands here and is taken as a date-time, with its text kept
        // as written.
        return nlohmann::json{{kDatetimeKey, value}};
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, v] : tagged.items()) out[key] = untag(v);
    return out;
}

/// A date-time's text without trailing zeros in its fraction of a second: the suite writes
/// "56.6000" for "56.6".
std::string without_fraction_padding(std::string text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return text;
    // end stops behind the digits, so a zone suffix survives: in 17:45:56.6000Z it stands at the
    // Z, last moves back to just after the 6, and the result is 17:45:56.6Z.
    std::size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t last = end;
    while (last > dot + 1 && text[last - 1] == '0') --last;
    // For 56.000 last has come back to just behind the dot; one more step takes the dot away too
    // and leaves 56.
    if (last == dot + 1) --last; // no digit left: no fraction
    text.erase(last, end - last);
    return text;
}

/// Equality with NaN equal to NaN (the suite writes negative zero as "0", so zeros compare by
/// value) and date-times compared without padding of their fractions.
bool same(const nlohmann::json& a, const nlohmann::json& b) {
    // Floats need their own branch because the plain == at the end is false for NaN against NaN.
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y;
    }
    // Has to stand before the general object branch, which would compare the two texts exactly and
    // find 56.6 and 56.6000 different.
    if (a.is_object() && b.is_object() && a.size() == 1 && a.contains(kDatetimeKey) &&
        b.contains(kDatetimeKey) && a[kDatetimeKey].is_string() && b[kDatetimeKey].is_string()) {
        return without_fraction_padding(a[kDatetimeKey]) ==
               without_fraction_padding(b[kDatetimeKey]);
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b is enough to know that b has no others.
        if (a.size() != b.size()) return false;
        for (const auto& [key, v] : a.items()) {
            if (!b.contains(key) || !same(v, b.at(key))) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

TEST(TomlConformance, EveryValidDocumentReadsToTheSuitesValues) {
    const auto valid = documents(kSuite / "valid");
    ASSERT_EQ(valid.size(), 100u) << "the suite of golang-github-burntsushi-toml-dev at " << kSuite;
    std::size_t checked = 0;
    for (const auto& path : valid) {
        const std::string name = case_name(path);
        if (kNewerThanTomlOne.contains(name)) continue;
        auto doc = TomlDocument::parse(read_all(path));
        if (!doc) {
            ADD_FAILURE() << name << " refused:\n" << doc.error().display();
            continue;
        }
        auto expected_path = path;
        expected_path.replace_extension(".json");
        // The arguments nullptr and false mean no callback and no exceptions: bad JSON comes back
        // as a discarded value, which is tested next.
        const auto expected = nlohmann::json::parse(read_all(expected_path), nullptr, false);
        ASSERT_FALSE(expected.is_discarded()) << expected_path;
        const auto actual = doc->to_value();
        EXPECT_TRUE(same(actual, untag(expected)))
            << name << "\n read: " << actual.dump() << "\n want: " << untag(expected).dump();
        ++checked;
    }
    // A refused document is not counted, so it breaks the sum. So does a listed name that the
    // suite lacks: 100 checked plus 1 listed is 101, not 100.
    EXPECT_EQ(checked + kNewerThanTomlOne.size(), valid.size());
}

TEST(TomlConformance, EveryInvalidDocumentIsRefusedWithAPositionedError) {
    const auto invalid = documents(kSuite / "invalid");
    // With an absent suite the loop below would have nothing to do and the test would pass, so the
    // count is asserted first.
    ASSERT_EQ(invalid.size(), 234u) << "the suite of golang-github-burntsushi-toml-dev at " << kSuite;
    for (const auto& path : invalid) {
        const std::string name = case_name(path);
        if (kNewerThanTomlOne.contains(name)) continue;
        const std::string text = read_all(path);
        auto doc = TomlDocument::parse(text);
        if (doc) {
            ADD_FAILURE() << name << " accepted: " << doc->to_value().dump();
            continue;
        }
        EXPECT_EQ(doc.error().kind(), TomlError::Kind::Syntax) << name;
        // The error may lie on any line of these documents, so only the start of the headline is
        // compared, not the numbers.
        EXPECT_TRUE(headline(doc.error()).starts_with("TOML parse error at line ")) << name;
        // The configuration reader refuses it the same way.
        EXPECT_FALSE(parse_config_text(text).has_value()) << name;
    }
}

} // namespace
} // namespace qorva_config
