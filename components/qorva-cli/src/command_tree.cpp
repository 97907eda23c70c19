/*
 * Describes the program's whole command line as a tree of CommandSpec values and turns that tree
 * into usage lines, help pages and error text. build_command_spec assembles the tree: small
 * functions build one subcommand each, using the Arg builder for options and positionals. The
 * find_ methods look names up in one node of the tree, so nested commands are resolved word by
 * word. The render functions read the same nodes, so help follows the declarations; they take the
 * command words typed so far as a path, and render_help also takes an environment to show current
 * variable values. No state is shared: a build returns a fresh tree by value, and the find_
 * methods hand out pointers into it.
 */
#include "command_tree.hpp"

#include <qorva_cli/cli.hpp>

#include <qorva_config/provider_type.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qorva_cli::detail {

// Searches by id, the underscore form such as "max_turns", which the conflicts and requires_ids
// lists also use. The result points into this spec's own args vector, so it stays valid only while
// that vector is neither changed nor destroyed. A null result means this command has no such
// argument; parents and subcommands are not consulted.
const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
    for (const auto& arg : args)
        if (arg.id == id) return &arg;
    return nullptr;
}

// Expects the name without its leading dashes, as it is stored: "yolo" finds the row whose id is
// "force", and "continue" finds "continue_latest". Hidden aliases are compared after the real name
// of the same row, and the first matching row in declaration order wins.
const ArgSpec* CommandSpec::find_long(std::string_view long_name) const {
    for (const auto& arg : args) {
        // Positionals have an empty long_name, so without this skip an empty search name would
        // match the first of them.
        if (arg.positional()) continue;
        if (arg.long_name == long_name) return &arg;
        for (const auto& alias : arg.hidden_aliases)
            if (alias == long_name) return &arg;
    }
    return nullptr;
}

// A short_name of 0 means the option has no short form. The test for 0 keeps a search for the null
// character from matching the first row without a letter. Case counts, so 'p' and 'P' are
// different options.
const ArgSpec* CommandSpec::find_short(char short_name) const {
    for (const auto& arg : args)
        if (short_name != 0 && arg.short_name == short_name) return &arg;
    return nullptr;
}

// Looks at direct children only, so `acp request send` takes three calls, each on the spec the
// previous one returned. Visible aliases resolve to the same spec as the real name, which means
// the returned name may differ from the wanted one. The `help` row printed by render_help is no
// entry of this list, so searching the built tree for "help" gives null.
const CommandSpec* CommandSpec::find_subcommand(std::string_view wanted) const {
    for (const auto& sub : subcommands) {
        if (sub.name == wanted) return &sub;
        for (const auto& alias : sub.visible_aliases)
            if (alias == wanted) return &sub;
    }
    return nullptr;
}

