/*
 * Turns the program's arguments into a Cli record, or into a CliExit with the text, stream and
 * exit code to end with; help and version requests take that second way too. parse_cli leads:
 * pre_scan splits off the prompt, build_level describes the commands to CLI11, and collect copies
 * the matches into a chain of Parsed levels. CLI11 does little more than matching, since
 * check_level judges values, conflicts and missing arguments. read_cli and read_command run last
 * and rely on those checks having passed. The CommandSpec tree is referred to by pointer
 * throughout and has to outlive the levels.
 */
#include <qorva_cli/cli.hpp>

#include "command_tree.hpp"

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_swarm/fleet.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>


#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <memory>

namespace qorva_cli {

using detail::ArgSpec;
using detail::CommandSpec;
using detail::ValueKind;

namespace {

// The order has to match the alternatives of the Commands variant, because subcommand_name uses
// the variant's index as the position in this table. A new command needs its name at the same
// place in both.
constexpr std::string_view kSubcommandNames[] = {
    "models", "plugin", "mcp-serve", "swarm", "workflow",    "project-context", "init",
    "acp",    "agent",  "cron",      "self-update", "setup", "auth", "trust"};

} // namespace

// Compares exactly and knows canonical names only, which is why plainly_one_shot tests the
// workflow alias separately.
bool is_subcommand_name(std::string_view name) {
    for (auto known : kSubcommandNames)
        if (known == name) return true;
    return false;
}

std::string_view subcommand_name(const Commands& command) { return kSubcommandNames[command.index()]; }

// Decides from the words alone, without a parse, and errs towards false. After the program name,
// "--force fix it" gives true because "fix" is the first word that is not a listed flag. "--model
// x hi" gives false, since "--model" is not in the list; a full parse may still find a prompt
// there.
bool plainly_one_shot(std::span<const std::string> args) {
    // Each of these takes no value, so the word after it cannot belong to it. A flag that takes
    // one must not be added here, or its value would be read as the start of the prompt.
    constexpr std::string_view kOneShotFlags[] = {"--no-color", "--auto-approve", "--force", "--continue"};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (std::ranges::find(kOneShotFlags, word) != std::end(kOneShotFlags)) continue;
        // The top level's first plain word starts the prompt, unless it names a command.
        return !word.starts_with('-') && !qorva_base::trim(word).empty() && word != "help" &&
               word != detail::kWorkflowAlias && !is_subcommand_name(word);
    }
    return false;
}

// Joins the words with single spaces: "fix", "the", "bug" become "fix the bug". The space depends
// on the text so far, so empty words at the front add none.
std::string prompt_text(const Cli& cli) {
    std::string out;
    for (const auto& word : cli.prompt) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

namespace {

/// One command level of a parse: the values given for each argument id and the chosen
/// subcommand.
struct Parsed {
    // Points into the tree built by parse_cli and has to be set before value() is called, which
    // looks up defaults through it.
    const CommandSpec* spec = nullptr;
    // The program's name followed by the canonical names of the chosen subcommands, as the usage
    // and help texts show them.
    std::vector<std::string> path;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    // How often an argument stood on the command line. A value taken from the environment leaves
    // its count at 0.
    std::map<std::string, std::size_t, std::less<>> counts;
    // Words that CLI11 could not match at this level; check_level turns the first of them into an
    // error.
    std::vector<std::string> extras;
    /// The ids whose value came from their environment variable, not the command line.
    std::set<std::string, std::less<>> from_environment;
    bool help = false;      ///< -h: the short help
    bool help_long = false; ///< --help: the long help
    bool version = false;
    // The chosen subcommand's level, or null at the end of the chain. parse_cli follows these
    // pointers from the top down.
    std::unique_ptr<Parsed> sub;
    /// The words after `help`, when the chosen subcommand is the help subcommand.
    std::optional<std::vector<std::string>> help_words;

    // Looks at the command line alone, so a value from the environment neither triggers a conflict
    // nor satisfies a required argument.
    [[nodiscard]] bool given(std::string_view id) const {
        auto it = counts.find(id);
        return it != counts.end() && it->second > 0;
    }
    // The command line comes first, then the environment, which collect has put in the same map,
    // and last the default from the spec. Of several values the first is returned.
    [[nodiscard]] std::optional<std::string> value(std::string_view id) const {
        auto it = values.find(id);
        if (it == values.end() || it->second.empty()) {
            const ArgSpec* arg = spec->find_arg(id);
            if (arg != nullptr && arg->default_value) return arg->default_value;
            return std::nullopt;
        }
        return it->second.front();
    }
    [[nodiscard]] qorva_config::OverrideOrigin origin(std::string_view id) const {
        return from_environment.contains(id) ? qorva_config::OverrideOrigin::Variable : qorva_config::OverrideOrigin::Option;
    }
    // Gives no default, unlike value(), so check_level, which reads through this method, does not
    // check the defaults of the spec.
    [[nodiscard]] std::vector<std::string> all(std::string_view id) const {
        auto it = values.find(id);
        return it == values.end() ? std::vector<std::string>{} : it->second;
    }
};

/// A usage error of the command at `level`.
struct UsageError {
    std::string message;
    const Parsed* level;
};

// Usage errors end with code 2 on the error stream, whereas requested help and version texts end
// with 0 on standard output.
CliExit usage_exit(std::string_view message, const CommandSpec& command,
                   const std::vector<std::string>& path) {
    return CliExit{2, CliExit::Stream::Err, detail::render_usage_error(message, command, path)};
}

// --- value checks ----------------------------------------------------------------------------

/// Parses decimal digits with an optional leading "+" into 64 bits.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
    // Checked before the conversion so that the two failures get different messages: "12x" has an
    // invalid digit, while 18446744073709551616, one above the 64-bit maximum, is too large.
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected("number too large to fit in target type");
    return value;
}

/// A signed decimal integer ("+" or "-" allowed) that must lie in 0..4294967295.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    // The wider type lets 4294967296 be read and then refused with the range message. Only numbers
    // beyond 9223372036854775807 are reported as too large.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected("number too large to fit in target type");
    // The sign was cut off before the conversion, so "-3" is read as 3 and negated here, then
    // refused as out of range. "-0" gives 0 and is accepted. The negation cannot overflow, since
    // the value read is not negative.
    if (negative) value = -value;
    if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::unexpected(fmt::format("{} is not in 0..=4294967295", value));
    return static_cast<std::uint32_t>(value);
}

