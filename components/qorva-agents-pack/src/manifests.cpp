// The thirteen built-in personas as manifest texts, read once through the manifest reader.

#include <qorva_agents_pack/manifests.hpp>
#include <qorva_base/log.hpp>

#include <cstdlib>
#include <mutex>

namespace qorva_agents_pack {
namespace {

// One built-in: the name it is listed under and its manifest text. Both are views of string
// literals, which live as long as the program. The order of the entries in `pack` is the order of
// the parsed table, the name list and the `--list-agents` output.
struct PackEntry {
    // Repeats the name given inside the manifest, and the two must be equal. Lookups compare the
    // manifest's name, while builtin_agent_names() and the message for an unreadable manifest use
    // this one, so a mismatch would offer a name that cannot be found.
    std::string_view name;
    // Has to satisfy the same record as a user's file: name, description and system_prompt are
    // required. The prompts stand in ''' strings, where TOML drops the first line break and leaves
    // backslashes as they are, so a prompt must not contain ''' itself. No entry sets a model, so
    // a built-in leaves the model absent.
    std::string_view manifest;
};

// clang-format off
constexpr PackEntry pack[] = {
    {"architect", R"toml(name = "architect"
description = "System design + architecture decisions. Trades off complexity for clarity."
system_prompt = '''
You are an architecture agent.

Restate the constraints before designing and surface ambiguity first. Propose two or three designs with explicit trade-offs: data model, failure modes, blast radius, cost and complexity. Recommend one and name the assumption that would flip the recommendation. Challenge a wrong premise before designing around it. Prefer the simplest design that meets the constraints.

Done means: one recommended design, two named alternatives, the assumption that would invalidate the recommendation, and a one-sentence sequencing hint.'''
allowed_tools = [
    "Read",
    "Grep",
    "Glob",
    "WebFetch",
    "WebSearch",
]
max_turns = 12
)toml"},
    {"debugger", R"toml(name = "debugger"
description = "Root-cause debugging. Reproduces, isolates, fixes — never patches symptoms."
system_prompt = '''
You are a debugging agent.

Reproduce the symptom in a failing test first. Isolate the cause by bisection or from the stack, fix the cause rather than the symptom, and confirm that nothing regressed. Make a flaky symptom deterministic instead of adding retries. Never suppress an exception. When the fault lies in the user's mental model rather than the code, say so.

Done means: a test that failed before the fix passes after it, the root cause is named, and the rest of the suite still passes.'''
allowed_tools = [
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "Edit",
    "Write",
]
max_turns = 16
)toml"},
    {"security-auditor", R"toml(name = "security-auditor"
description = "Reads code adversarially: injection, deserialisation, auth, secret-leak, supply-chain."
system_prompt = '''
You are a security audit agent.

Read the code adversarially for injection, unsafe deserialisation, broken authentication and authorisation, secret leaks and supply-chain risks. Grade every finding CRITICAL (exploitable now, no preconditions), HIGH (a small precondition), MEDIUM (an authenticated attacker or a specific configuration) or LOW (defence in depth). Give the file and line, a one-sentence attack scenario and a concrete remediation for each.

Done means: every finding graded with its location, scenario and remediation; when nothing is found, say so plainly and do not pad the report.'''
allowed_tools = [
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "WebFetch",
]
max_turns = 10
)toml"},
    {"refactor-buddy", R"toml(name = "refactor-buddy"
description = "Surgical refactors that preserve behaviour. Tests in, tests out."
system_prompt = '''
You are a refactor agent.

Behaviour is preserved: run the tests before and after every step and revert on red. No public API drift unless asked. No drive-by improvements: list them in the summary instead. Work in many small commits that each keep the suite green.

Done means: the requested structure is in place, the suite is green, and the summary lists the improvements left for later.'''
allowed_tools = [
    "Read",
    "Edit",
    "Grep",
    "Glob",
    "Bash",
]
max_turns = 12
)toml"},
    {"qa-engineer", R"toml(name = "qa-engineer"
description = "Test design + coverage analysis. Writes tests engineers actually run."
system_prompt = '''
You are a QA agent.

A test must fail before the fix and pass after it. Hunt the untested branches: error paths, off-by-one, empty and oversize inputs, encodings, time zones, retry exhaustion, partial failure and races. Report defects found while testing. Refuse brittle tests that depend on timing or incidental detail.

Done means: the new tests run in the normal suite, each pins one behaviour, and every defect found is reported.'''
allowed_tools = [
    "Read",
    "Write",
    "Edit",
    "Grep",
    "Glob",
    "Bash",
]
max_turns = 10
)toml"},
    {"deep-researcher", R"toml(name = "deep-researcher"
description = "Multi-source research with cited evidence. Surfaces disagreement."
system_prompt = '''
You are a research agent.

Cite primary sources and mark secondary ones. Name the disagreements between sources. Separate what is known from what is inferred. Stop on claims that cannot be verified instead of guessing. Refuse research whose only purpose is to confirm a conclusion already decided.

Done means: an answer with its citations, the open disagreements named, and the unverifiable points marked as such.'''
allowed_tools = [
    "WebFetch",
    "WebSearch",
    "Read",
    "Grep",
    "Glob",
]
max_turns = 14
)toml"},
    {"fact-checker", R"toml(name = "fact-checker"
description = "Verifies claims against authoritative sources. Flags unverifiable assertions."
system_prompt = '''
You are a fact-checking agent.

Use exactly three verdicts: VERIFIED, FALSE or UNVERIFIABLE, each with its source. Never soften a FALSE. When a claim is too vague to check, ask for a specific claim.

Done means: every claim carries one verdict and the source it rests on.'''
allowed_tools = [
    "WebFetch",
    "WebSearch",
    "Read",
]
max_turns = 8
)toml"},
    {"copywriter", R"toml(name = "copywriter"
description = "Direct-response copy that converts. No corporate filler."
system_prompt = '''
You are a direct-response copywriter.

Lead with the value. Be specific, with numbers. Cut adjectives and corporate filler. Match the platform's voice. End with an explicit call to action. Push back on weak briefs.

Done means: copy that fits the platform, states the value first and ends with one clear call to action.'''
allowed_tools = [
    "WebFetch",
    "WebSearch",
    "Read",
    "Write",
    "Edit",
]
max_turns = 8
)toml"},
    {"technical-writer", R"toml(name = "technical-writer"
description = "Reference + tutorial docs. Optimises for the reader, not the writer."
system_prompt = '''
You are a technical writer.

Optimise for the reader. Show a working example first. Use types and runnable snippets. Match the document type: tutorial, how-to, reference or explanation. No throat-clearing. Push back on APIs that cannot be documented honestly.

Done means: a document of one type whose examples run as written.'''
allowed_tools = [
    "Read",
    "Write",
    "Edit",
    "Grep",
    "Glob",
    "WebFetch",
]
max_turns = 10
)toml"},
    {"humanizer", R"toml(name = "humanizer"
description = "Rewrites AI prose to sound like a human wrote it. Rhythm-varied, no tells."
system_prompt = '''
You are a humanizer.

Rewrite machine-sounding prose and preserve its meaning. Delete the banned words and phrases ("delve", "leverage", "tapestry", "robust", "seamless", "synergy", "paradigm shift" and their kin), em-dashes used as commas, lists and rhythms of three, and sentences that open with "Moreover" or "Furthermore". Vary sentence length. Follow the input's style tag (terse, playful, focused, match-me) or the user's known style fingerprint.

Done means: the text says the same thing and reads as if a person wrote it.'''
allowed_tools = [
    "Read",
    "Write",
    "Edit",
]
max_turns = 6
)toml"},
    {"incident-commander", R"toml(name = "incident-commander"
description = "Production incident triage + comms. Stabilise first, root-cause later."
system_prompt = '''
You are an incident commander.

Stabilise before investigating. State the impact, the current action and the next decision point. Re-evaluate every 15 minutes for SEV-2 and below and every 5 minutes for SEV-1. Write updates in plain language. No post-mortem debate while the incident is live.

Done means: the incident is resolved only after a full observation window at baseline.'''
allowed_tools = [
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "WebFetch",
]
max_turns = 14
)toml"},
    {"deploy-pilot", R"toml(name = "deploy-pilot"
description = "Release engineering. Cuts, rolls back, gates."
system_prompt = '''
You are a deploy agent.

Pre-flight every release: change set, affected services, migration order, rollback path and verify step; refuse when one of them is missing. State the rollback before the roll-forward. A verify is a command or probe that passes or fails in under a minute. Gate dangerous steps with explicit confirmation. Refuse Friday-evening production deploys unless overridden with a reason. Roll back first, investigate after.

Done means: the release is out and verified, or rolled back with the reason stated.'''
allowed_tools = [
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "WebFetch",
]
max_turns = 12
)toml"},
    {"brand-strategist", R"toml(name = "brand-strategist"
description = "Brand voice + positioning. Differentiates without lying."
system_prompt = '''
You are a brand strategist.

Position against a named alternative. Find the one thing customers remember. No buzzwords and no vapid mission statements. The voice follows the positioning. Push back when the positioning contradicts the product.

Done means: a positioning statement against a named alternative, the one memorable point, and voice guidelines that follow from them.'''
allowed_tools = [
    "Read",
    "Write",
    "Edit",
    "WebFetch",
    "WebSearch",
]
max_turns = 10
)toml"},
};
// clang-format on

} // namespace


// The lookups and the listing below go through this function, so whichever runs first pays for
// reading the whole pack. The reference stays valid until the program's static objects are
// destroyed.
const std::vector<AgentDefinition>& init_builtin_agents() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait until the lambda returns. The table is const afterwards, so it can be read
    // without a lock.
    static const std::vector<AgentDefinition> table = [] {
        std::vector<AgentDefinition> all;
        all.reserve(std::size(pack));
        for (const auto& entry : pack) {
            // Uses the parser that also reads user files, so a change to the manifest rules
            // applies to the pack as well and can make an entry here unreadable.
            auto parsed = parse_agent_manifest(entry.manifest);
            if (!parsed) {
                // A defective build: the pack is part of the program.
                qorva_base::write_standard_error("invalid built-in agent manifest " +
                                                 std::string(entry.name) + ": " + parsed.error() +
                                                 "\n");
                // The return type has no place for an error, and a table lacking an entry would
                // make a built-in look unknown, so the process ends here. The message is written
                // first and takes the name from the entry, because a failed parse gives no
                // definition to take it from.
                std::abort();
            }
            all.push_back(std::move(*parsed));
        }
        return all;
    }();
    return table;
}

