/*
 * Feeds TOML texts to parse_config_text and compares the outcome with a whole expected Config, or
 * with the exact message, key path and rendered excerpt of the error. Two tables drive the bulk of
 * the checks: one row type edits a fresh default_config(), the other states where an error must
 * point. The remaining tests cover section order, the session directory default, a fixture file
 * that sets a wide range of keys, the wording of ConfigError, and the enumeration names. The
 * shared state is the environment variable QUORVEL_HOME, which the fixture sets before a test body
 * runs, because default_config() and the parser must see the same value for their records to
 * match.
 */
#include <qorva_config/config.hpp>

#include <qorva_config/config_error.hpp>
#include <qorva_config/toml/source.hpp>

#include <qorva_json/record.hpp>
#include <qorva_testkit/env.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

namespace qorva_config {

// Failures show the whole record as JSON.
void PrintTo(const Config& config, std::ostream* out) {
    *out << qorva_json::write(config, qorva_json::Style::Pretty);
}

namespace {

/// The session directory default follows QUORVEL_HOME; pin it for exact records.
class ConfigRead : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the variable is in place before a
    // test body calls default_config() or the parser. With this value the default directory
    // becomes "/home/tester/.qh/sessions", which the expected records below spell out literally.
    qorva_testkit::EnvScope m_env{{"QUORVEL_HOME", std::string("/home/tester/.qh")}};
};

// Returns one line of the text without its line break. Lines count from 1, as in the error output,
// and the line must exist: a failed find gives npos, and npos + 1 wraps to 0, so the search would
// start over at the first line.
std::string line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) start = text.find('\n', start) + 1;
    // If the last line has no line break, find gives npos and the length becomes huge; substr cuts
    // it down to the characters that are left, so the result is still the rest of the text.
    return std::string(text.substr(start, text.find('\n', start) - start));
}

/// The expected rendering of an error at `line`, `column` marked with `carets` carets.
std::string rendered(std::string_view toml, std::size_t line, std::size_t column, std::size_t carets,
                     std::string_view message) {
    // The digits are kept as text because their count also sets the width of the gutter in the
    // next step.
    const std::string number = std::to_string(line);
    // One space more than the digits, so that the bare bars stand under the bar of the "2 | "
    // line. A one-digit line number gives two spaces, a two-digit number three.
    const std::string gutter(number.size() + 1, ' ');
    // Only the position goes into the heading; the message itself comes last, below the excerpt.
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + line_of(toml, line) + "\n";
    // Columns count from 1 and the excerpt has one space behind its bar, so column spaces put the
    // first caret exactly under the marked character. For "max_tokens = -1" the value follows 13
    // characters, so column 14 with 2 carets underlines "-1".
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    // The rendering ends with a line break even after the message. The comparisons are exact, so
    // dropping it would fail each row of the error table.
    out += std::string(message) + "\n";
    return out;
}

// Pins the values that the other tests take for granted. The value table compares against
// default_config(), so a changed default would go unnoticed there in rows that don't touch it;
// here it shows up as a mismatch with a literal.
TEST_F(ConfigRead, EmptyDocumentIsTheDefaultConfiguration) {
    const Config defaults = default_config();
    EXPECT_EQ(parse_config_text("").value(), defaults);
    // A comment and blank lines hold no keys, so they must give the same record as a text of
    // length zero.
    EXPECT_EQ(parse_config_text("# nothing but a comment\n\n").value(), defaults);

    // The defaults themselves, field by field where a Part names them.
    EXPECT_EQ(defaults.default_section, (DefaultConfig{"anthropic", std::nullopt, 8192, std::nullopt,
                                                       ApprovalMode::Default, std::nullopt, std::nullopt, false}));
    // Vector comparison is sensitive to order, so this fixes the sequence of the built-in names as
    // well as the set. The extra parentheses are needed because the macro would otherwise split
    // its arguments at the commas inside the braces.
    EXPECT_EQ(defaults.tools.allow_list,
              (std::vector<std::string>{"Read", "Grep", "Glob", "web", "WebFetch", "vision_analyze",
                                        "transcribe_audio", "ToolSearch", "Skill", "quorvel_status",
                                        "quorvel_telemetry_query"}));
    // The directory is the pinned QUORVEL_HOME with "/sessions" appended. The count of 20 differs
    // from the smallest accepted count, which is 1, because the reader rejects 0.
    EXPECT_EQ(defaults.session, (SessionConfig{true, "/home/tester/.qh/sessions", 20}));
    EXPECT_EQ(defaults.plan, (PlanConfig{true, ".quorvel-core/plans", false}));
    // 26214400 is 25 * 1024 * 1024. The positional document "file_cache = [50]" in the value table
    // replaces only the 100 and leaves the other two members as they are here.
    EXPECT_EQ(defaults.file_cache, (FileCacheConfig{100, 26214400, true}));
    EXPECT_EQ(defaults.compact,
              (CompactConfig{200000, 20000, 13000, 3000, 3, 5, 3600,
                             {"Read", "Bash", "Grep", "Glob", "Write", "Edit"}, true, false,
                             CompactionMode::Safe, false}));
    // The alternative is wrapped in McpCurationPolicy so that both sides of the comparison have
    // the same type. Without a curation key the policy is top_k with k = 15.
    EXPECT_EQ(defaults.mcp.curation, McpCurationPolicy(McpCurationTopK{15}));
    EXPECT_EQ(defaults.observability, (ObservabilityConfig{false, true, false, false, false}));
    EXPECT_EQ(defaults.provider_chain, (ProviderChainConfig{false, 3, 30}));
    // The missing service name is nullopt, not an empty text. The two are different records, as
    // the row with an empty keyring service name shows.
    EXPECT_EQ(defaults.storage.credentials, (CredentialsStorageConfig{PlaintextBackend{}, std::nullopt}));
    EXPECT_EQ(defaults.browser.policy, (BrowserPolicyConfig{"deny", {}, {}}));
    EXPECT_EQ(defaults.budget, BudgetConfig{});
    // These four sections are optional as a whole: they are absent until the document names them.
    // An empty [bedrock] table already makes the section present, so "absent" and "present with
    // defaults" must not be merged.
    EXPECT_FALSE(defaults.bedrock || defaults.vertex || defaults.memory || defaults.session_cap);
    // Both maps start empty; an entry comes into being only when the document has a key for it,
    // even if the table under that key is empty.
    EXPECT_TRUE(defaults.providers.empty() && defaults.profiles.empty());
}

// One row of the value table: a document and the change it must cause. Since the edit starts from
// the complete default record, a row lists only what differs, and the comparison of whole records
// then also proves that nothing else moved.
struct ValueCase {
    // Shown by SCOPED_TRACE when a check fails, so it should tell rows apart on its own.
    const char* name;
    const char* toml;
    std::function<void(Config&)> edit; ///< turns default_config() into the expected record
};