namespace {

/// Builds one ArgSpec fluently: option("model").shorthand('m').value("MODEL").help("...").
class Arg {
public:
    // Derives three names from one id: "max_tokens" gives the long name "max-tokens" and the value
    // name "MAX_TOKENS". A flag gets no value name because it takes no value. The setters below
    // can replace the long name and value name afterwards, while the id stays fixed.
    explicit Arg(std::string id, ValueKind kind) {
        // The id is copied here, not moved, because it is moved into the long name two lines down
        // and the value name is then built from m_arg.id.
        m_arg.id = id;
        m_arg.kind = kind;
        std::string long_name = std::move(id);
        std::replace(long_name.begin(), long_name.end(), '_', '-');
        m_arg.long_name = std::move(long_name);
        if (kind != ValueKind::Flag) {
            std::string value_name = m_arg.id;
            // The lambda takes unsigned char because std::toupper is undefined for negative values
            // other than EOF, which a plain char can hold.
            std::transform(value_name.begin(), value_name.end(), value_name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            m_arg.value_name = std::move(value_name);
        }
    }
    // Replaces the name typed after "--" and leaves the id alone. Lists such as conflicts and
    // requires_ids must go on using the id, not this name.
    Arg& long_name(std::string name) {
        m_arg.long_name = std::move(name);
        return *this;
    }
    Arg& shorthand(char c) {
        m_arg.short_name = c;
        return *this;
    }
    Arg& value(std::string name) {
        m_arg.value_name = std::move(name);
        return *this;
    }
    // With show_value false, arg_help prints just the variable's name. Use that for secrets, since
    // the current value would otherwise appear in the help output.
    Arg& env(std::string name, bool show_value = true) {
        m_arg.env = std::move(name);
        m_arg.show_env_value = show_value;
        return *this;
    }
    Arg& defaults(std::string value) {
        m_arg.default_value = std::move(value);
        return *this;
    }
    Arg& required() {
        m_arg.required = true;
        return *this;
    }
    // Rendering takes no notice of this mark, so the help text has to tell the user that the
    // option may be repeated.
    Arg& multiple() {
        m_arg.multiple = true;
        return *this;
    }
    // Hidden means that find_long accepts the name but no help page lists it. Each call adds one
    // more alias.
    Arg& alias(std::string name) {
        m_arg.hidden_aliases.push_back(std::move(name));
        return *this;
    }
    // Sets the whole list, so a second call would discard the first, unlike requires_arg below,
    // which appends. The entries are ids without dashes, as in "session_id".
    Arg& conflicts(std::vector<std::string> ids) {
        m_arg.conflicts = std::move(ids);
        return *this;
    }
    Arg& requires_arg(std::string id) {
        m_arg.requires_ids.push_back(std::move(id));
        return *this;
    }
    // arg_help lists these values in the given order, as in "[possible values: stdio, sse]".
    Arg& choices(std::vector<std::string> values) {
        m_arg.choices = std::move(values);
        return *this;
    }
    Arg& help(std::string text) {
        m_arg.help = std::move(text);
        return *this;
    }
    Arg& long_help(std::string text) {
        m_arg.long_help = std::move(text);
        return *this;
    }
    /// A positional argument: no long name, displayed by its value name.
    Arg& positional() {
        // The value name made by the constructor survives and is what arg_display prints. A later
        // call to long_name would undo this, so the two do not combine.
        m_arg.long_name.clear();
        return *this;
    }
    // Marks the argument that takes the remaining words, which implies more than one value, so
    // multiple is set along with it. arg_display shows such an argument as "[PROMPT]...".
    Arg& swallow() {
        m_arg.swallow = true;
        m_arg.multiple = true;
        return *this;
    }
    // Copies the spec out, which is what makes chains on a temporary work: the setters return a
    // reference to a builder that dies at the end of the full expression, and the conversion
    // happens before that. Holding on to the reference itself would leave it dangling.
    operator ArgSpec() const { return m_arg; } // NOLINT: builder conversion

private:
    ArgSpec m_arg;
};

Arg flag(std::string id) { return Arg(std::move(id), ValueKind::Flag); }
Arg text(std::string id) { return Arg(std::move(id), ValueKind::Text); }
Arg path(std::string id) { return Arg(std::move(id), ValueKind::Path); }
// Makes the argument required as well as positional. An optional one has to be built another way:
// `trust` calls the member function positional() on a path row, and the top-level prompt clears
// required afterwards.
Arg positional(std::string id, ValueKind kind = ValueKind::Text) {
    Arg a(std::move(id), kind);
    a.positional().required();
    return a;
}

// Fills a node and derives needs_subcommand from its children: a command that has any cannot stand
// alone, so its usage ends in "<COMMAND>". Children added to the result later would not update
// that mark; they should be passed in here.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {},
                    std::vector<CommandSpec> subcommands = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    c.subcommands = std::move(subcommands);
    c.needs_subcommand = !c.subcommands.empty();
    return c;
}

/// What `acp serve --help` says about the server's own key, beyond the options.
std::string serve_long_about() {
    // This text takes the place of the short about in the long help instead of following it, so
    // its first line repeats the about given in acp_command; edit both together. The service and
    // account names also occur twice, once in the prose and once in the lookup command. Lines are
    // printed as written, without wrapping.
    return "Bind the HTTP/SSE transport to a TCP port and serve sessions\n"
           "\n"
           "The server's own API key (not the provider key that --api-key overrides): on its first run "
           "the server makes a 64-character hexadecimal key from two random UUIDs, prints it once on "
           "standard error and stores it in the system keychain through the Secret Service (service "
           "`quorvel-core.acp`, account `acp-server-key`). Later runs read it from there and print "
           "nothing about it. Every route except /openapi.json and /doc needs it in the `X-API-Key` "
           "header (or as `Authorization: ApiKey <key>`).\n"
           "\n"
           "Read it back with:\n"
           "  secret-tool lookup service quorvel-core.acp username acp-server-key\n"
           "\n"
           "On a host without a desktop session, run the server inside a D-Bus session with an "
           "unlocked keyring, for example:\n"
           "  dbus-run-session -- sh -c 'printf %s \"$KEYRING_PASSWORD\" | gnome-keyring-daemon "
           "--unlock --components=secrets >/dev/null; quorvel-core acp serve'\n"
           "Without a keychain that can store the key the server does not start.\n"
           "\n"
           "SIGINT or SIGTERM stops the server cleanly: open turns end and the run exits as a normal "
           "exit does";
}

// Takes and returns the spec by value so that it can wrap a command() call inside a braced list of
// subcommands, where no separate statement could set the field.
CommandSpec with_long_about(CommandSpec c, std::string long_about) {
    c.long_about = std::move(long_about);
    return c;
}

// --- top-level rows --------------------------------------------------------------------------

std::vector<ArgSpec> top_level_args() {
    // The order of the rows here is the order in which `--help` prints them. Positionals are
    // printed in a section of their own, so the place of the prompt among the options makes no
    // difference there.
    std::vector<ArgSpec> a;
    a.push_back(text("provider")
                    .shorthand('p')
                    .env("PROVIDER")
                    .help(fmt::format(
                        "Provider: a built-in one ({}) or an alias defined in [providers.NAME]",
                        qorva_config::provider_list_text())));
    // The false passed to env keeps the key itself out of the help page: it shows "[env:
    // API_KEY]", where the provider row shows "[env: PROVIDER=...]" with the current content.
    a.push_back(text("api_key")
                    .shorthand('k')
                    .env("API_KEY", false)
                    .help("API key. Other users of the machine can read a command line: the "
                          "program blanks the key in its own as soon as it starts, and API_KEY, the "
                          "provider's variable or the credentials file keep it out of their sight"));
    a.push_back(text("base_url").shorthand('b').env("BASE_URL").help("Base URL for the API"));
    a.push_back(text("model").shorthand('m').env("MODEL").help("Model name"));
    a.push_back(text("agent").value("NAME").help(
        "Built-in agent persona to inherit (e.g. `architect`, `debugger`). Loads system_prompt "
        "+ max_turns from the bundled agent pack unless an explicit `--system-prompt` / "
        "`--max-turns` is also set. Run `quorvel-core --list-agents` to see all built-ins"));
    a.push_back(flag("list_agents").help("List built-in agent personas and exit"));
    a.push_back(Arg("max_tokens", ValueKind::U32).help("Max output tokens per response"));
    // This row is U64, while the option with the same id under `agent create` is U32. Ids are
    // local to one command, so the kind must be taken from the spec in hand.
    a.push_back(Arg("max_turns", ValueKind::U64).help("Max agent loop turns"));
    a.push_back(text("system_prompt").help("Custom system prompt"));
    a.push_back(text("profile").help("Named profile from config file"));
    a.push_back(
        flag("auto_approve").help("Auto-approve all tool executions (skip confirmation)"));
    // The help text names both aliases by hand because rendering does not print hidden ones.
    // Adding or dropping an alias therefore means changing the text too. The `force` flags of
    // `init` and `agent create` are separate rows in other specs and do not have these aliases.
    a.push_back(flag("force").alias("yolo").alias("dangerously-skip-permissions").help(
        "Force mode: approve every tool call without prompting. Only use for trusted, scripted "
        "runs — there is NO interactive permission gate once this is set. Equivalent to "
        "flipping the engine's session approval mode to `Force` for the entire run. The TUI "
        "surfaces a `· FORCE` badge in the bottom status bar so the mode is impossible to "
        "forget. Aliases: `--yolo`, `--dangerously-skip-permissions`"));
    a.push_back(path("project_dir").help(
        "Project directory to load .quorvel-core.toml from (defaults to CWD)"));
    // Session and run-mode options.
    a.push_back(text("resume").help("Resume a previous session"));
    // The id differs from the typed name: code that reads the result looks for "continue_latest",
    // while the user types `--continue` or `-c`. The conflict is written on this row alone; the
    // rows for resume and session_id have no list of their own.
    a.push_back(flag("continue_latest")
                    .long_name("continue")
                    .shorthand('c')
                    .conflicts({"resume", "session_id"})
                    .help("Resume the most-recent session (the latest by creation time). A "
                          "convenience shortcut for `--resume <latest-id>` — mutually exclusive "
                          "with `--resume` and `--session-id`"));
    a.push_back(
        text("session_id").help("Use a specific session ID (instead of auto-generating one)"));
    a.push_back(flag("list_sessions").help("List saved sessions"));
    a.push_back(flag("no_color").help("Disable colored output"));
    a.push_back(flag("json_stream").help("Enable JSON streaming mode for host client integration"));
    a.push_back(flag("no_tui").help(
        "Disable the full-screen TUI — fall back to the line-based REPL even on an interactive "
        "terminal. The TUI is the default for `quorvel-core` on a TTY with no prompt; this is "
        "the escape hatch for users who prefer the bare REPL (or for terminals it cannot "
        "drive). `--json-stream` and prompt-word/headless modes are unaffected"));
    // Maintenance and inspection options.
    a.push_back(flag("init_config").help("Generate a default config file"));
    a.push_back(flag("config_path").help("Print config file path and exit"));
    a.push_back(flag("skills_path").help("Print skill directory paths and exit"));
    a.push_back(flag("doctor").help(
        "W5 (A.5): run the system-dependency doctor. Probes external binaries (`wlrctl`, "
        "`grim`, `chromium`, `ollama`), environment signals (`WAYLAND_DISPLAY`, `DISPLAY`, "
        "`BROWSERBASE_API_KEY`, `OLLAMA_BASE_URL`), and surfaces missing dependencies with "
        "per-distro install hints. Exit code `1` if any required check fails on the current "
        "platform, otherwise `0`"));
    a.push_back(flag("skills_audit").help(
        "W4 F19: run the skills audit. Writes JSON to .quorvel-core/skills-audit.json and "
        "renders Markdown to stdout"));
    // Defaults are held as text whatever the kind, so the number is a string here, and arg_help
    // prints it as "[default: 180]". The requirement names the id "skills_audit", with an
    // underscore, although the option is typed with a dash.
    a.push_back(Arg("skills_audit_stale_days", ValueKind::U64)
                    .defaults("180")
                    .requires_arg("skills_audit")
                    .help("Override the staleness threshold (days) used by --skills-audit"));
    a.push_back(text("skills_promote").value("PROCEDURE_ID").help(
        "W9.1 T4 (T11): promote a P4 procedure (drafted skill) from `Staged` → `Active`. The "
        "argument is the procedure's UUID as emitted in `skill_drafted` TraceEvents (or as "
        "listed by internal tooling). Reads + writes the project's "
        "`.quorvel-core/memory/memory.db`"));
    a.push_back(text("skills_archive").value("PROCEDURE_ID").help(
        "W9.1 T4 (T11): archive a P4 procedure. Accepts either a `Staged` or `Active` row (W9 "
        "T0.5 amendment to the state-machine allows `Staged → Archived` directly so curators "
        "can dismiss losing drafts without a detour through Active). Pinned rows are NOT "
        "archivable from the CLI — promote → archive or unpin them through the curator UI "
        "first"));
    a.push_back(text("memory_show").value("SESSION_ID").help(
        "M3.4: dump the memory state for a given session id. Prints all episodes scoped to "
        "that session at the session+project tiers, plus all project-tier facts and "
        "procedures. Intended for human inspection; the format is a plain text table (not "
        "JSON) and may change between releases. Exits 0 even if the session has no recorded "
        "data so scripts can probe state without try/catch"));
    a.push_back(path("replay").value("TRACE_PATH").help(
        "M5.2: replay a session trace JSON file. Validates schema + the version-skew guard "
        "(refuses traces recorded by a different qorva-core build unless "
        "--replay-force-version-skew is set). Prints the event count for the session. Combine "
        "with --replay-diff to surface the first divergence against another trace"));
    // Needs the trace given by the replay row as the other side of the comparison, hence the
    // requirement. The same holds for replay_force_version_skew below, which changes how that
    // trace is checked.
    a.push_back(path("replay_diff").value("OTHER_TRACE_PATH").requires_arg("replay").help(
        "M5.2: compare the trace passed to --replay against this second trace and print the "
        "changed/added/removed entries"));
    a.push_back(flag("replay_force_version_skew")
                    .requires_arg("replay")
                    .help("M5.2: skip the qorva-version guard in --replay (use only when "
                          "inspecting traces from another release on purpose)"));
    a.push_back(text("compaction").help("Output compaction level: off, safe (default), full"));
    a.push_back(flag("toon").help(
        "Enable TOON encoding for JSON arrays (session-level, cannot change mid-conversation)"));
    a.push_back(flag("online_evolution").help(
        "F-092 (W7-N): enable live online evolution. At session-end the engine emits one "
        "`evolution_event` and applies the Paraphrase mutator to successful trajectories (≥50% "
        "of turns had tool calls). Evolved system-prompt variants are persisted to "
        "`$QUORVEL_HOME/evolved/`. Equivalent to `[observability] online_evolution = true` in "
        "config"));
    // positional() marks the argument required, but the program can be started without a prompt,
    // so the mark is cleared on the finished spec; the builder has no call that does this. With
    // swallow set, the usage line shows "[PROMPT]...", and an unquoted prompt of several words
    // belongs to this one argument.
    ArgSpec prompt = positional("prompt").swallow();
    prompt.required = false;
    prompt.help = "Initial prompt (if omitted, enters interactive REPL mode)";
    a.push_back(std::move(prompt));
    return a;
}

// --- subcommands -----------------------------------------------------------------------------

CommandSpec models_command() {
    // `models` has no arguments of its own, so its usage reads "models <COMMAND>" without
    // "[OPTIONS]". The provider filter belongs to `list` and is a different row from the top-level
    // provider: it has no short form and no environment variable.
    return command(
        "models", "F-089: model catalog commands", {},
        {command("list",
                 "List known models from the bundled pricing catalog. Prints one model per line: "
                 "the provider, then the model id as `--model` takes it, in two columns. When "
                 "`--provider` is omitted the full catalog across every built-in provider is shown",
                 {text("provider")
                      .help("Filter to a specific provider (e.g. `openai`, `anthropic`)")})});
}

CommandSpec plugin_command() {
    // Built once and copied into both `install` and `available`, so the two commands accept the
    // same option with the same text. It is stored as an ArgSpec, not as a reference to the
    // builder, which would not outlive this statement.
    ArgSpec registry_dir = path("registry_dir").help(
        "Local registry directory to look the plugin up in (instead of the default registry)");
    // install_root belongs to `plugin` itself, not to the subcommands, so a search in the spec of
    // `install` does not find it. The usage of the parent becomes "plugin [OPTIONS] <COMMAND>".
    return command(
        "plugin", "Manage installed plugins (install / list / available / remove)",
        {path("install_root").help("Directory that holds the installed plugins (defaults to the "
                                   "plugins directory of the data home)")},
        {command("install", "Install a plugin from the registry or from a source",
                 {positional("name").help("Name of the plugin to install"),
                  text("source").help("Where to install from: a local directory, or "
                                      "`owner/repo` on the code host (defaults to the registry)"),
                  registry_dir}),
         command("list", "List the installed plugins"),
         command("available", "List the plugins the registry offers, marking those installed",
                 {registry_dir}),
         command("remove", "Remove an installed plugin",
                 {positional("name").help("Name of the plugin to remove")})});
}

/// What `mcp-serve --help` says about how the HTTP transport lets a client in.
std::string mcp_serve_long_about() {
    // The first paragraph repeats the about in mcp_serve_command, because the long text replaces
    // the short one. The address in the curl example must stay equal to the default of the bind
    // row there, or the example stops working as printed.
    return "v0.6.4 Task 2.4: serve the engine's tool registry as an MCP server (stdio or SSE "
           "transport). Used by external MCP clients like Claude Desktop, mcp-cli, etc. to call "
           "quorvel-core's tools\n"
           "\n"
           "With `--transport sse` each request is one POST whose body is one JSON-RPC message; the "
           "answer is one server-sent event holding the reply, then the connection closes. Every "
           "request must carry:\n"
           "  - `Authorization: Bearer <token>`, where the token is the value of "
           "QUORVEL_MCP_SERVE_TOKEN when it is set, else a random one made at start and printed once "
           "on standard error (\"mcp-serve: bearer token <token>\"); without it, or with another "
           "token: 401. Serving beyond loopback needs QUORVEL_MCP_SERVE_TOKEN.\n"
           "  - a `Host` header naming localhost, 127.0.0.1, [::1] or the host of `--bind` (any "
           "port), and no `Origin` header naming another host: otherwise 403, so that a web page or "
           "a rebound DNS name cannot reach the server.\n"
           "\n"
           "For example:\n"
           "  QUORVEL_MCP_SERVE_TOKEN=secret quorvel-core mcp-serve --transport sse &\n"
           "  sleep 1\n"
           "  curl -sS -H 'Authorization: Bearer secret' -H 'Content-Type: application/json' "
           "-d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}' http://127.0.0.1:9876/";
}

CommandSpec mcp_serve_command() {
    // The transport row ends in "[default: stdio] [possible values: stdio, sse]", both added by
    // arg_help from the row's data. The help texts also state the defaults in words, so a changed
    // default needs a change in both places.
    return with_long_about(command(
        "mcp-serve",
        "v0.6.4 Task 2.4: serve the engine's tool registry as an MCP server (stdio or SSE "
        "transport). Used by external MCP clients like Claude Desktop, mcp-cli, etc. to call "
        "quorvel-core's tools",
        // Both values are checked when the command runs: an unknown transport gets "unknown
        // --transport: …", and a host name in `--bind` is resolved then (and only for sse).
        {Arg("transport", ValueKind::Text)
             .choices({"stdio", "sse"})
             .defaults("stdio")
             .help("Transport: `stdio` (default — Claude Desktop / MCP CLIs spawn the process and "
                   "speak newline-delimited JSON-RPC over stdin/stdout) or `sse` (HTTP server "
                   "with text/event-stream responses on `--bind`)"),
         Arg("bind", ValueKind::Text)
             .defaults("127.0.0.1:9876")
             .help("Bind address for `--transport sse`. Ignored for stdio. Defaults to "
                   "`127.0.0.1:9876` (loopback only — matches `SseConfig::default`)")}),
        mcp_serve_long_about());
}

CommandSpec swarm_command() {
    // workers is the one required option, and render_usage spells such options out: "swarm
    // [OPTIONS] --workers <WORKERS>". The other rows are optional and are covered by "[OPTIONS]".
    // The defaults are repeated in the help sentences and must be kept equal to the values given
    // to defaults().
    return command(
        "swarm", "v0.6.4 Task 2.6: dispatch a worktree-isolated worker swarm",
        {Arg("workers", ValueKind::Workers)
             .required()
             .help("Number of parallel workers to dispatch (minimum 1)"),
         text("worker_command")
             .help("argv-style worker command. Split on ASCII whitespace; the first token is the "
                   "program (resolved against PATH), the rest are arguments. No shell "
                   "interpretation. Ignored when `--brief` is set"),
         path("repo").help("Repository root the swarm operates on. Defaults to CWD"),
         path("brief").help(
             "Optional TOML brief overriding ALL individual flags. Shape matches `SwarmBrief` "
             "(task, base_branch, worker_branch_prefix, worker_command, timeout, env)"),
         text("task").defaults("cli-swarm").help(
             "Free-form telemetry label. Default: \"cli-swarm\""),
         text("base_branch")
             .defaults("main")
             .help("Branch each worker worktree is created from. Default: \"main\""),
         text("branch_prefix")
             .defaults("swarm/cli")
             .help("Branch prefix for each worker. Default: \"swarm/cli\""),
         text("timeout").defaults("1h").help(
             "Per-worker wall-clock timeout (human-readable duration, e.g. `30s`, `5m`). "
             "Default: 1h"),
         Arg("reduce", ValueKind::Reduce)
             .defaults("mesh")
             .help("How to reduce the collected worker results. One of: mesh      — print every "
                   "result verbatim (default). fleet     — print a success/failure roll-up "
                   "summary. consensus — strict-majority vote over worker stdout. debate    — "
                   "multi-round debate (single round at the CLI). Consensus/debate bucket "
                   "workers by normalized (trimmed+lowercased) stdout")});
}

CommandSpec workflow_command() {
    // Kept in a named variable because command() has no parameter for aliases; the alias is added
    // to the finished spec.
    CommandSpec c = command(
        "workflow",
        "Weftlines: validate / list / run saved `.ron` workflows from `.quorvel/workflows/`", {},
        {command("validate", "Validate one workflow file and list its nodes",
                 {positional("file", ValueKind::Path).help("Path of the `.ron` workflow file")}),
         command("list", "List and validate the saved workflows in `.quorvel/workflows/`"),
         command("run", "Run a saved workflow by name",
                 {positional("name").help(
                     "Name of the saved workflow (its file name in `.quorvel/workflows/` "
                     "without `.ron`)")})});
    // Being a visible alias, it is accepted by find_subcommand and also shown after the about in
    // the parent's command list, as "[aliases: ...]".
    c.visible_aliases.emplace_back(kWorkflowAlias);
    return c;
}

CommandSpec init_command() {
    // The model row has no defaults() call: its help describes a chain of fallbacks that starts
    // with an environment variable, and a fixed default would be printed as a "[default: ...]"
    // note that ignores it.
    return command(
        "init", "v0.7.0 1.B.2: scaffold .quorvel-core.toml + QUORVEL.md in cwd",
        {flag("force").help(
             "Overwrite any files that already exist. Without `--force` the init is idempotent: "
             "each file is written only when missing, and a one-line \"skipped (exists)\" "
             "notice goes to stderr"),
         text("model").help("Default model to write into the starter `config.toml`. When "
                            "omitted, falls back to `$QUORVEL_MODEL` and then to "
                            "[`PLACEHOLDER_MODEL`]"),
         flag("skip_context")
             .help("Skip the `QUORVEL.md` template at the project root. The `.quorvel-core.toml` "
                   "is still written"),
         path("root").help("Project root to scaffold. Defaults to the current working directory. "
                           "Mostly useful for tests; users almost never set it")});
}

CommandSpec acp_command() {
    // Shared by `get-session` and `delete-session`, which take nothing else. `send` writes its own
    // row because a second positional follows it.
    std::vector<ArgSpec> session_id{positional("session_id").help("Id of the session")};
    // The base URL is an option of `request`, so one row covers its subcommands, and it is found
    // in the spec of `request`, not in theirs. In `send` the order of the two positionals matters:
    // the usage prints them as listed, "<SESSION_ID> <TEXT>".
    CommandSpec request = command(
        "request", "Drive a running ACP server: one request per invocation",
        {text("base_url")
             .defaults("http://127.0.0.1:8080")
             .help("Base URL of the server (no trailing slash, e.g. `http://127.0.0.1:8080`)")},
        {command("create-session", "`session/create`. Prints the new session_id",
                 {text("model").help("Model for the new session")}),
         command("list-sessions", "`session/list`. Prints one session_id per line"),
         command("get-session", "`session/get :id`. Prints session metadata", session_id),
         command("delete-session", "`session/delete :id`", session_id),
         command("send",
                 "`message/send :id <text>`. Streams events to stdout, one per line, "
                 "JSON-encoded. Exits when the stream ends",
                 {positional("session_id").help("Id of the session"),
                  positional("text").help("The message text")})});
    // The default of the bind row names the same address and port as the default base URL of
    // `request` above, so that the two work together without options; change them as a pair. The
    // api_key row here has no env() call, so its help carries no "[env: ...]" note, unlike the
    // top-level option with the same id.
    return command(
        "acp",
        "v0.7.0 1.A.10: ACP server + client surface. `acp serve` binds the HTTP/SSE transport; "
        "`acp request` drives a one-shot session/message round-trip",
        {},
        {with_long_about(
             command(
                 "serve", "Bind the HTTP/SSE transport to a TCP port and serve sessions",
                 {text("bind")
                      .defaults("127.0.0.1:8080")
                      .help("Bind address (default `127.0.0.1:8080`)"),
                  text("provider")
                      .help("Provider slug to resolve the engine with (e.g. "
                            "`anthropic`, `openai`). Omit to use the config-file / "
                            "env default"),
                  text("model").help(
                      "Model override for the engine. Omit to use the provider default"),
                  text("api_key").help(
                      "API key override. Omit to use the keychain / env / config-file key. Other "
                      "users of the "
                      "machine can read a command line: the program blanks the key in its own as "
                      "soon as it starts, and "
                      "the environment or the config file keeps it out of their sight"),
                  flag("allow_all_tools")
                      .help("Auto-approve EVERY tool call (shell, file writes, sub-agents) for "
                            "API sessions. Off by default. Turning this on makes the API key "
                            "root-equivalent: anyone who can reach the server and present the "
                            "key can run arbitrary tools. Only enable on a trusted, "
                            "access-controlled bind. Without it, approval-required tools do not "
                            "auto-execute")}),
             serve_long_about()),
         std::move(request)});
}

CommandSpec agent_command() {
    // The tool option may be given repeatedly, yet its usage form is the plain "--tool <TOOL>",
    // which is why the help text says so in words. For `create` the usage is "agent create
    // [OPTIONS] <NAME>".
    return command(
        "agent",
        "v0.7.0 3.B.2: manage user-defined agents (create, list, show, edit, delete). Built-ins "
        "from the bundled pack are read-only",
        {},
        {command("create", "Create a user-defined agent",
                 {positional("name").help("Name of the new agent (a kebab-case slug)"),
                  text("inherit_from").help("Built-in agent to inherit from"),
                  text("description").help("One-line description of the agent"),
                  text("system_prompt").help(
                      "System prompt of the agent; `@path` reads it from that file"),
                  text("model").help("Model override for the agent"),
                  Arg("max_turns", ValueKind::U32).help("Maximum agent loop turns"),
                  text("tool").multiple().help(
                      "An extra tool the agent may use (repeat for several)"),
                  flag("force").help("Overwrite an existing user agent file")}),
         command("list", "List the user agents (and the built-ins with `--builtins`)",
                 {flag("builtins").help("Also list the built-in agents")}),
         command("show", "Print the resolved manifest of a user or built-in agent",
                 {positional("name").help("Name of the agent")}),
         command("edit", "Open a user agent's file in `$VISUAL` or `$EDITOR`",
                 {positional("name").help("Name of the user agent")}),
         command("delete", "Delete a user agent (built-ins cannot be deleted)",
                 {positional("name").help("Name of the user agent"),
                  flag("yes").help("Confirm the deletion")})});
}

CommandSpec cron_command() {
    // Makes a fresh row on each call, since the help text differs between commands. The deduced
    // return type is Arg by value, so the builder is copied out before the temporary it was
    // chained on disappears.
    auto job_id = [](std::string help) {
        return positional("id").value("ID").help(std::move(help));
    };
    // One string feeds both the stored default and the sentence in the help, so the two cannot
    // drift apart: limit("20") gives "Default 20" and "[default: 20]". It is copied into
    // defaults() and not moved, because the help text needs it as well.
    auto limit = [](std::string dflt) {
        return Arg("limit", ValueKind::U64)
            .shorthand('n')
            .value("LIMIT")
            .defaults(dflt)
            .help("Maximum records to show (most-recent first). Default " + dflt);
    };
    // This text and the three below are named because each serves twice: as the about shown in the
    // command list of `cron`, and as the start of the long about, to which an example is appended.
    // Editing the string changes both.
    const std::string add_help = "Add a new job. Exactly one of `--slash`, `--channel`, or "
                                 "`--skill` must be provided (with matching companion flags)";
    const std::string status_help =
        "Print full details for one job: id, expression, target, state, created_at, "
        "last_fired, and the outcome of the most recent fire attempt (success + duration, or "
        "error message)";
    const std::string history_help =
        "Print the last N fire records for a job (timestamp, outcome, duration, error message "
        "if any). Records come from the JSONL ring-buffer written by the runner alongside "
        "jobs.json";
    const std::string logs_help =
        "Tail recent log lines associated with a job's fires. Currently surfaces fire records "
        "from the history file (same data as `cron history`) formatted as structured log lines "
        "compatible with the engine's tracing output";
    // slash, channel and skill each list the other two as conflicts, so a clash can be seen from
    // either row; a fourth kind of target would have to be added to all three lists. text depends
    // on channel, and args on skill. These rows express "at most one target"; the "at least one"
    // half of the rule is not part of the spec.
    return command(
        "cron",
        "v0.8.1 U7: manage scheduled cron jobs (add / list / remove / enable / disable). "
        "Persists to `cron/jobs.json` in `$QUORVEL_HOME` (in `~/.quorvel` when it is unset); the "
        "background runner spawned at session boot picks up changes on its next tick",
        {},
        {command("list", "List every persisted cron job"),
         with_long_about(
             command("add", add_help,
                     {positional("expression")
                          .help("Cron expression: 5 fields as in crontab (`min hour dom month "
                                "dow`) or 6 fields led by seconds. Example: \"0 9 * * *\" = "
                                "daily at 09:00"),
                      text("slash")
                          .value("COMMAND")
                          .conflicts({"channel", "skill"})
                          .help("Slash-command target: run the given command on fire. This build refuses it: "
                                "nothing here runs slash commands"),
                      text("channel")
                          .value("NAME")
                          .conflicts({"slash", "skill"})
                          .help("Channel-message target: send `--text` to the named channel"),
                      text("text").requires_arg("channel").help(
                          "Text body for `--channel`. Required when `--channel` is set"),
                      text("skill")
                          .value("NAME")
                          .conflicts({"slash", "channel"})
                          .help("Skill-invocation target: invoke the named skill on fire"),
                      text("args").value("JSON").requires_arg("skill").help(
                          "JSON args for `--skill` (default `{}`)")}),
             add_help + ".\n\nExamples: quorvel-core cron add \"0 9 * * *\" --skill hello "
                        "quorvel-core cron add \"*/15 * * * *\" --slash \"/status\" "
                        "quorvel-core cron add \"0 8 * * 1\" --channel team --text \"Good "
                        "morning\""),
         command("remove", "Remove a job by id",
                 {job_id("UUID returned by `cron list` / `cron add`")}),
         command("enable", "Enable a job by id", {job_id("UUID returned by `cron list`")}),
         command("disable", "Disable a job by id (kept on disk, skipped by the runner)",
                 {job_id("UUID returned by `cron list`")}),
         with_long_about(command("status", status_help, {job_id("UUID returned by `cron list`")}),
                         status_help + ".\n\nExample: quorvel-core cron status <id>"),
         with_long_about(
             command("history", history_help, {job_id("UUID returned by `cron list`"), limit("20")}),
             history_help + ".\n\nExample: quorvel-core cron history <id> --limit 10"),
         with_long_about(
             command("logs", logs_help, {job_id("UUID returned by `cron list`"), limit("50")}),
             logs_help + ".\n\nExample: quorvel-core cron logs <id> --limit 50"),
         with_long_about(
             command("daemon", "Spawn the cron runner as a detached background daemon"),
             "Spawn the cron runner as a detached background daemon.\n\nThe daemon: - Writes its "
             "PID to `cron-daemon.pid` and logs to `cron-daemon.log`, both in `$QUORVEL_HOME` (in "
             "`~/.quorvel` when it is unset) - Persists fire history to `cron/history.jsonl` there "
             "- Honours SIGTERM for clean shutdown: stop it with `kill $(cat <that "
             "folder>/cron-daemon.pid)`\n\nTo run it under a service manager (a systemd user unit, "
             "launchd), start `quorvel-core cron daemon` with `QUORVEL_CRON_DAEMON_CHILD=1` in its "
             "environment: it then stays in the foreground.")});
}

CommandSpec auth_command() {
    // `add` takes two required positionals, and their order is the order in this list: "auth add
    // [OPTIONS] <PROVIDER> <KEY>". Swapping the rows would swap the meaning of the words a user
    // types.
    return command(
        "auth",
        "CLI surface: manage provider API keys (list / add / remove) directly in the global "
        "`config.toml` — the lightweight alternative to the full onboarding flow",
        {},
        {command("list", "List the configured providers with their keys masked"),
         command("add", "Store an API key for a provider after checking it against the provider",
                 {positional("provider").help("Provider slug, or `autodetect` to recognise the "
                                              "provider from the key's prefix"),
                  positional("key").help("The API key"),
                  flag("no_validate").help("Store the key without checking it first")}),
         command("remove", "Remove a provider's entry",
                 {positional("provider").help("Provider slug")})});
}

} // namespace