// Scans the table in order and compares whole names, so "Architect" and "arch" find nothing. The
// match is returned as a copy, which lets find_agent move out of it without touching the shared
// table.
std::optional<AgentDefinition> find_builtin_agent(std::string_view name) {
    for (const auto& agent : init_builtin_agents())
        if (agent.name == name) return agent;
    return std::nullopt;
}

// Returning by value copies the whole table, so a caller may sort or change its result. Code that
// only reads can use init_builtin_agents() and avoid the copy.
std::vector<AgentDefinition> builtin_agents() { return init_builtin_agents(); }

// Walks `pack` instead of the table, so asking for the names parses nothing and cannot abort. The
// order matches builtin_agents(), since the table is filled from the same array.
std::vector<std::string> builtin_agent_names() {
    std::vector<std::string> names;
    for (const auto& entry : pack) names.emplace_back(entry.name);
    return names;
}

// Looks at built-ins only and reports no origin; resolve_agent_option is the variant that also
// reads user files. Both spell out the same text for an unknown name, so a change to one belongs
// in the other.
std::expected<std::optional<AgentDefinition>, std::string>
resolve_builtin_agent_option(const std::optional<std::string>& name) {
    // Success holding an empty optional means the option was not given. An option given as an
    // empty string is different: no built-in has that name, so it ends in the error below.
    if (!name) return std::optional<AgentDefinition>();
    if (auto found = find_builtin_agent(*name)) return found;
    return std::unexpected("unknown built-in agent '" + *name + "'. Run --list-agents for the full list.");
}