// Rows with an empty edit state that a document must have no effect, for instance because its keys
// are unknown or differ in case. The other rows cover the accepted shapes of a section: a table,
// an inline table, or an array whose elements fill the members by position.
TEST_F(ConfigRead, DocumentsGiveFieldValues) {
    // Several rows hold values of a wrong type under unknown keys, such as timeout_ms in a server
    // or retention in [session]. They must parse, because an unknown key is skipped without
    // looking at the type of its value.
    const ValueCase cases[] = {
        // Top level.
        {"only unknown keys, of every kind", "[Default]\nprovider = 5\n[zzz]\na = [1, { b = 2.5 }]\nt = 1979-05-27\n",
         [](Config&) {}},
        {"an empty section is its defaults", "[default]\n[security]\n[tools]\n[session]\n[compact]\n[hooks]\n[mcp]\n",
         [](Config&) {}},
        {"a date-time where a record is expected reads as an empty table",
         "session = 1979-05-27T07:32:00Z\nbrowser = { policy = 1979-05-27 }\nmemory = 07:32:00\n",
         [](Config& c) { c.memory = MemoryConfig{}; }},
        // [default]
        {"approval mode auto-edit", "[default]\napproval_mode = \"auto-edit\"\n",
         [](Config& c) { c.default_section.approval_mode = ApprovalMode::AutoEdit; }},
        {"approval mode auto_edit, the host protocol's spelling", "[default]\napproval_mode = \"auto_edit\"\n",
         [](Config& c) { c.default_section.approval_mode = ApprovalMode::AutoEdit; }},
        {"approval mode as a one-entry table with an empty table", "[default]\napproval_mode = { force = {} }\n",
         [](Config& c) { c.default_section.approval_mode = ApprovalMode::Force; }},
        {"approval mode as a one-entry table with an empty array", "[default.approval_mode]\nauto-edit = []\n",
         [](Config& c) { c.default_section.approval_mode = ApprovalMode::AutoEdit; }},
        {"u32 upper bound and a present zero", "[default]\nmax_tokens = 4294967295\nmax_turns = 0\n",
         [](Config& c) {
             // 4294967295 is 2^32 - 1, the largest value that fits. The error table holds the
             // other side of the limit, where 4294967296 is refused as not being a u32.
             c.default_section.max_tokens = 4294967295u;
             // The default of max_turns is nullopt, so a written 0 has to arrive as a present zero
             // and must not be read as "not set".
             c.default_section.max_turns = 0;
         }},
        {"keys are case-sensitive", "[default]\nProvider = \"openai\"\n", [](Config&) {}},
        {"empty strings are present values", "[default]\nmodel = \"\"\nuser = \"\"\n",
         [](Config& c) {
             // Both members are optional and absent by default. An empty text in the document
             // makes them present, so a reader that treats "" as missing would fail here.
             c.default_section.model = "";
             c.default_section.user = "";
         }},
        {"positional form of six", "default = [\"openai\", \"gpt\", 4096, 30, \"force\", \"be brief\"]\n",
         [](Config& c) {
             // Six elements fill the members up to the system prompt, and the last two fall back
             // to their defaults. Shorter arrays can fail: with two elements the three after them
             // can be defaulted, but the system prompt cannot, so the error table expects "invalid
             // length 5".
             c.default_section = DefaultConfig{"openai", "gpt", 4096, 30, ApprovalMode::Force, "be brief",
                                               std::nullopt, false};
         }},
        {"positional surplus is dropped unread",
         "default = [\"p\", \"m\", 1, 2, \"default\", \"s\", \"u\", true, 1979-05-27, { x = -1 }]\n",
         [](Config& c) {
             // Eight members take the first eight elements. The date and the table behind them
             // would not fit any member here, yet they cause no error, because reading stops once
             // the members are filled.
             c.default_section = DefaultConfig{"p", "m", 1, 2, ApprovalMode::Default, "s", "u", true};
         }},
        // [security] and [tools]
        {"security positional empty", "security = []\n", [](Config&) {}},
        {"egress entries kept as written", "[security]\nenabled = false\negress_allow = [\"a\", \"a\", \"\", \" B \"]\n",
         [](Config& c) { c.security = SecurityConfig{false, {"a", "a", "", " B "}}; }},
        {"an empty allow list replaces the built-in one", "[tools]\nallow_list = []\n",
         [](Config& c) { c.tools.allow_list.clear(); }},
        {"skills with only deny", "[tools.skills]\ndeny = [\"x\"]\nunknown = 1\n",
         [](Config& c) { c.tools.skills.deny = {"x"}; }},
        {"tools positional", "tools = [true, [\"Read\"], [[\"d\"], [\"a\"]], false, \"surplus\"]\n",
         [](Config& c) { c.tools = ToolsConfig{true, {"Read"}, {{"d"}, {"a"}}, false}; }},
        // [session], [plan], [file_cache]
        {"session positional empty", "session = []\n", [](Config&) {}},
        {"file cache positional prefix", "file_cache = [50]\n", [](Config& c) { c.file_cache.max_entries = 50; }},
        {"zeros and empty texts are kept",
         "[file_cache]\nmax_entries = 0\n[session]\ndirectory = \"\"\nretention = \"x\"\n[plan]\nplan_first = true\n",
         [](Config& c) {
             c.file_cache.max_entries = 0;
             // The empty text replaces the default directory. Only an absent key brings in the
             // path derived from QUORVEL_HOME, so a user can end up with an empty directory by
             // writing one.
             c.session.directory = "";
             c.plan.plan_first = true;
         }},
        // [compact]
        {"compact positional prefix", "compact = [100000]\n", [](Config& c) { c.compact.context_window = 100000; }},
        {"compaction mode as a table, bounds and zeros",
         "[compact]\ncompaction = { full = {} }\nmicro_gap_seconds = 0\nmax_failures = 4294967295\ncompactable_tools = []\n",
         [](Config& c) {
             // An enumeration can be written as a table with one entry whose key is the name and
             // whose value is an empty table. "{ full = {} }" therefore means the same as the text
             // "full".
             c.compact.compaction = CompactionMode::Full;
             // Zero is a legal value for this field and stays zero. The default is 3600, so a
             // reader that took 0 for "not set" would be caught.
             c.compact.micro_gap_seconds = 0;
             c.compact.max_failures = 4294967295u;
             // The default list has six names. A list in the document replaces it completely, so
             // an empty one leaves no tool; the lists are not merged.
             c.compact.compactable_tools.clear();
         }},
        {"compaction off as a table with an empty array", "[compact]\ncompaction = { off = [] }\ntoon = true\n",
         [](Config& c) {
             // An empty array is accepted in place of the empty table, so "{ off = [] }" also
             // names the plain value. With one element, as in "{ force = [1] }", the error table
             // expects a refusal.
             c.compact.compaction = CompactionMode::Off;
             c.compact.toon = true;
         }},
        // [hooks]
        {"only stop hooks", "[[hooks.stop]]\nname = \"s\"\ncommand = \"c\"\n[hooks]\nsession_start = 5\n",
         [](Config& c) { c.hooks.stop = {HookDef{"s", {}, {}, "c", 30000}}; }},
        {"hook entries positional and repeated names",
         "[hooks]\npre_tool_use = [[\"n\", [\"Bash\"], [], \"cmd\"], { name = \"n\", command = \"c2\", timeout_ms = 0 }]\n",
         [](Config& c) {
             // Two hooks with the same name stay two entries in document order; names are not a
             // key. The first is positional and stops after the command, so its timeout becomes
             // 30000. The second writes 0, and that zero is kept instead of the default.
             c.hooks.pre_tool_use = {HookDef{"n", {"Bash"}, {}, "cmd", 30000}, HookDef{"n", {}, {}, "c2", 0}};
         }},
        {"hooks positional", "hooks = [[], [{ name = \"p\", command = \"q\" }]]\n",
         [](Config& c) { c.hooks.post_tool_use = {HookDef{"p", {}, {}, "q", 30000}}; }},
        // [bedrock] and [vertex]
        {"an empty bedrock table is present", "[bedrock]\n[vertex]\nregion = \"\"\n",
         [](Config& c) {
             // The bare header has no keys below it, yet the section becomes present with all
             // members at their defaults. Testing for presence is therefore a test for the header,
             // not for content.
             c.bedrock = BedrockConfig{};
             c.vertex = VertexConfig{};
             // The vertex object has to exist before a member is written through the arrow, which
             // is why the line before assigns an empty one.
             c.vertex->region = "";
         }},
        {"cloud sections positional",
         "bedrock = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]\nvertex = [\"p\", \"r\", \"f\", \"j\"]\n",
         [](Config& c) {
             // The document gives six elements for five members, so "f" is dropped. Vertex gets
             // exactly four for its four members; both forms are accepted.
             c.bedrock = BedrockConfig{"a", "b", "c", "d", "e"};
             c.vertex = VertexConfig{"p", "r", "f", "j"};
         }},
        // [mcp]
        {"curation off ignores the other keys", "[mcp.curation]\nk = \"x\"\nkind = \"off\"\nother = 1\n",
         [](Config& c) { c.mcp.curation = McpCurationOff{}; c.mcp.curation_configured = true; }},
        {"curation top_k with k before kind and k zero", "[mcp]\ncuration = { k = 0, kind = \"top_k\", note = 1 }\n",
         [](Config& c) { c.mcp.curation = McpCurationTopK{0}; c.mcp.curation_configured = true; }},
        {"curation positional top_k", "[mcp]\ncuration = [\"top_k\", 20]\n",
         [](Config& c) { c.mcp.curation = McpCurationTopK{20}; c.mcp.curation_configured = true; }},
        {"curation positional off", "[mcp]\ncuration = [\"off\"]\n", [](Config& c) { c.mcp.curation = McpCurationOff{}; c.mcp.curation_configured = true; }},
        {"a stdio server", "[mcp.servers.fs]\ntransport = \"stdio\"\ncommand = \"npx\"\nargs = [\"a\", \"b\"]\ntimeout_ms = 5000\n",
         [](Config& c) {
             // The transport isn't set although the document writes "stdio", so the comparison
             // also relies on Stdio being the default of the record. The timeout_ms in the
             // document has no member to go to and is skipped.
             McpServerConfig fs;
             fs.command = "npx";
             // The list is optional, so it is assigned as a whole vector instead of being filled
             // through a list that may be absent.
             fs.args = std::vector<std::string>{"a", "b"};
             c.mcp.servers["fs"] = fs;
         }},
        {"transport as a table, an empty env is present",
         "[mcp.servers.s]\ntransport = { sse = {} }\nenv = {}\n[mcp.servers.t]\ntransport = \"streamable-http\"\n",
         [](Config& c) {
             McpServerConfig s;
             s.transport = McpTransportKind::Sse;
             // An empty table under env gives a present, empty map. Leaving the key out would give
             // no map at all, and the two compare as different.
             s.env = std::map<std::string, std::string>{};
             c.mcp.servers["s"] = s;
             McpServerConfig t;
             // The name is written with a hyphen, "streamable-http". The form with an underscore
             // is an unknown variant in the error table, unlike the approval mode, where auto_edit
             // is accepted beside auto-edit.
             t.transport = McpTransportKind::StreamableHttp;
             c.mcp.servers["t"] = t;
         }},
        // [debug], [observability], [provider_chain]
        {"an empty dump path is present", "[debug]\ndump_response_path = \"\"\n",
         [](Config& c) { c.debug.dump_response_path = ""; }},
        {"observability positional", "observability = [true, false]\n",
         [](Config& c) {
             // Both elements are the opposite of their defaults, false and true, so the row would
             // fail if they were ignored or swapped. The three members behind them aren't covered
             // by the array and keep their defaults.
             c.observability.structured_traces = true;
             c.observability.skills_lifecycle = false;
         }},
        {"provider chain positional and zeros", "provider_chain = [true]\n",
         [](Config& c) { c.provider_chain.enabled = true; }},
        {"provider chain zeros", "[provider_chain]\nfailure_threshold = 0\nrecovery_timeout_secs = 0\n",
         [](Config& c) {
             // Zero is stored as written for both numbers; the defaults are 3 and 30. No lower
             // limit applies here, in contrast to max_sessions.
             c.provider_chain.failure_threshold = 0;
             c.provider_chain.recovery_timeout_secs = 0;
         }},
        // [budget] and [session_cap]
        {"an integer cost is a float; unknown limits are skipped", "[budget]\nmax_cost_usd = 5\nmax_memory = 5\n",
         [](Config& c) { c.budget.max_cost_usd = 5.0; }},
        {"budget positional, u64 bound, present zero, infinite cost",
         "budget = [0, 2, 3, 4, 9223372036854775807, 6, -inf]\n[session_cap]\n",
         [](Config& c) {
             // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer and the highest
             // a TOML integer is sure to hold, so the upper half of an unsigned field isn't
             // reached. The leading 0 is a present limit of zero, and "-inf" passes as an ordinary
             // float.
             c.budget = BudgetConfig{0, 2, 3, 4, 9223372036854775807u, 6, -std::numeric_limits<double>::infinity()};
             // The empty [session_cap] header makes the section present with no limit set, which
             // differs from the default, where the section is absent.
             c.session_cap = BudgetConfig{};
         }},
        // [storage]
        {"keyring with an empty service name", "[storage.credentials]\nbackend = \"keyring\"\nservice_name = \"\"\n",
         [](Config& c) { c.storage.credentials = CredentialsStorageConfig{KeyringBackend{}, ""}; }},
        {"storage positional with an inline table", "storage = [{ backend = \"keyring\" }, \"surplus\"]\n",
         [](Config& c) { c.storage.credentials.backend = KeyringBackend{}; }},
        {"credentials positional", "[storage]\ncredentials = [\"keyring\", \"svc\"]\nretention = 5\n",
         [](Config& c) { c.storage.credentials = CredentialsStorageConfig{KeyringBackend{}, "svc"}; }},
        {"backend as a one-entry table", "[storage.credentials]\nbackend = { plaintext = {} }\nbacknd = \"keyring\"\n",
         [](Config&) {}},
        {"encrypted file as a table",
         "[storage.credentials.backend.encrypted_file]\ncipher_path = \"secrets.enc\"\nkey_params_path = \"/k/p.json\"\n",
         [](Config& c) { c.storage.credentials.backend = EncryptedFileBackend{"secrets.enc", "/k/p.json"}; }},
        {"encrypted file positional", "[storage.credentials]\nbackend = { encrypted_file = [\"c\", \"k\", \"surplus\"] }\n",
         [](Config& c) { c.storage.credentials.backend = EncryptedFileBackend{"c", "k"}; }},
        // [memory]
        {"an empty memory table is present with its defaults", "[memory]\nEnabled = false\n",
         [](Config& c) { c.memory = MemoryConfig{}; }},
        {"memory positional", "memory = [false, 60]\n",
         [](Config& c) {
             // The optional section must be filled with a default record first. Writing a member
             // through the arrow while it is empty is undefined behaviour, so the order of these
             // lines matters.
             c.memory = MemoryConfig{};
             c.memory->enabled = false;
             // The second position is the throttle and not the decay interval, which this document
             // leaves at its default along with the embedder.
             c.memory->dream_cycle_throttle_secs = 60;
         }},
        {"embedder backend and key variable", "[memory.embedder]\nbackend = \"voyage\"\napi_key_env = \"VOYAGE_KEY\"\n",
         [](Config& c) {
             c.memory = MemoryConfig{};
             // The third member, the model, is not in the document and stays absent. Only the name
             // of the variable is stored: the expected value is the text "VOYAGE_KEY" itself, not
             // what the environment holds under it.
             c.memory->embedder = EmbedderConfig{EmbedderBackend::Voyage, "VOYAGE_KEY", std::nullopt};
         }},
        {"embedder backend as a table", "[memory.embedder]\nbackend = { open_ai = {} }\n",
         [](Config& c) {
             c.memory = MemoryConfig{};
             // The document spells this value "open_ai". Without the underscore it is refused as
             // an unknown variant, so the name differs from the provider name "openai" used
             // elsewhere in the documents.
             c.memory->embedder.backend = EmbedderBackend::OpenAi;
         }},
        // [browser]
        {"browser positional empty table", "browser = [{}]\n", [](Config&) {}},
        {"stealth preferences", "[browser.stealth]\npreferred_provider = \"camoufox\"\nallow_cloud_fallback = true\n",
         [](Config& c) { c.browser.stealth = StealthConfig{BrowserProvider::Camoufox, true}; }},
        {"nested positional records", "[browser]\npolicy = [\"allow\"]\nstealth = [\"chromium\", true, \"third\"]\n",
         [](Config& c) {
             // The inner array has a single element and gives only the default action; the two
             // origin lists stay empty. Positional reading applies at each level separately, so a
             // table can hold arrays that stand for records.
             c.browser.policy.default_action = "allow";
             // Two members take "chromium" and true, and "third" is dropped as surplus, just as at
             // the top level.
             c.browser.stealth = StealthConfig{BrowserProvider::Chromium, true};
         }},
        {"nested keys at the wrong level are ignored",
         "[browser]\nallowed_origins = [\"x\"]\npreferred_provider = \"chromium\"\npersist_profile = true\n",
         [](Config& c) { c.browser.persist_profile = true; }},
        // [providers] and [profiles]
        {"a compat table alone makes the entry", "[providers.openai.compat]\nmerge_same_role = true\n",
         [](Config& c) {
             ProviderCompat compat;
             compat.merge_same_role = true;
             // Indexing the map creates the entry with default members, which matches the
             // document: the header of the nested compat table is enough to bring the provider
             // "openai" into being.
             c.providers["openai"].compat = compat;
         }},
        {"an empty entry and skipped keys", "[providers.my-service]\n[providers.x]\nAPI_KEY = \"k\"\napi_key_env = \"E\"\n",
         [](Config& c) {
             // A header without keys still makes an entry. The entry "x" has two keys that the
             // record doesn't know, API_KEY because of its case and api_key_env, so it equals an
             // empty one.
             c.providers["my-service"] = ProviderConfig{};
             c.providers["x"] = ProviderConfig{};
         }},
        {"compat costs and an empty list",
         "[providers.p.compat]\ncost_per_input_token = 3\ncost_per_output_token = 0.000003\nstrip_patterns = []\n",
         [](Config& c) {
             ProviderCompat compat;
             // The document writes the integer 3 for a float field. It is converted to 3.0,
             // whereas a float for an integer field is refused, even when it is whole like 8192.0.
             compat.cost_per_input_token = 3.0;
             compat.cost_per_output_token = 0.000003;
             // An empty list is present and so differs from the absent list of a default
             // ProviderCompat.
             compat.strip_patterns = std::vector<std::string>{};
             c.providers["p"].compat = compat;
         }},
        {"profiles by exact name; default-section keys are skipped",
         "[profiles.fast]\nmodel = \"m\"\n[profiles.Work]\n[profiles.work]\napproval_mode = 1\nread_only = \"x\"\nmax_turns = 0\nmcp_servers = []\n",
         [](Config& c) {
             c.profiles["fast"].model = "m";
             // Profile names keep their case, so "Work" and "work" are two entries and only the
             // second gets values.
             c.profiles["Work"] = ProfileConfig{};
             // The same table holds approval_mode = 1 and read_only = "x". Both would be type
             // errors in [default], but a profile has no such members, so they are skipped and
             // only max_turns and mcp_servers count.
             c.profiles["work"].max_turns = 0;
             c.profiles["work"].mcp_servers = std::vector<std::string>{};
         }},
        {"a profile positional",
         "[profiles]\np = [\"prov\", \"m\", \"k\", \"u\", 10, 20, \"base\", [\"s\"], {}, \"surplus\"]\n",
         [](Config& c) {
             // Nine members take the first nine elements, and the tenth is dropped. The empty
             // table in ninth place gives a present compat record with nothing set, not an absent
             // one.
             c.profiles["p"] = ProfileConfig{"prov", "m", "k", "u", 10, 20, "base", std::vector<std::string>{"s"},
                                             ProviderCompat{}};
         }},
    };
    for (const ValueCase& c : cases) {
        // The trace lives until the end of the loop body and adds the name of the row to a failure
        // inside it, including a failure raised by the comparison at the end.
        SCOPED_TRACE(c.name);
        auto config = parse_config_text(c.toml);
        // An ASSERT leaves the whole test, so the rows after a failing one are not run. It has to
        // stop here, because the record is dereferenced below and would not exist.
        ASSERT_TRUE(config.has_value()) << config.error().display();
        // A new record for each row keeps the edit of one row from leaking into the next.
        Config expected = default_config();
        c.edit(expected);
        EXPECT_EQ(*config, expected);
    }
}