// Builds the complete tree anew on each call. Pointers from the find_ methods refer to one
// particular result, so the caller must keep that result alive while using them. The subcommands
// are listed in the help in the order they are pushed here.
CommandSpec build_command_spec() {
    CommandSpec top;
    top.name = std::string(kProgramName);
    // Makes render_usage print "[OPTIONS]" whatever the rows are, and exempts this node from its
    // special case for a command named "help".
    top.top_level = true;
    top.has_version = true;
    // What a script can tell apart: every failure is 1, whatever failed.
    top.exit_statuses = {
        {"0", "the prompt was answered, or the command did what it was asked"},
        {"1", "any failure: no API key, a refused key, an unreachable endpoint, a budget or "
              "max_turns stop, a refused slash command, a bad configuration, a failed command"},
        {"2", "a bad flag or argument on the command line"},
        {"130", "stopped with Ctrl+C"},
    };
    top.args = top_level_args();
    // The subcommands are pushed directly, not passed through command(), so needs_subcommand is
    // not derived from them. The root differs from its children in that it can run without a
    // subcommand, for instance with just a prompt.
    top.subcommands.push_back(models_command());
    top.subcommands.push_back(plugin_command());
    top.subcommands.push_back(mcp_serve_command());
    top.subcommands.push_back(swarm_command());
    top.subcommands.push_back(workflow_command());
    top.subcommands.push_back(command(
        "project-context",
        "v0.7.0 Task 1.C.1: print resolved project context from QUORVEL.md / AGENTS.md / "
        ".quorvel/context.md / CLAUDE.md walking up from cwd"));
    top.subcommands.push_back(init_command());
    top.subcommands.push_back(acp_command());
    top.subcommands.push_back(agent_command());
    top.subcommands.push_back(cron_command());
    top.subcommands.push_back(command(
        "self-update",
        "v0.8.1 U9: update quorvel-core to the latest signed release from "
        "`Orbanteq/quorvel-core`. Verifies the `.sig` artifact against the pinned marketplace "
        "pubkey (ed25519) before atomic swap. Use `--check-only` to print versions without "
        "installing",
        {flag("check_only").help("Print current vs. latest version and exit without installing")}));
    top.subcommands.push_back(command(
        "setup",
        "CLI surface: launch the TUI on the Onboarding (connect/configure) surface regardless of "
        "whether a config already exists. Onboarding handles an existing config gracefully via "
        "an Overwrite/Keep choice. The plain `quorvel-core` launch only opens Onboarding on a "
        "true first run; `setup` is the explicit re-entry point"));
    top.subcommands.push_back(auth_command());
    // Calls the member function positional() on a path row and not the free function of that name,
    // which would mark the folder as required. It may be left out, in which case the current
    // directory is meant.
    top.subcommands.push_back(command(
        "trust",
        "Accept the project configuration of DIR (default: the current directory) as it is now: "
        "prints the settings and files that trust turns on there, and records them",
        {path("dir").positional().help("Project folder to trust")}));
    top.about = std::string(kAbout);
    return top;
}