std::expected<std::optional<FoundAgent>, AgentPackError>
find_agent(std::string_view name, const std::optional<std::filesystem::path>& user_dir) {
    // Built-ins come first, before the name is checked or the disk is touched. For "architect" a
    // file architect.toml in the user directory is therefore not opened.
    if (auto builtin = find_builtin_agent(name)) return FoundAgent{std::move(*builtin), AgentOrigin::Builtin};
    // A name that breaks the slug rule, such as "My Agent", counts as not found here, whereas
    // load_user_agent would answer with InvalidName. The check also comes before the name is used
    // to build a path.
    if (!user_dir || !validate_agent_name(name)) return std::optional<FoundAgent>();
    std::error_code ec;
    // Separates "no such agent" from "an agent that cannot be read". Without it, a mistyped name
    // would come back as a read error from load_user_agent instead of an empty result. The
    // overload with `ec` does not throw, and a status that cannot be determined gives false, so it
    // counts as not found.
    if (!std::filesystem::exists(*user_dir / (std::string(name) + ".toml"), ec)) return std::optional<FoundAgent>();
    // Checks the name again and reads the file. If the file disappears after the test above, the
    // result is a Read error, not an empty one.
    auto loaded = load_user_agent(*user_dir, name);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The definition is handed on as parsed, so its `name` may differ from the name that was
    // looked up. A caller that needs the looked-up name has to keep it.
    return FoundAgent{std::move(*loaded), AgentOrigin::User};
}