// One row of the error table. The three numbers are not independent of the text: they must be
// counted again whenever a row's document changes, since the whole rendering is compared.
struct ErrorCase {
    const char* name;
    const char* toml;
    // The last line of the rendering, without the position. A length in it is the index of the
    // first member that has neither an element nor a default: the hook [["n"]] gives "invalid
    // length 3", because the two lists after the name can be defaulted and the command cannot.
    const char* message;
    // Dotted path to the offending key. List elements add no index, so a bad command in a hook
    // gives "hooks.pre_tool_use.command". The path is empty when the text itself can't be parsed,
    // because no key has been reached yet.
    const char* key_path;
    std::size_t line;
    // Counted from 1 in the line. A missing field has no place of its own, so the table that lacks
    // it is marked: a [mcp.servers.remote] header without a transport gives column 1 and 20
    // carets, the full length of the header.
    std::size_t column;
    // Width of the marked span, quotes and brackets included: the text "yes" takes 5 carets, and
    // the inline table "{ force = {}, default = {} }" takes 28. For the integer beyond 64 bits a
    // single caret stands right behind the last digit.
    std::size_t carets;
};

// Only one error is reported, and keys are visited in byte order, not in document order. With a
// bad read_only in [default] and a bad max_processes in [budget] further down, the budget error
// wins because "budget" sorts before "default". The same holds inside a section, where "backend"
// comes before "model".
TEST_F(ConfigRead, BadValuesGiveTheirErrors) {
    // Where the span lies depends on who finds the error. A bad kind in the curation table is
    // marked itself, but a bad k is reported for the whole table under "mcp.curation", without the
    // k in the path. A date-time is read like a table, so it can fail with a missing field or,
    // under providers, with the parser's internal key in the path.
    const ErrorCase cases[] = {
        // The top level and the shared rules.
        {"the first bad value in byte order wins", "[default]\nread_only = \"yes\"\n[budget]\nmax_processes = -1\n",
         "invalid value: integer `-1`, expected usize", "budget.max_processes", 4, 17, 2},
        {"providers must be a table", "providers = 5\n", "invalid type: integer `5`, expected a map", "providers", 1, 13, 1},
        {"providers given an array", "providers = []\n", "invalid type: sequence, expected a map", "providers", 1, 13, 2},
        {"a section given a string", "session = \"x\"\n", "invalid type: string \"x\", expected struct SessionConfig",
         "session", 1, 11, 3},
        {"a section given an integer", "session = 5\n", "invalid type: integer `5`, expected struct SessionConfig",
         "session", 1, 11, 1},
        {"a value beyond 64 bits is the parser's", "[budget]\nmax_tokens_in = 18446744073709551615\n",
         "Error while parsing decimal integer: '18446744073709551615' is not representable in 64 bits", "", 2, 37, 1},
        {"a float too large", "[other]\nx = 1e999\n", "floating-point number overflowed", "", 2, 5, 5},
        // [default]
        {"u32 negative", "[default]\nmax_tokens = -1\n", "invalid value: integer `-1`, expected u32",
         "default.max_tokens", 2, 14, 2},
        {"u32 too large", "[default]\nmax_tokens = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
         "default.max_tokens", 2, 14, 10},
        {"u32 given a float", "[default]\nmax_tokens = 8192.0\n", "invalid type: floating point `8192.0`, expected u32",
         "default.max_tokens", 2, 14, 6},
        {"usize negative", "[default]\nmax_turns = -1\n", "invalid value: integer `-1`, expected usize",
         "default.max_turns", 2, 13, 2},
        {"usize given a float", "[default]\nmax_turns = 1.5\n", "invalid type: floating point `1.5`, expected usize",
         "default.max_turns", 2, 13, 3},
        {"a boolean given a string", "[default]\nread_only = \"false\"\n",
         "invalid type: string \"false\", expected a boolean", "default.read_only", 2, 13, 7},
        {"a text given an integer", "[default]\nmodel = 5\n", "invalid type: integer `5`, expected a string",
         "default.model", 2, 9, 1},
        {"approval mode misspelt", "[default]\napproval_mode = \"autoedit\"\n",
         "unknown variant `autoedit`, expected one of `default`, `auto-edit`, `force`, `auto_edit`",
         "default.approval_mode", 2, 17, 10},
        {"approval mode in capitals, in the table form", "[default]\napproval_mode = { Force = {} }\n",
         "unknown variant `Force`, expected one of `default`, `auto-edit`, `force`, `auto_edit`", "default.approval_mode", 2, 19,
         5},
        {"an enumeration given an integer", "[default]\napproval_mode = 1\n", "wanted string or table",
         "default.approval_mode", 2, 17, 1},
        {"an enumeration given an array", "[default]\napproval_mode = []\n", "wanted string or table",
         "default.approval_mode", 2, 17, 2},
        {"an enumeration given a date-time", "[default]\napproval_mode = 1979-05-27\n", "wanted string or table",
         "default.approval_mode", 2, 17, 10},
        {"an enumeration given an empty table", "[default]\napproval_mode = {}\n",
         "wanted exactly 1 element, found 0 elements", "default.approval_mode", 2, 17, 2},
        {"an enumeration given two entries", "[default]\napproval_mode = { force = {}, default = {} }\n",
         "wanted exactly 1 element, more than 1 element", "default.approval_mode", 2, 17, 28},
        {"a unit variant given a non-empty table", "[default]\napproval_mode = { force = { x = 1 } }\n",
         "expected empty table", "default.approval_mode", 2, 27, 9},
        {"a unit variant given a non-empty array", "[default]\napproval_mode = { force = [1] }\n",
         "expected empty array", "default.approval_mode", 2, 27, 3},
        {"a unit variant given a boolean", "[default]\napproval_mode = { force = true }\n",
         "expected table, found boolean", "default.approval_mode", 2, 27, 4},
        {"a unit variant given a date-time", "[default]\napproval_mode = { force = 07:00:00 }\n",
         "expected table, found datetime", "default.approval_mode", 2, 27, 8},
        {"a unit variant given a float", "[default]\napproval_mode = { force = 1.5 }\n", "expected table, found float",
         "default.approval_mode", 2, 27, 3},
        {"positional, too short for the model", "default = [\"p\"]\n",
         "invalid length 1, expected struct DefaultConfig with 8 elements", "default", 1, 11, 5},
        {"positional, too short for the system prompt", "default = [\"a\", \"b\"]\n",
         "invalid length 5, expected struct DefaultConfig with 8 elements", "default", 1, 11, 10},
        {"the section given a string", "default = \"x\"\n", "invalid type: string \"x\", expected struct DefaultConfig",
         "default", 1, 11, 3},
        // [security] and [tools]
        {"egress allow given a string", "[security]\negress_allow = \"a\"\n",
         "invalid type: string \"a\", expected a sequence", "security.egress_allow", 2, 16, 3},
        {"egress allow holding a number", "[security]\negress_allow = [\"a\", 2]\n",
         "invalid type: integer `2`, expected a string", "security.egress_allow", 2, 22, 1},
        {"skills given a string", "[tools]\nskills = \"x\"\n",
         "invalid type: string \"x\", expected struct SkillsPermissionConfig", "tools.skills", 2, 10, 3},
        {"deny given a string", "[tools.skills]\ndeny = \"x\"\n", "invalid type: string \"x\", expected a sequence",
         "tools.skills.deny", 2, 8, 3},
        {"tools given a boolean", "tools = true\n", "invalid type: boolean `true`, expected struct ToolsConfig", "tools",
         1, 9, 4},
        // [session], [plan], [file_cache]
        {"a negative count", "[session]\nmax_sessions = -1\n", "invalid value: integer `-1`, expected usize",
         "session.max_sessions", 2, 16, 2},
        // Keeping no session would delete every one at the next save.
        {"no sessions to keep", "[session]\nenabled = true\nmax_sessions = 0\n",
         "invalid value: integer `0`, expected a number of sessions to keep of at least 1", "session.max_sessions", 3,
         16, 1},
        {"a float count", "[file_cache]\nmax_size_bytes = 1.5\n", "invalid type: floating point `1.5`, expected usize",
         "file_cache.max_size_bytes", 2, 18, 3},
        {"a string where a boolean is expected", "[plan]\nenabled = \"false\"\n",
         "invalid type: string \"false\", expected a boolean", "plan.enabled", 2, 11, 7},
        // [compact]
        {"max failures too large", "[compact]\nmax_failures = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32", "compact.max_failures", 2, 16, 10},
        {"micro gap negative", "[compact]\nmicro_gap_seconds = -1\n", "invalid value: integer `-1`, expected u64",
         "compact.micro_gap_seconds", 2, 21, 2},
        {"compaction in capitals", "[compact]\ncompaction = \"Full\"\n",
         "unknown variant `Full`, expected one of `off`, `safe`, `full`", "compact.compaction", 2, 14, 6},
        {"compaction given false", "[compact]\ncompaction = false\n", "wanted string or table", "compact.compaction", 2,
         14, 5},
        {"compactable tools given a string", "[compact]\ncompactable_tools = \"Read\"\n",
         "invalid type: string \"Read\", expected a sequence", "compact.compactable_tools", 2, 21, 6},
        // [hooks]
        {"a single hook table is not a list", "[hooks.pre_tool_use]\nname = \"a\"\ncommand = \"b\"\n",
         "invalid type: map, expected a sequence", "hooks.pre_tool_use", 1, 1, 20},
        {"a hook without a command", "[[hooks.post_tool_use]]\nname = \"a\"\n", "missing field `command`",
         "hooks.post_tool_use", 1, 1, 23},
        {"a hook without name and command reports the name", "[[hooks.stop]]\ntimeout_ms = 1\n", "missing field `name`",
         "hooks.stop", 1, 1, 14},
        {"of two bad hook values the first in byte order", "[[hooks.pre_tool_use]]\ntimeout_ms = -1\ncommand = 5\nname = \"n\"\n",
         "invalid type: integer `5`, expected a string", "hooks.pre_tool_use.command", 3, 11, 1},
        {"a negative timeout", "[[hooks.pre_tool_use]]\nname = \"n\"\ncommand = \"c\"\ntimeout_ms = -1\n",
         "invalid value: integer `-1`, expected u64", "hooks.pre_tool_use.timeout_ms", 4, 14, 2},
        {"a positional hook with only a name", "[hooks]\nstop = [[\"n\"]]\n",
         "invalid length 3, expected struct HookDef with 5 elements", "hooks.stop", 2, 9, 5},
        {"a positional hook that is empty", "[hooks]\nstop = [[]]\n",
         "invalid length 0, expected struct HookDef with 5 elements", "hooks.stop", 2, 9, 2},
        {"a hook given a string", "[hooks]\nstop = [\"x\"]\n", "invalid type: string \"x\", expected struct HookDef",
         "hooks.stop", 2, 9, 3},
        {"a hook given a date-time lacks its name", "[hooks]\nstop = [1979-05-27]\n", "missing field `name`",
         "hooks.stop", 2, 9, 10},
        {"hooks given a number", "hooks = 5\n", "invalid type: integer `5`, expected struct HooksConfig", "hooks", 1, 9,
         1},
        // [bedrock] and [vertex]
        {"bedrock given a string", "bedrock = \"x\"\n", "invalid type: string \"x\", expected struct BedrockConfig",
         "bedrock", 1, 11, 3},
        {"vertex positional too short", "vertex = [\"a\", \"b\"]\n",
         "invalid length 2, expected struct VertexConfig with 4 elements", "vertex", 1, 10, 10},
        {"bedrock positional of one", "bedrock = [\"a\"]\n",
         "invalid length 1, expected struct BedrockConfig with 5 elements", "bedrock", 1, 11, 5},
        {"a bedrock key given a number", "[bedrock]\nregion = 5\n", "invalid type: integer `5`, expected a string",
         "bedrock.region", 2, 10, 1},
        // [mcp]
        {"a server without a transport", "[mcp.servers.remote]\nurl = \"http://127.0.0.1\"\n",
         "missing field `transport`", "mcp.servers.remote", 1, 1, 20},
        {"a server given a date-time lacks its transport", "[mcp.servers]\nx = 1979-05-27\n",
         "missing field `transport`", "mcp.servers.x", 2, 5, 10},
        {"an unknown transport", "[mcp.servers.x]\ntransport = \"streamable_http\"\n",
         "unknown variant `streamable_http`, expected one of `stdio`, `sse`, `streamable-http`",
         "mcp.servers.x.transport", 2, 13, 17},
        {"a transport given an integer", "[mcp.servers.x]\ntransport = 1\n", "wanted string or table",
         "mcp.servers.x.transport", 2, 13, 1},
        {"a transport table holding an integer", "[mcp.servers.x]\ntransport = { stdio = 1 }\n",
         "expected table, found integer", "mcp.servers.x.transport", 2, 23, 1},
        {"an env value that is not a string", "[mcp.servers.x]\ntransport = \"stdio\"\nenv = { GITHUB_TOKEN = 5 }\n",
         "invalid type: integer `5`, expected a string", "mcp.servers.x.env.GITHUB_TOKEN", 3, 24, 1},
        {"deferred given a string", "[mcp.servers.x]\ntransport = \"sse\"\ndeferred = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean", "mcp.servers.x.deferred", 3, 12, 5},
        {"a command given an array", "[mcp.servers.x]\ntransport = \"stdio\"\ncommand = [\"a\"]\n",
         "invalid type: sequence, expected a string", "mcp.servers.x.command", 3, 11, 5},
        {"a positional server of three", "[mcp.servers]\nx = [\"stdio\", \"npx\", [\"a\"]]\n",
         "invalid length 3, expected struct McpServerConfig with 7 elements", "mcp.servers.x", 2, 5, 23},
        {"a server given an integer", "[mcp.servers]\nx = 3\n",
         "invalid type: integer `3`, expected struct McpServerConfig", "mcp.servers.x", 2, 5, 1},
        {"servers given an integer", "[mcp]\nservers = 5\n", "invalid type: integer `5`, expected a map", "mcp.servers", 2,
         11, 1},
        {"mcp given a string", "mcp = \"x\"\n", "invalid type: string \"x\", expected struct McpConfig", "mcp", 1, 7, 3},
        {"top_k without k", "[mcp.curation]\nkind = \"top_k\"\n", "missing field `k`", "mcp.curation", 1, 1, 14},
        {"curation without kind", "[mcp.curation]\nk = 5\n", "missing field `kind`", "mcp.curation", 1, 1, 14},
        {"an unknown curation kind", "[mcp.curation]\nkind = \"top-k\"\n",
         "unknown variant `top-k`, expected `off` or `top_k`", "mcp.curation.kind", 2, 8, 7},
        {"an integer curation kind", "[mcp]\ncuration = { kind = 1 }\n",
         "invalid type: integer `1`, expected variant identifier", "mcp.curation.kind", 2, 21, 1},
        {"a negative k", "[mcp]\ncuration = { kind = \"top_k\", k = -1 }\n",
         "invalid value: integer `-1`, expected usize", "mcp.curation", 2, 12, 26},
        {"a fractional k", "[mcp]\ncuration = { kind = \"top_k\", k = 2.5 }\n",
         "invalid type: floating point `2.5`, expected usize", "mcp.curation", 2, 12, 27},
        {"a string k", "[mcp.curation]\nkind = \"top_k\"\nk = \"5\"\n", "invalid type: string \"5\", expected usize",
         "mcp.curation", 1, 1, 14},
        {"curation given the tag alone", "[mcp]\ncuration = \"off\"\n",
         "invalid type: string \"off\", expected internally tagged enum McpCurationPolicy", "mcp.curation", 2, 12, 5},
        {"curation positional empty", "[mcp]\ncuration = []\n", "missing field `kind`", "mcp.curation", 2, 12, 2},
        {"curation positional top_k without k", "[mcp]\ncuration = [\"top_k\"]\n",
         "invalid length 0, expected struct variant McpCurationPolicy::TopK with 1 element", "mcp.curation", 2, 12, 9},
        {"curation positional off with surplus", "[mcp]\ncuration = [\"off\", 1]\n",
         "invalid length 1, expected 0 elements in sequence", "mcp.curation", 2, 12, 10},
        {"curation positional top_k with surplus", "[mcp]\ncuration = [\"top_k\", 1, 2]\n",
         "invalid length 2, expected 1 element in sequence", "mcp.curation", 2, 12, 15},
        // [debug], [observability], [provider_chain]
        {"debug given a string", "debug = \"x\"\n", "invalid type: string \"x\", expected struct DebugConfig", "debug", 1,
         9, 3},
        {"a switch given an integer", "[observability]\nskills_lifecycle = 1\n",
         "invalid type: integer `1`, expected a boolean", "observability.skills_lifecycle", 2, 20, 1},
        {"failure threshold too large", "[provider_chain]\nfailure_threshold = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32", "provider_chain.failure_threshold", 2, 21, 10},
        {"failure threshold given a float", "[provider_chain]\nfailure_threshold = 3.0\n",
         "invalid type: floating point `3.0`, expected u32", "provider_chain.failure_threshold", 2, 21, 3},
        {"recovery timeout negative", "[provider_chain]\nrecovery_timeout_secs = -1\n",
         "invalid value: integer `-1`, expected u64", "provider_chain.recovery_timeout_secs", 2, 25, 2},
        // [budget] and [session_cap]
        {"a token limit given a float", "[budget]\nmax_tokens_in = 1.5\n",
         "invalid type: floating point `1.5`, expected u64", "budget.max_tokens_in", 2, 17, 3},
        {"a cost given a string", "[budget]\nmax_cost_usd = \"5\"\n", "invalid type: string \"5\", expected f64",
         "budget.max_cost_usd", 2, 16, 3},
        {"budget positional of two", "budget = [1, 2]\n", "invalid length 2, expected struct BudgetConfig with 7 elements",
         "budget", 1, 10, 6},
        {"session cap given a string", "session_cap = \"none\"\n",
         "invalid type: string \"none\", expected struct BudgetConfig", "session_cap", 1, 15, 6},
        // [storage]
        {"storage given a string", "storage = \"x\"\n", "invalid type: string \"x\", expected struct StorageConfig",
         "storage", 1, 11, 3},
        {"credentials given an integer", "[storage]\ncredentials = 5\n",
         "invalid type: integer `5`, expected struct CredentialsStorageConfig", "storage.credentials", 2, 15, 1},
        {"an unknown backend", "[storage.credentials]\nbackend = \"vault\"\n",
         "unknown variant `vault`, expected one of `plaintext`, `keyring`, `encrypted_file`",
         "storage.credentials.backend", 2, 11, 7},
        {"a backend in capitals", "[storage.credentials]\nbackend = \"Keyring\"\n",
         "unknown variant `Keyring`, expected one of `plaintext`, `keyring`, `encrypted_file`",
         "storage.credentials.backend", 2, 11, 9},
        {"the encrypted file backend without its paths", "[storage.credentials]\nbackend = \"encrypted_file\"\n",
         "invalid type: unit variant, expected struct variant", "storage.credentials.backend", 2, 11, 16},
        {"a backend given an empty table", "[storage.credentials]\nbackend = {}\n",
         "wanted exactly 1 element, found 0 elements", "storage.credentials.backend", 2, 11, 2},
        {"a backend given two entries", "[storage.credentials]\nbackend = { plaintext = {}, keyring = {} }\n",
         "wanted exactly 1 element, more than 1 element", "storage.credentials.backend", 2, 11, 32},
        {"a backend given an array", "[storage.credentials]\nbackend = [\"keyring\"]\n", "wanted string or table",
         "storage.credentials.backend", 2, 11, 11},
        {"a unit backend holding a string", "[storage.credentials]\nbackend = { plaintext = \"yes\" }\n",
         "expected table, found string", "storage.credentials.backend", 2, 25, 5},
        {"an extra key beside the two paths",
         "[storage.credentials.backend.encrypted_file]\ncipher_path = \"a\"\nkey_param_path = \"b\"\nkey_params_path = \"c\"\n",
         "unexpected keys in table: key_param_path, available keys: cipher_path, key_params_path",
         "storage.credentials.backend", 3, 1, 14},
        {"the cipher path missing", "[storage.credentials.backend.encrypted_file]\nkey_params_path = \"k\"\n",
         "missing field `cipher_path`", "storage.credentials.backend", 1, 1, 44},
        {"a path given an integer", "[storage.credentials.backend.encrypted_file]\ncipher_path = 5\nkey_params_path = \"k\"\n",
         "invalid type: integer `5`, expected path string", "storage.credentials.backend.cipher_path", 2, 15, 1},
        {"the paths positional of one", "[storage.credentials]\nbackend = { encrypted_file = [\"c\"] }\n",
         "invalid length 1, expected struct variant CredentialsBackend::EncryptedFile with 2 elements",
         "storage.credentials.backend", 2, 30, 5},
        {"the paths given a string", "[storage.credentials]\nbackend = { encrypted_file = \"c\" }\n",
         "invalid type: string \"c\", expected struct variant CredentialsBackend::EncryptedFile",
         "storage.credentials.backend", 2, 30, 3},
        {"a service name given an integer", "[storage.credentials]\nservice_name = 5\n",
         "invalid type: integer `5`, expected a string", "storage.credentials.service_name", 2, 16, 1},
        // [memory]
        {"of two bad memory values the first in byte order", "[memory]\nenabled = \"true\"\ndecay_interval_secs = -1\n",
         "invalid value: integer `-1`, expected u64", "memory.decay_interval_secs", 3, 23, 2},
        {"a throttle given a string", "[memory]\ndream_cycle_throttle_secs = \"1\"\n",
         "invalid type: string \"1\", expected u64", "memory.dream_cycle_throttle_secs", 2, 29, 3},
        {"memory given a boolean", "memory = true\n", "invalid type: boolean `true`, expected struct MemoryConfig",
         "memory", 1, 10, 4},
        {"embedder given a string", "[memory]\nembedder = \"hashed\"\n",
         "invalid type: string \"hashed\", expected struct EmbedderConfig", "memory.embedder", 2, 12, 8},
        {"an embedder backend without its underscore, before a bad model",
         "[memory.embedder]\nmodel = 1\nbackend = \"openai\"\n",
         "unknown variant `openai`, expected one of `hashed`, `open_ai`, `voyage`, `local_bge`",
         "memory.embedder.backend", 3, 11, 8},
        {"an embedder backend table holding a string", "[memory.embedder]\nbackend = { hashed = \"x\" }\n",
         "expected table, found string", "memory.embedder.backend", 2, 22, 3},
        // [browser]
        {"a download directory given an integer", "[browser]\ndownload_dir = 5\n",
         "invalid type: integer `5`, expected a string", "browser.download_dir", 2, 16, 1},
        {"browser given a string", "browser = \"x\"\n", "invalid type: string \"x\", expected struct BrowserConfig",
         "browser", 1, 11, 3},
        {"an empty provider name", "[browser.stealth]\npreferred_provider = \"\"\n",
         "unknown variant ``, expected one of `auto`, `camoufox`, `chromium`, `browserbase`",
         "browser.stealth.preferred_provider", 2, 22, 2},
        {"origins holding a number", "[browser.policy]\nallowed_origins = [\"a\", 1]\n",
         "invalid type: integer `1`, expected a string", "browser.policy.allowed_origins", 2, 25, 1},
        {"a policy given a string", "[browser]\npolicy = \"allow\"\n",
         "invalid type: string \"allow\", expected struct BrowserPolicyConfig", "browser.policy", 2, 10, 7},
        // [providers] and [profiles]
        {"prompt caching given an integer", "[providers.x]\nprompt_caching = 1\n",
         "invalid type: integer `1`, expected a boolean", "providers.x.prompt_caching", 2, 18, 1},
        {"compat given a boolean", "[providers.x]\ncompat = true\n",
         "invalid type: boolean `true`, expected struct ProviderCompat", "providers.x.compat", 2, 10, 4},
        {"a compat switch given an integer", "[providers.openai.compat]\nmerge_same_role = 1\n",
         "invalid type: integer `1`, expected a boolean", "providers.openai.compat.merge_same_role", 2, 19, 1},
        {"strip patterns holding a number", "[providers.x.compat]\nstrip_patterns = [\"a\", 1]\n",
         "invalid type: integer `1`, expected a string", "providers.x.compat.strip_patterns", 2, 24, 1},
        {"a cost given a boolean", "[providers.x.compat]\ncost_per_input_token = false\n",
         "invalid type: boolean `false`, expected f64", "providers.x.compat.cost_per_input_token", 2, 24, 5},
        {"compat positional of eighteen", "[providers.x]\ncompat = [\"m\",true,true,true,true,true,true,[],true,\"a\",true,true,[],true,\"p\",1,1,1]\n",
         "invalid length 18, expected struct ProviderCompat with 19 elements", "providers.x.compat", 2, 10, 75},
        {"a provider entry positional of five", "[providers]\nx = [\"p\", \"m\", \"k\", \"u\", true]\n",
         "invalid length 5, expected struct ProviderConfig with 6 elements", "providers.x", 2, 5, 26},
        {"a provider entry given a string", "[providers]\nx = \"openai\"\n",
         "invalid type: string \"openai\", expected struct ProviderConfig", "providers.x", 2, 5, 8},
        {"a provider map given a date-time",
         "providers = 1979-05-27\n",
         "invalid type: string \"1979-05-27\", expected struct ProviderConfig",
         "providers.$__toml_private_datetime", 1, 13, 10},
        {"profiles given a string", "profiles = \"x\"\n", "invalid type: string \"x\", expected a map", "profiles", 1, 12, 3},
        {"a profile given a string", "[profiles]\nwork = \"x\"\n", "invalid type: string \"x\", expected struct ProfileConfig",
         "profiles.work", 2, 8, 3},
        {"a profile's max tokens negative", "[profiles.work]\nmax_tokens = -1\n",
         "invalid value: integer `-1`, expected u32", "profiles.work.max_tokens", 2, 14, 2},
        {"a profile's max tokens too large", "[profiles.work]\nmax_tokens = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32", "profiles.work.max_tokens", 2, 14, 10},
        {"a profile's max turns negative", "[profiles.work]\nmax_turns = -5\n",
         "invalid value: integer `-5`, expected usize", "profiles.work.max_turns", 2, 13, 2},
        {"a profile's server list given a string", "[profiles.work]\nmcp_servers = \"fs\"\n",
         "invalid type: string \"fs\", expected a sequence", "profiles.work.mcp_servers", 2, 15, 4},
        {"a profile positional of three", "[profiles]\nwork = [\"p\", \"m\", \"k\"]\n",
         "invalid length 3, expected struct ProfileConfig with 9 elements", "profiles.work", 2, 8, 15},
        {"a profile's compat switch", "[profiles.work.compat]\nsupports_effort = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean", "profiles.work.compat.supports_effort", 2, 19, 5},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = parse_config_text(c.toml);
        // Stops the test when a document parses after all, since asking for the error would then
        // have no object to return.
        ASSERT_FALSE(config.has_value());
        // The message is checked by itself first, so a failure shows whether the wording or only
        // the position is off.
        EXPECT_EQ(config.error().message(), c.message);
        EXPECT_EQ(config.error().key_path(), c.key_path);
        // The expected text is built from the row's own document, which ties line, column and
        // carets to the real characters instead of to a second copy of the excerpt.
        EXPECT_EQ(config.error().display(), rendered(c.toml, c.line, c.column, c.carets, c.message));
    }
}