// --- rendering -------------------------------------------------------------------------------

std::string arg_display(const ArgSpec& arg) {
    if (arg.positional()) {
        // Tested before required, so a swallowing argument is shown in square brackets whatever
        // its required mark says.
        if (arg.swallow) return fmt::format("[{}]...", arg.value_name);
        return arg.required ? fmt::format("<{}>", arg.value_name)
                            : fmt::format("[{}]", arg.value_name);
    }
    std::string out;
    if (!arg.long_name.empty())
        out = "--" + arg.long_name;
    else
        out = fmt::format("-{}", arg.short_name);
    if (arg.takes_value()) out += fmt::format(" <{}>", arg.value_name);
    return out;
}

namespace {

// The separator goes in front of a part and only once something has been written, so there is no
// leading or trailing space. An empty path gives an empty string.
std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& part : path) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// Looks at declared rows only. The -h row that render_help adds does not count, so a command with
// nothing but positionals gets no "[OPTIONS]": "plugin remove <NAME>".
bool has_listed_options(const CommandSpec& command) {
    return std::any_of(command.args.begin(), command.args.end(),
                       [](const ArgSpec& a) { return !a.positional(); });
}

/// The widest argument column that still keeps the help texts beside it.
constexpr std::size_t kMaxSameLineWidth = 40;