/// The usage-error message for a value that the argument refuses, or nothing when it is fine.
std::optional<std::string> check_value(const ArgSpec& arg, const std::string& value) {
    const std::string display = detail::arg_display(arg);
    auto invalid = [&](std::string_view reason) {
        return fmt::format("invalid value '{}' for '{}': {}", qorva_base::to_utf8_lossy(value),
                           display, reason);
    };
    // Paths are exempt because a file name on Linux may hold bytes that are not UTF-8. The
    // messages show such bytes in a lossy form, so the output stays valid text.
    if (!qorva_base::is_valid_utf8(value) && arg.kind != ValueKind::Path)
        return std::string("invalid UTF-8 was detected in one or more arguments");
    switch (arg.kind) {
    case ValueKind::Flag:
    case ValueKind::Text: return std::nullopt;
    case ValueKind::Path:
        // An empty path counts as no value, while an empty Text argument passes.
        if (value.empty())
            return fmt::format("a value is required for '{}' but none was supplied", display);
        return std::nullopt;
    case ValueKind::U32: {
        auto parsed = parse_u32(value);
        if (!parsed) return invalid(parsed.error());
        return std::nullopt;
    }
    case ValueKind::U64: {
        auto parsed = parse_u64(value);
        if (!parsed) return invalid(parsed.error());
        return std::nullopt;
    }
    case ValueKind::Workers: {
        auto parsed = parse_u64(value);
        if (!parsed) return invalid(parsed.error());
        // A count of 0 is refused here as well as one above the fleet limit, so u64_of later hands
        // on a number within that range.
        if (*parsed < 1 || *parsed > qorva_swarm::fleet_cap)
            return invalid(fmt::format("{} is not in 1..={} (the fleet limit)", *parsed, qorva_swarm::fleet_cap));
        return std::nullopt;
    }
    case ValueKind::Reduce: {
        auto parsed = parse_reduce_mode(value);
        if (!parsed) return invalid(parsed.error());
        return std::nullopt;
    }
    case ValueKind::Choice:
        for (const auto& choice : arg.choices)
            if (choice == value) return std::nullopt;
        return invalid(fmt::format("[possible values: {}]", fmt::join(arg.choices, ", ")));
    }
    return std::nullopt;
}

// --- pre-scan --------------------------------------------------------------------------------

struct Split {
    // Kept in the order typed; parse_cli reverses the list just before CLI11 gets it.
    std::vector<std::string> parser_args; ///< for CLI11, without the program name
    std::vector<std::string> prompt;
    /// The top-level subcommand the command line names (null: none, or `help`).
    const CommandSpec* subcommand = nullptr;
};

