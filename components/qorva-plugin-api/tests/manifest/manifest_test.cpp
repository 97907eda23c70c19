// Reading plugin.toml into a PluginSpec and the permission checks, with their exact texts.
#include <qorva_plugin_api/manifest/manifest.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_plugin_api {
namespace {

using Kind = PluginApiError::Kind;

// The text ends inside the [plugin] table with a line break. Keys appended directly to it
// therefore still belong to [plugin], while top-level keys have to be placed in front of it, as
// TOML gives every key after a header to that table.
const std::string plugin_table =
    "[plugin]\nname = \"p\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n";

/// The reader's message, the last line of the ManifestParse text.
std::string parse_message(const PluginApiError& error) {
    // One trailing line break is dropped first, or the search would find it and return an empty
    // last line. "a\nb\n" gives "b", and a text without breaks is returned whole.
    std::string text = error.display();
    if (text.ends_with('\n')) text.pop_back();
    const auto line = text.rfind('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
}

// The smallest manifest that reads: the five required keys and no other table. Comparing with a
// default-built PluginSpec shows that absent tables leave the same state as default construction.
TEST(PluginManifest, OnlyThePluginTableTakesEveryDefault) {
    auto spec = validate_plugin_manifest(plugin_table);
    ASSERT_TRUE(spec.has_value()) << spec.error().display();
    PluginSpec expected;
    // The values are positional: name, version, description, entry, authors, license, deferred.
    // Only the empty authors list and the false deferred flag come from defaults here.
    expected.plugin = {"p", "0.1.0", "d", "e", {}, "MIT", false};
    EXPECT_EQ(*spec, expected);
    EXPECT_FALSE(spec->permissions.register_tools);
    // An absent namespace and an absent version stay unset instead of turning into empty strings.
    // The namespace rule depends on that difference.
    EXPECT_FALSE(spec->permissions.tool_namespace.has_value());
    EXPECT_FALSE(spec->plugin_api_version.has_value());
    EXPECT_FALSE(spec->runtime.has_value());
}

TEST(PluginManifest, ReadsEveryTable) {
    // The order of the pieces matters: the version key goes before the [plugin] header to stay
    // top-level, and authors and deferred follow directly after plugin_table, before
    // [capabilities] closes that table.
    const std::string text = "plugin_api_version = \"1\"\n" + plugin_table +
                             "authors = [\"b\", \"a\"]\ndeferred = true\n"
                             "[capabilities]\nrequired = [\"a\", \"a\"]\noptional = [\"net\"]\n"
                             "[runtime]\nkind = \"wasm\"\n"
                             "[runtime.wasm]\ncomponent_path = \"\"\nfuel_per_call = 18446744073709551615\n"
                             "[runtime.subprocess]\nbinary_path = \"bin/p\"\nargs = [\"-v\", \"-v\"]\n"
                             "[runtime.mcp_bridge]\nserver_url = \"http://127.0.0.1:1\"\n";
    // toml++ holds integers as signed 64-bit: the largest u64 does not parse, the largest i64 does.
    EXPECT_EQ(validate_plugin_manifest(text).error().kind(), Kind::ManifestParse);
    std::string fits = text;
    // 20 is the number of digits in the value being replaced, so the whole number is swapped and
    // the rest of the manifest stays the same.
    fits.replace(fits.find("18446744073709551615"), 20, "9223372036854775807");
    auto spec = validate_plugin_manifest(fits);
    ASSERT_TRUE(spec.has_value()) << spec.error().display();
    EXPECT_EQ(spec->plugin_api_version, "1");
    // Lists keep file order and are not sorted; "b" stays before "a". The capabilities check below
    // shows that repeated entries are kept as well.
    EXPECT_EQ(spec->plugin.authors, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(spec->plugin.deferred);
    EXPECT_EQ(spec->capabilities.required, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(spec->capabilities.optional, std::vector<std::string>{"net"});
    ASSERT_TRUE(spec->runtime.has_value());
    EXPECT_EQ(spec->runtime->kind, "wasm");
    // An empty component_path is accepted by reading and validation alike.
    EXPECT_EQ(spec->runtime->wasm, (PluginRuntimeWasm{"", 9223372036854775807u}));
    // The subprocess and mcp_bridge tables are kept although the kind is "wasm": the chosen kind
    // does not filter which runtime tables are read.
    EXPECT_EQ(spec->runtime->subprocess, (PluginRuntimeSubprocess{"bin/p", {"-v", "-v"}}));
    EXPECT_EQ(spec->runtime->mcp_bridge, (PluginRuntimeMcpBridge{"http://127.0.0.1:1"}));

    // An empty [runtime] table is not the same as none. It yields a runtime whose kind defaults to
    // "static", whereas a manifest without the table leaves runtime unset.
    auto bare = validate_plugin_manifest(plugin_table + "[runtime]\n");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->runtime, (PluginRuntime{"static", std::nullopt, std::nullopt, std::nullopt}));
}

// Problems of shape: missing, unknown or wrongly typed keys. They all come back as ManifestParse,
// in contrast to the rule violations in ValidationSteps, and each row compares the reader's last
// line exactly.
TEST(PluginManifest, ReadingFailures) {
    // The message lists the keys in this fixed order, so a permission that is added or moved
    // changes this expected text too.
    const std::string permissions_keys =
        "one of `register_tools`, `register_hooks`, `register_providers`, `register_agents`, `register_skills`, "
        "`register_rules`, `register_mcp_server`, `register_user_models`, `tool_namespace`, "
        "`memory_partitions_writable`, `memory_partitions_readable`, `mcp_servers_visible`, `allow_network`, "
        "`http_allowlist`, `allow_workspace_read`, `allow_workspace_write`, `allow_tool_invoke`, `permitted_secrets`";
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // Problems are reported in file order, and missing keys only after the keys present have been
    // looked at. In the `zeta` row, `version = 1` is wrong as well but comes later; an
    // alphabetical walk would have met it first. `Name` is likewise reported before the missing
    // `name`. The wording follows the number of allowed keys: one stands alone, two are joined by
    // "or", more are introduced by "one of". A fuel of -1 is an integer out of range, hence
    // "invalid value", while 1.5 and "100" are an "invalid type".
    const std::vector<Case> cases = {
        {"empty document", "", "missing field `plugin`"},
        {"no license", "[plugin]\nname = \"p\"\nversion = \"1\"\ndescription = \"d\"\nentry = \"e\"\n",
         "missing field `license`"},
        {"empty plugin table", "[plugin]\n", "missing field `name`"},
        {"Name for name, before any missing key", "[plugin]\nName = \"p\"\n",
         "unknown field `Name`, expected one of `name`, `version`, `description`, `entry`, `authors`, `license`, "
         "`deferred`"},
        {"top-level tools", "tools = []\n" + plugin_table,
         "unknown field `tools`, expected one of `plugin`, `permissions`, `capabilities`, `plugin_api_version`, "
         "`runtime`"},
        {"the first problem in file order", "[plugin]\nname = \"p\"\nzeta = 1\nversion = 1\n",
         "unknown field `zeta`, expected one of `name`, `version`, `description`, `entry`, `authors`, `license`, "
         "`deferred`"},
        {"capabilities needs", plugin_table + "[capabilities]\nneeds = []\n",
         "unknown field `needs`, expected `required` or `optional`"},
        {"mcp_bridge binary_path", plugin_table + "[runtime]\nkind = \"mcp-bridge\"\n[runtime.mcp_bridge]\nbinary_path = \"x\"\n",
         "unknown field `binary_path`, expected `server_url`"},
        {"runtime unknown key", plugin_table + "[runtime]\nkinds = \"wasm\"\n",
         "unknown field `kinds`, expected one of `kind`, `wasm`, `subprocess`, `mcp_bridge`"},
        {"unknown permission", plugin_table + "[permissions]\nregister_everything = true\n",
         "unknown field `register_everything`, expected " + permissions_keys},
        {"fuel -1", plugin_table + "[runtime.wasm]\nfuel_per_call = -1\n", "invalid value: integer `-1`, expected u64"},
        {"fuel 1.5", plugin_table + "[runtime.wasm]\nfuel_per_call = 1.5\n",
         "invalid type: floating point `1.5`, expected u64"},
        {"fuel \"100\"", plugin_table + "[runtime.wasm]\nfuel_per_call = \"100\"\n",
         "invalid type: string \"100\", expected u64"},
        {"authors a string", plugin_table + "authors = \"me\"\n", "invalid type: string \"me\", expected a sequence"},
        {"deferred \"yes\"", plugin_table + "deferred = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"a number among texts", plugin_table + "[permissions]\npermitted_secrets = [\"a\", 1]\n",
         "invalid type: integer `1`, expected a string"},
        {"plugin a string", "plugin = \"p\"\n", "invalid type: string \"p\", expected struct PluginInfo"},
        {"an unknown table", plugin_table + "[x]\n",
         "unknown field `x`, expected one of `plugin`, `permissions`, `capabilities`, `plugin_api_version`, "
         "`runtime`"},
        {"permissions not a table", "permissions = 1\n" + plugin_table,
         "invalid type: integer `1`, expected struct PluginPermissions"},
        {"capabilities a string", "capabilities = \"c\"\n" + plugin_table,
         "invalid type: string \"c\", expected struct PluginCapabilities"},
        {"runtime a string", "runtime = \"wasm\"\n" + plugin_table,
         "invalid type: string \"wasm\", expected struct PluginRuntime"},
        {"wasm a string", plugin_table + "[runtime]\nwasm = \"w\"\n",
         "invalid type: string \"w\", expected struct PluginRuntimeWasm"},
        {"subprocess a string", plugin_table + "[runtime]\nsubprocess = \"s\"\n",
         "invalid type: string \"s\", expected struct PluginRuntimeSubprocess"},
        {"mcp_bridge a string", plugin_table + "[runtime]\nmcp_bridge = \"m\"\n",
         "invalid type: string \"m\", expected struct PluginRuntimeMcpBridge"},
    };
    for (const auto& c : cases) {
        auto spec = validate_plugin_manifest(c.text);
        // ASSERT leaves the test here if the manifest was accepted, because the lines below read
        // an error that would not exist.
        ASSERT_FALSE(spec.has_value()) << c.name;
        EXPECT_EQ(spec.error().kind(), Kind::ManifestParse) << c.name;
        // The prefix needs its own check, since parse_message throws away everything before the
        // last line when the text has several.
        EXPECT_TRUE(spec.error().display().starts_with("plugin manifest parse error: ")) << c.name;
        EXPECT_EQ(parse_message(spec.error()), c.message) << c.name << "\n" << spec.error().display();
    }
}

TEST(PluginManifest, AKeyTwiceIsTheTomlReadersError) {
    auto spec = validate_plugin_manifest(plugin_table + "name = \"q\"\n");
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().kind(), Kind::ManifestParse);
    // Positioned at the second definition, line 7.
    EXPECT_TRUE(spec.error().display().starts_with("plugin manifest parse error: TOML parse error at line 7"))
        << spec.error().display();
}

// Manifests that read correctly and are then judged by the permission rules. Rows that break two
// rules fix which one is reported.
TEST(PluginManifest, ValidationSteps) {
    // `rest` comes last because it may open another table such as [runtime]; permission keys
    // placed after that header would belong to the wrong table.
    auto with = [](const std::string& permissions, const std::string& rest = "") {
        return plugin_table + "[permissions]\n" + permissions + rest;
    };
    // The plugin's name "p" is part of each rule's text, placed between the fixed prefix and the
    // reason.
    const std::string schema = "plugin manifest schema validation failed: p: ";
    // An asterisk, an empty host and a host of blanks all share this text, which does not quote
    // the offending entry.
    const std::string wildcard = schema +
                                 "http_allowlist may not contain a wildcard \"*\" (or empty) host when "
                                 "allow_network=true; list explicit hostnames/domains instead";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> display; // nothing: the manifest passes
        // Used only when a display text is given; rows that pass ignore it.
        Kind kind = Kind::ManifestSchema;
    };
    // The two-fault rows show that the namespace rule comes before the host rule, writable
    // partitions before readable ones, and visibility before the runtime kind. Hosts are compared
    // after trimming, wide Unicode blanks included, so " * " counts as a wildcard; "*.example.com"
    // passes because the asterisk is not the whole entry. Partition names are not trimmed: "P1 "
    // is refused. P5 may be read but not written. An empty namespace satisfies the namespace rule,
    // which only asks whether the key is present.
    const std::vector<Case> cases = {
        {"tools without namespace", with("register_tools = true\n"),
         schema + "register_tools=true requires tool_namespace"},
        {"empty namespace", with("register_tools = true\ntool_namespace = \"\"\n"), std::nullopt},
        {"namespace without tools", with("tool_namespace = \"web\"\n"), std::nullopt},
        {"namespace rule first", with("register_tools = true\nallow_network = true\nhttp_allowlist = [\"*\"]\n"),
         schema + "register_tools=true requires tool_namespace"},
        {"wildcard without network", with("http_allowlist = [\"*\"]\n"), std::nullopt},
        {"blanks only", with("allow_network = true\nhttp_allowlist = [\"a.com\", \"   \"]\n"), wildcard},
        {"empty host", with("allow_network = true\nhttp_allowlist = [\"\"]\n"), wildcard},
        {"asterisk between blanks", with("allow_network = true\nhttp_allowlist = [\" * \"]\n"), wildcard},
        {"asterisk between wide blanks", with("allow_network = true\nhttp_allowlist = [\"\u3000*\u2003\"]\n"),
         wildcard},
        {"asterisk inside a name", with("allow_network = true\nhttp_allowlist = [\"*.example.com\"]\n"), std::nullopt},
        {"writable p1", with("memory_partitions_writable = [\"p1\"]\n"),
         schema + "memory_partitions_writable contains invalid partition `p1` (valid: P1..=P5)"},
        {"writable P6", with("memory_partitions_writable = [\"P2\", \"P6\"]\n"),
         schema + "memory_partitions_writable contains invalid partition `P6` (valid: P1..=P5)"},
        {"writable P1 blank", with("memory_partitions_writable = [\"P1 \"]\n"),
         schema + "memory_partitions_writable contains invalid partition `P1 ` (valid: P1..=P5)"},
        {"writable P5", with("memory_partitions_writable = [\"P1\", \"P5\"]\n"),
         schema + "P5 (user model) is system-write-only; plugins cannot list it as writable"},
        {"invalid before P5", with("memory_partitions_writable = [\"X\", \"P5\"]\n"),
         schema + "memory_partitions_writable contains invalid partition `X` (valid: P1..=P5)"},
        {"writable before readable",
         with("memory_partitions_readable = [\"bad\"]\nmemory_partitions_writable = [\"P5\"]\n"),
         schema + "P5 (user model) is system-write-only; plugins cannot list it as writable"},
        {"readable P5", with("memory_partitions_readable = [\"P5\", \"P1\"]\n"), std::nullopt},
        {"readable p5", with("memory_partitions_readable = [\"p5\"]\n"),
         schema + "memory_partitions_readable contains invalid partition `p5` (valid: P1..=P5)"},
        {"visibility All", with("mcp_servers_visible = \"All\"\n"),
         schema + "mcp_servers_visible must be \"self_only\" or \"all\" (got \"All\")"},
        {"visibility quoted", with("mcp_servers_visible = \"a\\\"b\\n\"\n"),
         schema + "mcp_servers_visible must be \"self_only\" or \"all\" (got \"a\\\"b\\n\")"},
        {"visibility self_only", with("mcp_servers_visible = \"self_only\"\n"), std::nullopt},
        {"visibility all", with("mcp_servers_visible = \"all\"\n"), std::nullopt},
        {"visibility before kind", with("mcp_servers_visible = \"x\"\n", "[runtime]\nkind = \"WASM\"\n"),
         schema + "mcp_servers_visible must be \"self_only\" or \"all\" (got \"x\")"},
    };
    for (const auto& c : cases) {
        auto spec = validate_plugin_manifest(c.text);
        // Rows without a text must pass. The error streamed here is evaluated only if the check
        // fails, so it is not read from a successful result; `continue` then skips the error
        // checks.
        if (!c.display) {
            EXPECT_TRUE(spec.has_value()) << c.name << ": " << spec.error().display();
            continue;
        }
        ASSERT_FALSE(spec.has_value()) << c.name;
        EXPECT_EQ(spec.error().kind(), c.kind) << c.name;
        EXPECT_EQ(spec.error().display(), *c.display) << c.name;
    }
}

TEST(PluginManifest, RuntimeKinds) {
    // The complete set of accepted kinds, spelled exactly as the error text lists them.
    for (const std::string kind : {"static", "wasm", "subprocess", "mcp-bridge"}) {
        EXPECT_TRUE(validate_plugin_manifest(plugin_table + "[runtime]\nkind = \"" + kind + "\"\n").has_value()) << kind;
    }
    // Matching is exact in case and punctuation. The value is "mcp-bridge" with a hyphen even
    // though its table is [runtime.mcp_bridge]. A kind written as "" is refused, unlike a missing
    // one, which becomes "static".
    for (const std::string kind : {"MCP-Bridge", "mcp_bridge", "WASM", "Static", ""}) {
        auto spec = validate_plugin_manifest(plugin_table + "[runtime]\nkind = \"" + kind + "\"\n");
        ASSERT_FALSE(spec.has_value()) << kind;
        // A wrong kind has an error kind of its own and is not reported as ManifestSchema.
        EXPECT_EQ(spec.error().kind(), Kind::UnknownRuntimeKind);
        EXPECT_EQ(spec.error().display(),
                  "plugin p: unknown runtime kind `" + kind + "` (valid: static, wasm, subprocess, mcp-bridge)");
    }
}

TEST(PluginManifest, CheckPartitionName) {
    // The second argument completes the key in the message, "readable" giving
    // memory_partitions_readable, and the third is the plugin's name.
    EXPECT_TRUE(check_partition_name("P3", "readable", "p").has_value());
    // P0 lies just below the valid range P1 to P5.
    EXPECT_EQ(check_partition_name("P0", "readable", "q").error().display(),
              "plugin manifest schema validation failed: q: memory_partitions_readable contains invalid partition "
              "`P0` (valid: P1..=P5)");
}

} // namespace
} // namespace qorva_plugin_api