// Both halves are finished text by the time they get here; append_rows only measures the left one
// and lays them out. The right half may be empty.
struct Row {
    std::string left;
    std::string right;
};

// Writes one titled section, preceded by a blank line. Without rows it writes nothing, not even
// the heading, so callers can pass empty lists freely. Widths are counted in bytes, which equals
// columns as long as the left texts are ASCII.
void append_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.left.size());
    out += fmt::format("\n{}:\n", heading);
    // One wide row switches the whole section to the tall layout. Among the top-level options "
    // --skills-audit-stale-days <SKILLS_AUDIT_STALE_DAYS>" has 55 characters, more than 40, so
    // that page puts each help text on its own line. A width of exactly 40 still uses columns.
    if (width > kMaxSameLineWidth) {
        // Too wide for one column: each help text on its own line below its argument.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Puts a blank line between entries but none before the first, which follows the
            // heading directly.
            if (i > 0) out += '\n';
            out += fmt::format("  {}\n", rows[i].left);
            if (!rows[i].right.empty()) out += fmt::format("          {}\n", rows[i].right);
        }
        return;
    }
    for (const auto& row : rows) {
        if (row.right.empty()) {
            out += fmt::format("  {}\n", row.left);
        } else {
            // The subtraction cannot wrap around, because width is the maximum over these same
            // rows. For the commands of `plugin` the widest name is "available" with 9 characters,
            // so "list" is padded with 5 spaces, and the texts start after 2 + 9 + 2 characters.
            out += fmt::format("  {}{}  {}\n", row.left, std::string(width - row.left.size(), ' '),
                               row.right);
        }
    }
}