/// Separates the prompt words from the rest and refuses "--flag=value" at every level. The
/// first argument that is neither an option nor an option's value decides: a subcommand name
/// (or `help`) starts the subcommand, anything else is the first prompt word.
std::expected<Split, CliExit> pre_scan(std::span<const std::string> args, const CommandSpec& top,
                                       const std::string& bin) {
    // If `--model` takes a value, "--model m fix --force" gives the parser "--model" and "m", and
    // the prompt "fix" and "--force". Once the prompt has begun, each later word belongs to it,
    // even one that looks like an option.
    Split split;
    const CommandSpec* current = &top;
    std::vector<std::string> path{bin};
    std::size_t i = 1;
    auto rest_to_parser = [&](std::size_t from) {
        for (std::size_t j = from; j < args.size(); ++j) split.parser_args.push_back(args[j]);
    };
    while (i < args.size()) {
        const std::string& a = args[i];
        if (a == "--") {
            // At the top level "--" itself is dropped and the rest becomes the prompt. Inside a
            // subcommand it is passed on with the rest, because there the words after it are
            // arguments for CLI11 to match.
            if (current == &top) {
                split.prompt.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            } else {
                rest_to_parser(i);
            }
            return split;
        }
        if (a.size() > 2 && a.starts_with("--")) {
            const auto eq = a.find('=');
            // For "--model=x" the equals sign is at index 7, so five characters from index 2 give
            // "model". Without an equals sign the rest of the word is the name.
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const ArgSpec* arg = current->find_long(name);
            split.parser_args.push_back(a);
            ++i;
            // An unknown option is passed on without taking the next word. CLI11 leaves it among
            // the extras, and check_level reports it.
            if (arg == nullptr) continue;
            if (!arg->takes_value() && eq != std::string::npos) {
                return std::unexpected(usage_exit(
                    fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                qorva_base::to_utf8_lossy(a.substr(eq + 1)), name),
                    *current, path));
            }
            if (arg->takes_value() && eq == std::string::npos) {
                // An argument that begins with "-" is the next option, never this one's value.
                if (i == args.size() || args[i].starts_with("-")) {
                    return std::unexpected(usage_exit(
                        fmt::format("a value is required for '{}' but none was supplied",
                                    detail::arg_display(*arg)),
                        *current, path));
                }
                // The value is consumed together with its option; otherwise the loop would take it
                // for a subcommand or for the first word of the prompt.
                split.parser_args.push_back(args[i]);
                ++i;
            }
            continue;
        }
        if (a.size() > 1 && a.front() == '-') {
            split.parser_args.push_back(a);
            ++i;
            // Walks the letters of a cluster up to the first one that takes a value. If that is
            // the last letter, the next word is the value. Otherwise the remaining letters are: in
            // "-abc", when b takes a value, "c" is that value and is not looked up as an option.
            for (std::size_t j = 1; j < a.size(); ++j) {
                const ArgSpec* arg = current->find_short(a[j]);
                if (arg == nullptr || !arg->takes_value()) continue;
                if (j + 1 == a.size()) {
                    if (i == args.size() || args[i].starts_with("-")) {
                        return std::unexpected(usage_exit(
                            fmt::format("a value is required for '{}' but none was supplied",
                                        detail::arg_display(*arg)),
                            *current, path));
                    }
                    split.parser_args.push_back(args[i]);
                    ++i;
                }
                break;
            }
            continue;
        }
        // A plain word.
        if (a == "help" && current->has_subcommands()) {
            // The words after `help` are command names for help_subcommand, so they are handed
            // over without looking for options or subcommands among them.
            rest_to_parser(i);
            return split;
        }
        if (const CommandSpec* sub = current->find_subcommand(a)) {
            // Recorded for the top level alone, because build_level leaves out unchosen commands
            // just there and builds the levels below in full.
            if (current == &top) split.subcommand = sub;
            current = sub;
            // The canonical name goes into the path even when an alias was typed, while the parser
            // gets the word as typed.
            path.push_back(sub->name);
            split.parser_args.push_back(a);
            ++i;
            continue;
        }
        // At the top level the first plain word that names no command starts the prompt. Below it,
        // a plain word is a positional argument and the scan goes on.
        if (current == &top) {
            split.prompt.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            return split;
        }
        split.parser_args.push_back(a);
        ++i;
    }
    return split;
}

// --- CLI11 ----------------------------------------------------------------------------------

struct Level {
    // Ties a command's spec to its CLI11 objects. The raw pointers refer to objects owned by the
    // CLI::App and to the spec tree, so a Level must not be used after either is gone.
    const CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::map<std::string, CLI::Option*, std::less<>> options;
    CLI::Option* help = nullptr;
    CLI::Option* help_long = nullptr;
    CLI::Option* version = nullptr;
    std::vector<std::unique_ptr<Level>> subs;
    CLI::App* help_app = nullptr;
};