// Complements the rule that errors follow byte order: for valid documents the position of a
// section must not influence the record at all.
TEST_F(ConfigRead, TopLevelOrderDoesNotMatter) {
    const char* forward = "[default]\nmodel = \"m\"\n[tools]\nauto_approve = true\n[session_cap]\nmax_processes = 2\n";
    // The same three sections with the same keys, in reverse. A section that reset another one
    // while being read would make the two records differ.
    const char* backward = "[session_cap]\nmax_processes = 2\n[tools]\nauto_approve = true\n[default]\nmodel = \"m\"\n";
    auto a = parse_config_text(forward);
    auto b = parse_config_text(backward);
    // Both results are dereferenced in the comparison, so both must hold a value.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// Checks that the default is worked out again at each parse and isn't remembered from an earlier
// one: the variable changes twice within the same process, and the result has to follow.
TEST_F(ConfigRead, SessionDirectoryDefaultFollowsTheDataHome) {
    // Replaces the value set by the fixture. With an empty home the default is the bare
    // "sessions", without a leading slash, so it is a relative path and not a directory under the
    // root.
    qorva_testkit::EnvScope env{{"QUORVEL_HOME", std::string("")}};
    EXPECT_EQ(parse_config_text("").value().session.directory, "sessions");
    env.set("QUORVEL_HOME", "/srv/q");
    // The section is present but doesn't name a directory, so the default still applies to that
    // one key: "/srv/q" becomes "/srv/q/sessions".
    EXPECT_EQ(parse_config_text("[session]\nenabled = false\n").value().session.directory, "/srv/q/sessions");
}

// Reads one large document from disk and compares it with a record written out by hand. The
// fixture and the expected values have to be changed together; where neighbouring members could be
// confused, different values help to reveal it.
TEST_F(ConfigRead, KitchenSinkSetsEveryKey) {
    // The macro must be defined as a string literal, because it is joined with the file name by
    // literal concatenation. Binary mode hands the bytes to the parser unchanged, without
    // translating line ends.
    std::ifstream file(QORVA_FIXTURES_DIR "/kitchen_sink.toml", std::ios::binary);
    // Without this check a missing file would look like an empty document, which parses without an
    // error and would then fail in the large comparison with a misleading difference.
    ASSERT_TRUE(file) << "kitchen_sink.toml missing";
    std::stringstream text;
    text << file.rdbuf();
    auto config = parse_config_text(text.str());
    ASSERT_TRUE(config.has_value()) << config.error().display();

    // Starts from a plain Config and not from default_config(), so the values come from the
    // assignments below. A field added to the fixture needs its assignment here as well.
    Config expected;
    expected.default_section = DefaultConfig{"openai", "gpt-4.1", 4096, 40, ApprovalMode::AutoEdit, "Be brief.",
                                             "tester", true};
    // The repeated host and the empty entry are expected back in the same order: the list is
    // neither sorted, nor freed of duplicates, nor filtered.
    expected.security = SecurityConfig{false, {"api.example.com", "api.example.com", ""}};

    ProviderCompat compat;
    compat.max_tokens_field = "max_completion_tokens";
    // The switches from here to sanitize_schema alternate between true and false, so reading a key
    // into the neighbouring member would show.
    compat.merge_assistant_messages = true;
    compat.clean_orphan_tool_calls = false;
    compat.dedup_tool_results = true;
    compat.ensure_alternation = false;
    compat.merge_same_role = true;
    compat.sanitize_schema = false;
    compat.strip_patterns = std::vector<std::string>{"<think>", "</think>"};
    compat.auto_tool_id = true;
    compat.api_path = "/v2/chat/completions";
    compat.supports_thinking = false;
    compat.supports_effort = true;
    compat.effort_levels = std::vector<std::string>{"low", "high"};
    compat.cache_message_breakpoints = true;
    compat.provider_type = "openai";
    // Exact comparison of floats works here because the decimal text in the document and the
    // literal must both round to the nearest double. It would not hold for values that were
    // computed.
    compat.cost_per_input_token = 0.000003;
    compat.cost_per_output_token = 15.0;
    compat.cost_per_cache_read_token = 3e-7;
    // An infinite cost is accepted and stored as infinity; the reader sets no upper limit on
    // costs.
    compat.cost_per_cache_write_token = std::numeric_limits<double>::infinity();
    expected.providers["openai"] =
        ProviderConfig{"openai", "gpt-4.1-mini", "sk-literal", "https://api.example.com/v1", false, compat};
    // A name with a space can only be a quoted key in TOML, and the quotes don't become part of
    // the map key. The other members stay at their defaults.
    expected.providers["my service"].provider = "groq";

    ProviderCompat thinking;
    thinking.supports_thinking = true;
    // Combines the largest u32 with a present zero for the turns. The server name "fs" appears
    // twice and stays twice, so the list isn't treated as a set.
    expected.profiles["work"] = ProfileConfig{"anthropic", "claude-x", "sk-work", "https://work.example.com",
                                              4294967295u, 0, "base", std::vector<std::string>{"fs", "fs"}, thinking};
    // Differs from the entry above only in the case of its first letter and must not overwrite it.
    expected.profiles["Work"].model = "other";

    expected.tools = ToolsConfig{true, {"Read"}, {{"danger"}, {"safe", "also-safe"}}, false};
    // One is the smallest number of sessions the reader accepts; a 0 in this place is an error in
    // the table above.
    expected.session = SessionConfig{false, "/var/lib/sessions", 1};
    // The fifth member holds the largest u32 and the seventh the largest signed 64-bit integer.
    // The empty list takes the place of the six default tool names.
    expected.compact = CompactConfig{1000000, 1, 2, 3, 4294967295u, 0, 9223372036854775807u, {}, false, true,
                                     CompactionMode::Full, true};
    expected.plan = PlanConfig{false, "", true};
    expected.file_cache = FileCacheConfig{7, 16, false};
    // Both hooks are called "lint" and must stay separate, in document order. The text
    // "${TOOL_INPUT_FILE_PATH}" is expected back literally, so reading the configuration doesn't
    // expand variables. The 0 and the 30000 show a written timeout beside the default one.
    expected.hooks.pre_tool_use = {
        HookDef{"lint", {"Edit", "Write"}, {"*.rs"}, "cargo clippy ${TOOL_INPUT_FILE_PATH}", 0},
        HookDef{"lint", {}, {}, "echo again", 30000},
    };
    expected.hooks.post_tool_use = {HookDef{"log", {}, {}, "logger done", 1000}};
    expected.hooks.stop = {HookDef{"bye", {}, {}, "echo bye", 5}};
    // The fourth member is an empty text and is kept as such, between members that have content.
    expected.bedrock = BedrockConfig{"eu-west-1", "AKIA", "secret", "", "dev"};
    // The last member is JSON held as one text. The raw literal keeps its quotes without escapes,
    // and the reader is expected to pass it on without parsing it.
    expected.vertex = VertexConfig{"proj", "europe-west4", "/keys/sa.json", R"({"type": "service_account"})"};

    McpServerConfig fs;
    fs.transport = McpTransportKind::Stdio;
    fs.command = "npx";
    fs.args = std::vector<std::string>{"-y", "server-fs", "/tmp"};
    fs.env = std::map<std::string, std::string>{{"EMPTY", ""}, {"GITHUB_TOKEN", "ghp"}};
    // This server has a command as well as a url and headers although its transport is stdio. The
    // reader doesn't check which keys suit which transport, so the combination must load
    // unchanged.
    fs.url = "http://127.0.0.1:9";
    fs.headers = std::map<std::string, std::string>{{"Authorization", "Bearer x"}};
    fs.deferred = true;
    McpServerConfig remote;
    remote.transport = McpTransportKind::StreamableHttp;
    remote.url = "http://127.0.0.1:8080/mcp";
    // The empty map is assigned on purpose: the headers are present without entries, which differs
    // from leaving them absent, as for the other optional members of this server.
    remote.headers = std::map<std::string, std::string>{};
    // Assigns the complete map, so a further server in the result would also break the comparison.
    expected.mcp.servers = {{"fs", fs}, {"remote", remote}};
    expected.mcp.curation = McpCurationTopK{3};
    // Tells a policy written in the document from the built-in one. The rows of the value table
    // that contain a curation key expect it to be true, even for "off", whereas the server rows
    // leave it untouched.
    expected.mcp.curation_configured = true;

    expected.debug = DebugConfig{"/tmp/req.json", ""};
    // Each switch is the opposite of its default, which is false, true, false, false, false. A key
    // that was ignored would therefore be noticed.
    expected.observability = ObservabilityConfig{true, false, true, true, true};
    expected.provider_chain = ProviderChainConfig{true, 0, 86400};
    // The last member is a float, and the first is a present limit of zero, not an unlimited one.
    // The fifth holds the largest signed 64-bit integer.
    expected.budget = BudgetConfig{0, 60, 4, 2, 9223372036854775807u, 500, 5.0};
    // One path is relative and one absolute, and both are expected as written; reading doesn't
    // join them with a directory.
    expected.storage.credentials =
        CredentialsStorageConfig{EncryptedFileBackend{"secrets/cipher.bin", "/etc/q/kdf.json"}, "quorvel-test"};
    expected.memory = MemoryConfig{false, 0, 60, EmbedderConfig{EmbedderBackend::LocalBge, "EMBED_KEY", "bge-small"}};
    expected.browser = BrowserConfig{StealthConfig{BrowserProvider::Browserbase, true},
                                     BrowserPolicyConfig{"ask", {"*.example.com"}, {"evil.example.com", "*.evil"}},
                                     "/tmp/downloads", true};
    // Has the same type as the budget but its own values, so a reader that filled one section from
    // the other would fail.
    expected.session_cap = BudgetConfig{3600, 600, 0, 1, 1000, 500, 0.25};

    // Compares the whole record at once; on a mismatch PrintTo shows both sides as JSON, which is
    // the easiest way to find the member that differs.
    EXPECT_EQ(*config, expected);
    // Nothing in the file was left at its default.
    const Config defaults = default_config();
    // A difference between two sections only proves that at least one member changed, so these two
    // checks are samples and don't replace the full comparison above.
    EXPECT_NE(config->default_section, defaults.default_section);
    EXPECT_NE(config->browser.policy, defaults.browser.policy);
}

TEST_F(ConfigRead, ParseFailedNamesTheFile) {
    auto config = parse_config_text("[default]\nmax_tokens = -1\n");
    ASSERT_FALSE(config.has_value());
    // The reader works on text and doesn't know a file name. The caller adds it here, in front of
    // the complete rendering, so the excerpt and its carets survive in the final message.
    const ConfigError error = ConfigError::parse_failed(".quorvel-core.toml", config.error());
    EXPECT_EQ(error.kind(), ConfigError::Kind::ParseFailed);
    // The layout is written out literally and doesn't come from rendered(), so a mistake shared by
    // that helper and the table would be seen here. The value "-1" starts in column 14, hence 14
    // spaces between the bar and the first caret.
    EXPECT_EQ(error.display(), "failed to parse .quorvel-core.toml: TOML parse error at line 2, column 14\n"
                               "  |\n"
                               "2 | max_tokens = -1\n"
                               "  |              ^^\n"
                               "invalid value: integer `-1`, expected u32\n");
    // Two variable names are joined by "or" alone. The names appear in the order given, so the
    // caller decides which one is suggested first.
    EXPECT_EQ(ConfigError::missing_api_key("anthropic", {"API_KEY", "ANTHROPIC_API_KEY"}).display(),
              "No API key found for provider 'anthropic'. Set API_KEY or ANTHROPIC_API_KEY, or provide one via "
              "--api-key or the config file.");
    // With three names the first two are separated by a comma and the last one follows "or". The
    // optional third argument adds the closing sentences: a key for another provider is set, and
    // the user is told how to select that provider.
    EXPECT_EQ(ConfigError::missing_api_key("gemini", {"API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"},
                                           ConfigError::OtherKey{"OPENAI_API_KEY", "openai"})
                  .display(),
              "No API key found for provider 'gemini'. Set API_KEY, GEMINI_API_KEY or GOOGLE_API_KEY, or provide "
              "one via --api-key or the config file. OPENAI_API_KEY is set: it is the key of provider 'openai', "
              "selected with --provider openai or PROVIDER=openai.");
}

// Calls the name functions directly, without a document, so their errors have no position and only
// the message is compared.
TEST_F(ConfigRead, EnumerationNamesParseExactly) {
    EXPECT_EQ(parse_embedder_backend("local_bge").value(), EmbedderBackend::LocalBge);
    // Matching is case-sensitive, and the message repeats the input as it was given. The list of
    // accepted names is the same text that the document errors for the embedder backend expect.
    EXPECT_EQ(parse_embedder_backend("Hashed").error().message(),
              "unknown variant `Hashed`, expected one of `hashed`, `open_ai`, `voyage`, `local_bge`");
    EXPECT_EQ(parse_browser_provider("browserbase").value(), BrowserProvider::Browserbase);
    EXPECT_EQ(parse_browser_provider("Chromium").error().message(),
              "unknown variant `Chromium`, expected one of `auto`, `camoufox`, `chromium`, `browserbase`");
    // Reading accepts both "auto-edit" and "auto_edit", but writing has one form, the one with the
    // hyphen. A value read from the underscore form is thus spelled differently when written.
    EXPECT_EQ(spelling(ApprovalMode::AutoEdit), "auto-edit");
    EXPECT_EQ(spelling(CompactionMode::Off), "off");
    EXPECT_EQ(spelling(McpTransportKind::StreamableHttp), "streamable-http");
}

} // namespace
} // namespace qorva_config