/// The help of an argument with its "[env: …]", "[default: …]" and "[possible values: …]".
std::string arg_help(const ArgSpec& arg, bool long_form, const qorva_base::Environment& env) {
    // Rows without a long_help fall back to the normal help, so the long form does not lose their
    // text.
    std::string text = long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
    std::vector<std::string> notes;
    // The value comes from the environment passed in, not from the process directly, so a caller
    // can render help for any set of variables. An unset variable prints as empty: the model row
    // then ends in "[env: MODEL=]", and in "[env: MODEL=x]" when it holds x.
    if (arg.env) {
        if (arg.show_env_value)
            notes.push_back(fmt::format("[env: {}={}]", *arg.env, env.get(*arg.env).value_or("")));
        else
            notes.push_back(fmt::format("[env: {}]", *arg.env));
    }
    if (arg.default_value) notes.push_back(fmt::format("[default: {}]", *arg.default_value));
    if (!arg.choices.empty())
        notes.push_back(fmt::format("[possible values: {}]", fmt::join(arg.choices, ", ")));
    // Notes follow the text in the order they were collected: variable, default, possible values.
    // The check for empty text avoids a leading space on a row that has no help.
    for (const auto& note : notes) {
        if (!text.empty()) text += ' ';
        text += note;
    }
    return text;
}