// Builds the name list in CLI11's notation: short name m, long name model and hidden alias mod
// give "-m,--model,--mod". A positional argument is its bare id, which CLI11 recognizes by the
// missing dashes.
std::string cli11_names(const ArgSpec& arg) {
    if (arg.positional()) return arg.id;
    std::string names;
    if (arg.short_name != 0) names = fmt::format("-{},", arg.short_name);
    names += "--" + arg.long_name;
    for (const auto& alias : arg.hidden_aliases) names += ",--" + alias;
    return names;
}

/// The level of `spec` and, below it, the levels of its subcommands; with `only_subcommand`,
/// of that one alone (null: of none). The pre-scan has already chosen the top level's
/// subcommand, the only one CLI11 can then match, so a run builds the one it uses: every level
/// costs CLI11 an option object per argument, and the program has over a hundred.
void build_level(Level& level, CLI::App& app, const CommandSpec& spec, bool every_subcommand = true,
                 const CommandSpec* only_subcommand = nullptr) {
    level.spec = &spec;
    level.app = &app;
    // Removes CLI11's own help flag, which would end the parse with an exception and treat both
    // spellings alike. The two plain flags below are counted instead, so that -h and --help can
    // give different texts.
    app.set_help_flag();
    // Unmatched words are collected instead of ending the parse, which leaves the wording of the
    // error to check_level.
    app.allow_extras(true);
    // Allows no subcommand at all, since parse_cli reports a missing one itself. The upper limit
    // of one lets collect stop after the first chosen subcommand.
    app.require_subcommand(0, 1);
    level.help = app.add_flag("-h");
    level.help->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    level.help_long = app.add_flag("--help");
    level.help_long->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (spec.has_version) {
        level.version = app.add_flag("-V,--version");
        level.version->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    for (const auto& arg : spec.args) {
        if (arg.swallow) continue; // the prompt words never reach CLI11
        CLI::Option* opt = nullptr;
        if (arg.takes_value()) {
            // The callback accepts whatever it is given. The texts are read later through
            // results() and judged by check_value, so no conversion happens inside CLI11.
            opt = app.add_option(cli11_names(arg), [](const CLI::results_t&) { return true; });
            opt->expected(1);
            // Each occurrence takes exactly one value; the words after it stay free for positional
            // arguments.
            opt->allow_extra_args(false);
        } else {
            opt = app.add_flag(cli11_names(arg));
            opt->disable_flag_override();
        }
        // Repeats are let through and counted, so that check_level can refuse them in its own
        // words or accept them where the spec allows several.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        level.options.emplace(arg.id, opt);
    }
    for (const auto& sub_spec : spec.subcommands) {
        if (!every_subcommand && &sub_spec != only_subcommand) continue;
        CLI::App* sub = app.add_subcommand(sub_spec.name);
        for (const auto& alias : sub_spec.visible_aliases) sub->alias(alias);
        auto child = std::make_unique<Level>();
        // The recursion uses the default arguments, so below the chosen command its complete
        // subtree is built.
        build_level(*child, *sub, sub_spec);
        level.subs.push_back(std::move(child));
    }
    if (spec.has_subcommands()) {
        level.help_app = app.add_subcommand("help");
        level.help_app->set_help_flag();
        // The extras of this helper command are the words typed after `help`, which collect saves
        // in help_words.
        level.help_app->allow_extras(true);
    }
}

// Reads the state of the CLI11 objects, so it has to run after the parse. It descends into the
// chosen subcommand and builds one Parsed per level.
void collect(const Level& level, Parsed& out, const qorva_base::Environment& env) {
    out.spec = level.spec;
    out.help = level.help->count() > 0;
    out.help_long = level.help_long->count() > 0;
    out.version = level.version != nullptr && level.version->count() > 0;
    // The false keeps the extras of deeper levels out, so each error is reported by the command it
    // belongs to.
    out.extras = level.app->remaining(false);
    for (const auto& [id, opt] : level.options) {
        out.counts[id] = opt->count();
        const ArgSpec& arg = *level.spec->find_arg(id);
        // A flag is fully described by its count, so it gets no entry among the values.
        if (!arg.takes_value()) continue;
        out.values[id] = opt->results();
        // The environment fallback: read when the option is absent; an empty value is absent.
        if (opt->count() == 0 && arg.env) {
            if (auto from_env = env.get(*arg.env); from_env && !from_env->empty()) {
                // Put in the same map as typed values, so check_level tests it too. Its count
                // stays 0, and from_environment lets origin() tell the two sources apart.
                out.values[id] = {*from_env};
                out.from_environment.insert(id);
            }
        }
    }
    for (CLI::App* chosen : level.app->get_subcommands()) {
        if (chosen == level.help_app) {
            out.help_words = chosen->remaining(false);
            break;
        }
        for (const auto& sub : level.subs) {
            if (sub->app != chosen) continue;
            out.sub = std::make_unique<Parsed>();
            out.sub->path = out.path;
            out.sub->path.push_back(sub->spec->name);
            collect(*sub, *out.sub, env);
        }
        break;
    }
}

/// Maps a CLI11 parse failure (a missing value, a refused flag value) to our usage error.
CliExit map_cli11_error(const CLI::ParseError& error, const Level& top, const std::string& bin) {
    // CLI11 gives just a message, so the option is recovered from its text. The example below cuts
    // at the first colon or space and yields "--resume".
    const std::string what = error.what();
    // CLI11 names the option first: "--resume: 1 required TEXT missing".
    const std::string name = what.substr(0, what.find_first_of(": "));
    // Find the deepest level that knows the option, for its usage line.
    const Level* level = &top;
    std::vector<std::string> path{bin};
    const ArgSpec* arg = nullptr;
    std::vector<std::pair<const Level*, std::vector<std::string>>> stack{{&top, path}};
    while (!stack.empty()) {
        auto [candidate, candidate_path] = stack.back();
        stack.pop_back();
        for (const auto& spec_arg : candidate->spec->args) {
            if (!spec_arg.positional() && ("--" + spec_arg.long_name == name ||
                                           fmt::format("-{}", spec_arg.short_name) == name)) {
                // Levels that were not part of this command line are ignored, so an option of the
                // same name in another subcommand is not blamed. Parents are taken from the stack
                // before their children, so a match further down replaces one above.
                if (candidate->app->parsed() || candidate == &top) {
                    level = candidate;
                    path = candidate_path;
                    arg = &spec_arg;
                }
            }
        }
        for (const auto& sub : candidate->subs) {
            auto sub_path = candidate_path;
            sub_path.push_back(sub->spec->name);
            stack.emplace_back(sub.get(), std::move(sub_path));
        }
    }
    // A refused flag value keeps CLI11's own message; other failures of a known option are
    // reported as a missing value.
    if (arg != nullptr && what.find("flag override") == std::string::npos) {
        return usage_exit(fmt::format("a value is required for '{}' but none was supplied",
                                      detail::arg_display(*arg)),
                          *level->spec, path);
    }
    return usage_exit(what, *level->spec, path);
}

// --- checks after matching -------------------------------------------------------------------

std::optional<std::string> check_level(const Parsed& level) {
    // Returns the first problem in a fixed order: unmatched words, repeats, bad values, conflicts,
    // then missing arguments. Unmatched words lead because a mistyped name often causes the later
    // problems as well.
    const CommandSpec& spec = *level.spec;
    if (!level.extras.empty()) {
        const std::string& first = level.extras.front();
        // A plain word at a level with subcommands is taken for a mistyped command; anything else
        // is an unexpected argument.
        if (!first.starts_with("-") && spec.has_subcommands())
            return fmt::format("unrecognized subcommand '{}'", qorva_base::to_utf8_lossy(first));
        return fmt::format("unexpected argument '{}' found", qorva_base::to_utf8_lossy(first));
    }
    for (const auto& arg : spec.args) {
        if (arg.swallow || arg.multiple) continue;
        if (level.counts.count(arg.id) != 0 && level.counts.at(arg.id) > 1)
            return fmt::format("the argument '{}' cannot be used multiple times",
                               detail::arg_display(arg));
    }
    for (const auto& arg : spec.args) {
        if (!arg.takes_value() || arg.swallow) continue;
        for (const auto& value : level.all(arg.id))
            if (auto problem = check_value(arg, value)) return problem;
    }
    for (const auto& arg : spec.args) {
        if (!level.given(arg.id)) continue;
        // The lists of all given arguments are searched, so it is enough that one side of a pair
        // names the other.
        for (const auto& other_id : arg.conflicts) {
            if (!level.given(other_id)) continue;
            return fmt::format("the argument '{}' cannot be used with '{}'",
                               detail::arg_display(arg),
                               detail::arg_display(*spec.find_arg(other_id)));
        }
    }
    // Missing arguments are gathered before reporting, so that the user sees the whole list at
    // once.
    std::vector<std::string> missing;
    for (const auto& arg : spec.args) {
        if (arg.required && !arg.swallow && !level.given(arg.id))
            missing.push_back(detail::arg_display(arg));
        if (!level.given(arg.id)) continue;
        // Each id listed here has to belong to the same command, because the result of find_arg is
        // dereferenced without a test.
        for (const auto& needed : arg.requires_ids)
            if (!level.given(needed)) missing.push_back(detail::arg_display(*spec.find_arg(needed)));
    }
    if (!missing.empty()) {
        std::string message = "the following required arguments were not provided:";
        for (const auto& m : missing) message += "\n  " + m;
        return message;
    }
    return std::nullopt;
}

// Tells a bare command from one with arguments. Values from the environment do not count as given.
bool nothing_given(const Parsed& level) {
    for (const auto& [id, count] : level.counts)
        if (count > 0) return false;
    return level.extras.empty();
}

// --- record readers --------------------------------------------------------------------------

std::optional<std::filesystem::path> opt_path(const Parsed& p, std::string_view id) {
    auto v = p.value(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
}

// Meant for arguments that are required or have a default, where check_level has done its work;
// the empty string is just the fallback.
std::string req(const Parsed& p, std::string_view id) { return p.value(id).value_or(""); }

// The text has normally been checked as a number already. A missing value and one that does not
// parse both give 0.
std::uint64_t u64_of(const Parsed& p, std::string_view id) {
    return parse_u64(p.value(id).value_or("0")).value_or(0);
}

std::optional<std::uint32_t> opt_u32(const Parsed& p, std::string_view id) {
    auto v = p.value(id);
    if (!v) return std::nullopt;
    return parse_u32(*v).value_or(0);
}

// Needs a chosen subcommand. parse_cli has refused commands that need one and lack it, so the
// pointer is set by the time the readers run.
const Parsed& sub_of(const Parsed& p) { return *p.sub; }

// Turns a checked level into its record. The last branch of each group takes whatever name is
// left, as "remove" does under plugin and "auth" does for the whole function. A new subcommand
// therefore needs its own test before that branch, or it would be read as another command.
Commands read_command(const Parsed& p) {
    const std::string& name = p.spec->name;
    if (name == "models") {
        return ModelsCommand{ModelsList{sub_of(p).value("provider")}};
    }
    if (name == "plugin") {
        PluginArgs args;
        args.install_root = opt_path(p, "install_root");
        const Parsed& s = sub_of(p);
        const std::string& sub = s.spec->name;
        if (sub == "install")
            args.command = PluginInstall{req(s, "name"), s.value("source"), opt_path(s, "registry_dir")};
        else if (sub == "list")
            args.command = PluginList{};
        else if (sub == "available")
            args.command = PluginAvailable{opt_path(s, "registry_dir")};
        else
            args.command = PluginRemove{req(s, "name")};
        return args;
    }
    if (name == "mcp-serve") return McpServeArgs{req(p, "transport"), req(p, "bind")};
    if (name == "swarm") {
        SwarmArgs args;
        args.workers = u64_of(p, "workers");
        args.worker_command = p.value("worker_command");
        args.repo = opt_path(p, "repo");
        args.brief = opt_path(p, "brief");
        args.task = req(p, "task");
        args.base_branch = req(p, "base_branch");
        args.branch_prefix = req(p, "branch_prefix");
        args.timeout = req(p, "timeout");
        // check_value has parsed the same text for an argument of kind Reduce, so the fallback
        // matters only if the spec gives it another kind.
        args.reduce = parse_reduce_mode(req(p, "reduce")).value_or(ReduceMode::Mesh);
        return args;
    }
    if (name == "workflow") {
        const Parsed& s = sub_of(p);
        if (s.spec->name == "validate") return WorkflowCommand{WorkflowValidate{req(s, "file")}};
        if (s.spec->name == "list") return WorkflowCommand{WorkflowList{}};
        return WorkflowCommand{WorkflowRun{req(s, "name")}};
    }
    if (name == "project-context") return ProjectContextCommand{};
    if (name == "trust") return TrustCommand{opt_path(p, "dir")};
    if (name == "init")
        return InitArgs{p.given("force"), p.value("model"), p.given("skip_context"),
                        opt_path(p, "root")};
    if (name == "acp") {
        const Parsed& s = sub_of(p);
        if (s.spec->name == "serve") {
            return AcpArgs{AcpServe{req(s, "bind"), s.value("provider"), s.value("model"),
                                    s.value("api_key"), s.given("allow_all_tools"), std::nullopt}};
        }
        AcpRequest request;
        request.base_url = req(s, "base_url");
        const Parsed& r = sub_of(s);
        const std::string& sub = r.spec->name;
        if (sub == "create-session")
            request.command = AcpCreateSession{r.value("model")};
        else if (sub == "list-sessions")
            request.command = AcpListSessions{};
        else if (sub == "get-session")
            request.command = AcpGetSession{req(r, "session_id")};
        else if (sub == "delete-session")
            request.command = AcpDeleteSession{req(r, "session_id")};
        else
            request.command = AcpSend{req(r, "session_id"), req(r, "text")};
        return AcpArgs{std::move(request)};
    }
    if (name == "agent") {
        const Parsed& s = sub_of(p);
        const std::string& sub = s.spec->name;
        if (sub == "create") {
            return AgentCommand{AgentCreate{req(s, "name"), s.value("inherit_from"),
                                            s.value("description"), s.value("system_prompt"),
                                            s.value("model"), opt_u32(s, "max_turns"),
                                            s.all("tool"), s.given("force")}};
        }
        if (sub == "list") return AgentCommand{AgentList{s.given("builtins")}};
        if (sub == "show") return AgentCommand{AgentShow{req(s, "name")}};
        if (sub == "edit") return AgentCommand{AgentEdit{req(s, "name")}};
        return AgentCommand{AgentDelete{req(s, "name"), s.given("yes")}};
    }
    if (name == "cron") {
        const Parsed& s = sub_of(p);
        const std::string& sub = s.spec->name;
        if (sub == "list") return CronCommand{CronList{}};
        if (sub == "add")
            return CronCommand{CronAdd{req(s, "expression"), s.value("slash"), s.value("channel"),
                                       s.value("text"), s.value("skill"), s.value("args")}};
        if (sub == "remove") return CronCommand{CronRemove{{req(s, "id")}}};
        if (sub == "enable") return CronCommand{CronEnable{{req(s, "id")}}};
        if (sub == "disable") return CronCommand{CronDisable{{req(s, "id")}}};
        if (sub == "status") return CronCommand{CronStatus{{req(s, "id")}}};
        if (sub == "history") return CronCommand{CronHistory{req(s, "id"), u64_of(s, "limit")}};
        if (sub == "logs") return CronCommand{CronLogs{req(s, "id"), u64_of(s, "limit")}};
        return CronCommand{CronDaemon{}};
    }
    if (name == "self-update") return SelfUpdateCommand{p.given("check_only")};
    if (name == "setup") return SetupCommand{};
    const Parsed& s = sub_of(p);
    if (s.spec->name == "list") return AuthCommand{AuthList{}};
    if (s.spec->name == "add")
        return AuthCommand{AuthAdd{req(s, "provider"), req(s, "key"), s.given("no_validate")}};
    return AuthCommand{AuthRemove{req(s, "provider")}};
}

// The prompt comes straight from pre_scan, because its words were kept away from CLI11 and do not
// appear in `p`.
Cli read_cli(const Parsed& p, std::vector<std::string> prompt) {
    Cli cli;
    cli.provider = p.value("provider");
    cli.api_key = p.value("api_key");
    // Variable means that the value came from the environment. Anything else is Option, even when
    // no value was given at all.
    cli.api_key_origin = p.origin("api_key");
    cli.base_url = p.value("base_url");
    cli.base_url_origin = p.origin("base_url");
    cli.model = p.value("model");
    cli.agent = p.value("agent");
    cli.list_agents = p.given("list_agents");
    cli.max_tokens = opt_u32(p, "max_tokens");
    // Without a value the record keeps its own default for max_turns.
    if (auto v = p.value("max_turns")) cli.max_turns = parse_u64(*v).value_or(0);
    cli.system_prompt = p.value("system_prompt");
    cli.profile = p.value("profile");
    cli.auto_approve = p.given("auto_approve");
    cli.force = p.given("force");
    cli.project_dir = opt_path(p, "project_dir");
    cli.resume = p.value("resume");
    cli.continue_latest = p.given("continue_latest");
    cli.session_id = p.value("session_id");
    cli.list_sessions = p.given("list_sessions");
    cli.no_color = p.given("no_color");
    cli.json_stream = p.given("json_stream");
    cli.no_tui = p.given("no_tui");
    cli.init_config = p.given("init_config");
    cli.config_path = p.given("config_path");
    cli.skills_path = p.given("skills_path");
    cli.doctor = p.given("doctor");
    cli.skills_audit = p.given("skills_audit");
    cli.skills_audit_stale_days = u64_of(p, "skills_audit_stale_days");
    cli.skills_promote = p.value("skills_promote");
    cli.skills_archive = p.value("skills_archive");
    cli.memory_show = p.value("memory_show");
    cli.replay = opt_path(p, "replay");
    cli.replay_diff = opt_path(p, "replay_diff");
    cli.replay_force_version_skew = p.given("replay_force_version_skew");
    cli.compaction = p.value("compaction");
    cli.toon = p.given("toon");
    cli.online_evolution = p.given("online_evolution");
    cli.prompt = std::move(prompt);
    // The name is tested first because read_command treats an unknown name as `auth`.
    if (p.sub && is_subcommand_name(p.sub->spec->name)) cli.command = read_command(*p.sub);
    // The server's engines take the provider, model and endpoint every other mode does: the
    // top-level `--provider`, `--model` and `--base-url` (or `PROVIDER`, `MODEL`, `BASE_URL`),
    // after the server's own flags.
    if (auto* acp = cli.command ? std::get_if<AcpArgs>(&*cli.command) : nullptr) {
        if (auto* serve = std::get_if<AcpServe>(acp)) {
            serve->base_url = cli.base_url;
            // The server's own choice wins: the top-level provider and model fill in only where it
            // has none. The endpoint above is copied without such a test.
            if (!serve->provider) serve->provider = cli.provider;
            if (!serve->model) serve->model = cli.model;
        }
    }
    return cli;
}

/// Answers `help [COMMAND]...`: the help of the named command, or a usage error.
CliExit help_subcommand(const CommandSpec& from, std::vector<std::string> path,
                        const std::vector<std::string>& words, const qorva_base::Environment& env) {
    // Walks down one word at a time: "help agent create" ends at the spec of `create`, with both
    // names added to the path. Without words it shows the help of the command it started from.
    const CommandSpec* current = &from;
    for (const auto& word : words) {
        const CommandSpec* next = current->find_subcommand(word);
        if (next == nullptr) {
            // A bare spec named "help" makes the usage line of the error speak of the help
            // command, not of the command whose name was not found.
            CommandSpec help_spec;
            help_spec.name = "help";
            auto help_path = path;
            help_path.push_back("help");
            return usage_exit(
                fmt::format("unrecognized subcommand '{}'", qorva_base::to_utf8_lossy(word)),
                help_spec, help_path);
        }
        current = next;
        path.push_back(next->name);
    }
    return CliExit{0, CliExit::Stream::Out, detail::render_help(*current, path, true, env)};
}

/// A level's `help` flag, its `help` subcommand and its missing sub-subcommand.
std::optional<CliExit> level_requests(const Parsed& level, const qorva_base::Environment& env) {
    // Help is tested before version, so a line that asks for both gets the help. With both
    // spellings given, the long text is shown.
    if (level.help || level.help_long)
        return CliExit{0, CliExit::Stream::Out,
                       detail::render_help(*level.spec, level.path, level.help_long, env)};
    if (level.version)
        return CliExit{0, CliExit::Stream::Out, fmt::format("{} {}\n", kProgramName, kVersion)};
    return std::nullopt;
}

} // namespace

std::expected<Cli, CliExit> parse_cli(std::span<const std::string> args,
                                      const qorva_base::Environment& env) {
    const CommandSpec top = detail::build_command_spec();
    // Only the file name is kept, so "/opt/bin/tool" is shown as "tool". An empty argument list or
    // an empty name falls back to kProgramName.
    std::string bin = args.empty() ? std::string(kProgramName)
                                   : std::filesystem::path(args.front()).filename().string();
    if (bin.empty()) bin = std::string(kProgramName);

    auto split = pre_scan(args, top, bin);
    if (!split) return std::unexpected(split.error());

    CLI::App app;
    Level root;
    build_level(root, app, top, false, split->subcommand);
    // CLI11's parse of a vector takes the arguments from the back, so they have to be handed over
    // in reverse.
    std::vector<std::string> reversed(split->parser_args.rbegin(), split->parser_args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return std::unexpected(map_cli11_error(error, root, bin));
    }

    Parsed parsed;
    parsed.path = {bin};
    collect(root, parsed, env);

    // Help and version requests win, from the top down.
    for (const Parsed* level = &parsed; level != nullptr; level = level->sub.get()) {
        // Done for the whole chain before any check, so that asking a command for help works even
        // when its required arguments are missing.
        if (auto request = level_requests(*level, env)) return std::unexpected(*request);
        if (level->help_words)
            return std::unexpected(help_subcommand(*level->spec, level->path, *level->help_words, env));
    }
    for (const Parsed* level = &parsed; level != nullptr; level = level->sub.get()) {
        // Each level is checked before the lack of a subcommand is considered, so a mistyped name
        // is reported as unrecognized and not as missing.
        if (auto problem = check_level(*level))
            return std::unexpected(usage_exit(*problem, *level->spec, level->path));
        if (level->spec->needs_subcommand && !level->sub) {
            // A command typed with nothing after it shows its short help, but on the error stream
            // and with code 2, since nothing was run. With some argument given, the message names
            // the missing subcommand instead.
            if (nothing_given(*level))
                return std::unexpected(CliExit{2, CliExit::Stream::Err,
                                               detail::render_help(*level->spec, level->path,
                                                                   false, env)});
            return std::unexpected(usage_exit(
                fmt::format("'{}' requires a subcommand but one was not provided",
                            fmt::join(level->path, " ")),
                *level->spec, level->path));
        }
    }
    // Reached only when every level has passed, which is what the readers' fallbacks and unchecked
    // pointers depend on.
    return read_cli(parsed, std::move(split->prompt));
}

} // namespace qorva_cli