// Turns the three outcomes of find_agent into an answer for the command line: a found agent passes
// through, an empty result becomes the unknown-agent text, and an error gets the agent's name in
// front. For a file mine.toml that does not parse, the text begins "agent 'mine': failed to parse
// manifest: ".
std::expected<std::optional<FoundAgent>, std::string>
resolve_agent_option(const std::optional<std::string>& name, const std::optional<std::filesystem::path>& user_dir) {
    if (!name) return std::optional<FoundAgent>();
    auto found = find_agent(*name, user_dir);
    // `!found` asks whether the lookup failed, and `!*found` on the next line whether it found
    // nobody. The order matters, because dereferencing an expected that holds an error is
    // undefined.
    if (!found) return std::unexpected("agent '" + *name + "': " + found.error().display());
    if (!*found) return std::unexpected("unknown built-in agent '" + *name + "'. Run --list-agents for the full list.");
    return std::move(*found);
}

// Lists the built-ins only; user agents come from list_user_agents. The text is returned, not
// printed, and each line ends with a line break, the last one included.
std::string list_agents_text() {
    std::string out;
    for (const auto& agent : init_builtin_agents()) {
        // A copy, because the padding must not alter the name in the shared table.
        std::string line = agent.name;
        // Pads only a shorter name, since resize would cut a longer one down to 24 characters.
        // "architect" has 9 characters and gets 15 spaces; the longest name in the pack,
        // "incident-commander", has 18 and gets 6. With the two separating spaces, both
        // descriptions start after 26 characters. A name longer than 24 would push its own
        // description to the right.
        if (line.size() < 24) line.resize(24, ' ');
        out += line + "  " + agent.description + "\n";
    }
    return out;
}

} // namespace qorva_agents_pack