std::string option_left(const ArgSpec& arg) {
    // The four spaces are as wide as "-m, ", so the long names line up whether or not a row has a
    // letter: "-m, --model <MODEL>" stands above "    --doctor".
    std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
    left += "--" + arg.long_name;
    if (arg.takes_value()) left += fmt::format(" <{}>", arg.value_name);
    return left;
}

} // namespace

// Builds the line from the path, then the options, the positionals and the subcommand slot. The
// name of the command is not added here, so the path has to contain it as its last word. `plugin
// install`, for example, gives "plugin install [OPTIONS] <NAME>" after the program name.
std::string render_usage(const CommandSpec& command, const std::vector<std::string>& path) {
    std::string usage = join_path(path);
    // Covers a spec for the built-in help command, which takes a list of command words instead of
    // ordinary arguments. The top_level test keeps the program itself out of this branch, whatever
    // it is called.
    if (command.name == "help" && !command.top_level) {
        return usage + " [COMMAND]...";
    }
    if (has_listed_options(command) || command.top_level) {
        // Required options are named explicitly; the rest hide behind [OPTIONS].
        bool optional_present = false;
        // Looks for at least one optional option, because a command whose options are all required
        // would otherwise promise further ones that do not exist.
        for (const auto& arg : command.args)
            if (!arg.positional() && !arg.required) optional_present = true;
        if (optional_present || command.top_level) usage += " [OPTIONS]";
        // A separate pass, so that required options come after "[OPTIONS]" no matter where they
        // stand among the rows.
        for (const auto& arg : command.args)
            if (!arg.positional() && arg.required) usage += " " + arg_display(arg);
    }
    // Positionals come after the options, in declaration order, which is also the order in which
    // the user has to think of them.
    for (const auto& arg : command.args)
        if (arg.positional()) usage += " " + arg_display(arg);
    // Angle brackets mean a subcommand must be given, square ones that it may be left out. Specs
    // made by command() with children get the first form.
    if (command.has_subcommands()) usage += command.needs_subcommand ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

// Returns the page as one string and prints nothing. The sections come in a fixed order: about,
// usage, commands, arguments, options, exit status. long_form picks the longer text for this
// command and its arguments; the list of subcommands uses their short about in both forms.
std::string render_help(const CommandSpec& command, const std::vector<std::string>& path,
                        bool long_form, const qorva_base::Environment& env) {
    std::string out = long_form && !command.long_about.empty() ? command.long_about : command.about;
    // Without an about, the page starts at the usage line instead of with two blank lines.
    if (!out.empty()) out += "\n\n";
    out += "Usage: " + render_usage(command, path) + "\n";

    std::vector<Row> commands;
    for (const auto& sub : command.subcommands) {
        // Copied because the alias note is appended to it; the spec itself stays unchanged.
        std::string right = sub.about;
        if (!sub.visible_aliases.empty())
            right += fmt::format(" [aliases: {}]", fmt::join(sub.visible_aliases, ", "));
        commands.push_back({sub.name, right});
    }
    // This row is written by hand because the tree has no such node. It depends on has_subcommands
    // so that a command without children does not get a "Commands" section holding nothing but
    // help.
    if (command.has_subcommands())
        commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    append_rows(out, "Commands", commands);

    std::vector<Row> positionals;
    std::vector<Row> options;
    // Splits the rows into two sections while keeping their order within each. Positionals use
    // arg_display, so they look as they do in the usage line; options use option_left, which adds
    // the short letter and the alignment.
    for (const auto& arg : command.args) {
        if (arg.positional())
            positionals.push_back({arg_display(arg), arg_help(arg, long_form, env)});
        else
            options.push_back({option_left(arg), arg_help(arg, long_form, env)});
    }
    // -h and -V are not declared as ArgSpecs, so find_short and find_long do not know them;
    // whoever parses the command line must handle them separately. Because of this row the options
    // section is never empty. A new option must not take the letter h, nor V on a spec with
    // has_version.
    options.push_back({"-h, --help", "Print help"});
    if (command.has_version) options.push_back({"-V, --version", "Print version"});
    append_rows(out, "Arguments", positionals);
    append_rows(out, "Options", options);
    std::vector<Row> statuses;
    for (const auto& [status, meaning] : command.exit_statuses) statuses.push_back({status, meaning});
    append_rows(out, "Exit status", statuses);
    return out;
}

// Only builds the text; printing it and choosing the exit status are left to the caller. The
// message should come without an "error:" prefix or a final line break, since both are added here.
// The usage line is that of the command passed in, so pass the innermost one that was recognised,
// with its matching path.
std::string render_usage_error(std::string_view message, const CommandSpec& command,
                               const std::vector<std::string>& path) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       render_usage(command, path));
}

} // namespace qorva_cli::detail
