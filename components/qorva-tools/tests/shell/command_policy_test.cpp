/*
 * Checks the policy that refuses shell commands able to reveal environment variables or
 * credentials, together with the pattern list behind it, the regex wrapper, the network switch and
 * the note added to failed network commands. Tables of commands and texts pin fixed answers. Two
 * randomised tests instead compare the production result with a slower reference:
 * check_every_piece for the command policy, and the patterns compiled as written for the list
 * entries. Their generators have fixed seeds, so a failure can be repeated with the same standard
 * library. Entry numbers in tables and messages start at 1, while the list itself is indexed from
 * 0.
 */
#include <qorva_tools/shell/command_policy.hpp>

#include <qorva_tools/framework/patterns.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {
namespace {

using qorva_sandbox::NetworkPolicy;

// Runs stands for no refusal at all. Whole and Chained tell apart a match on the complete command
// from a match on one piece between separators, so the tables can pin which refusal was given and
// not just that there was one.
enum class Verdict { Runs, Whole, Chained };

// Works back from the refusal text to the case. A text that is neither constant records a failure
// through EXPECT_EQ, which does not stop the test, and is still reported as Chained.
Verdict verdict_of(std::string_view command) {
    const auto refusal = check_bash_command(command);
    if (!refusal) return Verdict::Runs;
    if (*refusal == whole_command_refusal) return Verdict::Whole;
    EXPECT_EQ(*refusal, chained_command_refusal);
    return Verdict::Chained;
}

// The Chained case breaks out to the last return, so every path returns a value. With no default
// label, compilers that warn about unhandled enumerators can point here when Verdict grows.
const char* name_of(Verdict v) {
    switch (v) {
    case Verdict::Runs:
        return "runs";
    case Verdict::Whole:
        return "whole-command refusal";
    case Verdict::Chained:
        break;
    }
    return "chained refusal";
}

// The sizes are in bytes, so the warning sign, written as three UTF-8 bytes, counts as three. A
// change to the wording that alters the length fails here; one that keeps the length can only be
// caught by the two checks on the note's content.
TEST(CommandPolicy, RefusalTextsAndNote) {
    EXPECT_EQ(whole_command_refusal.size(), 171u);
    EXPECT_EQ(chained_command_refusal.size(), 174u);
    EXPECT_EQ(no_network_note.size(), 326u);
    EXPECT_TRUE(no_network_note.starts_with("\n\n\xE2\x9A\xA0 The Bash sandbox has NO NETWORK"));
    EXPECT_NE(no_network_note.find("with operation \"search\". (To allow"), std::string_view::npos);
}

// Every case the command policy and the tool-collection patterns name, in one table.
TEST(CommandPolicy, CheckBashCommand) {
    struct Case {
        std::string command;
        Verdict verdict;
    };
    // The whole command is judged before any piece, which decides between the two refusals. "env |
    // grep PATH" is Whole although it holds a separator, while "ls; env" matches nothing as a
    // whole and is Chained because the piece " env" matches. The Runs rows guard against refusing
    // too much: "cat notes.txt | grep .env" passes because the reader and the target stand in
    // different pipeline stages.
    const std::vector<Case> cases = {
        // The environment listed whole.
        {"env", Verdict::Whole},
        {" ENV ", Verdict::Whole},
        {"Env", Verdict::Whole},
        {"env | grep PATH", Verdict::Whole},
        {"printenv", Verdict::Whole},
        {"printenv HOME", Verdict::Whole},
        {"set", Verdict::Whole},
        {"set -o posix; set", Verdict::Whole},
        {"compgen -e", Verdict::Whole},
        {"Get-ChildItem env:", Verdict::Whole},
        {"echo $env:USERNAME", Verdict::Whole},
        {"environment-check.sh", Verdict::Runs},
        {"./environment-check.sh", Verdict::Runs},
        {"set -e", Verdict::Runs},
        {"", Verdict::Runs},
        // Quoting and escapes do not hide a word.
        {"e'n'v", Verdict::Whole},
        {"pr\"i\"ntenv", Verdict::Whole},
        {"e\\nv", Verdict::Whole},
        {"ec\"h\"o $GITHUB_TOKEN", Verdict::Whole},
        // Chains.
        {"ls; env", Verdict::Chained},
        {"make && printenv", Verdict::Chained},
        {"true || set", Verdict::Chained},
        {"ls\nenv", Verdict::Chained},
        {"ls;env", Verdict::Chained},
        {"ls && printenv", Verdict::Chained},
        // Single secrets.
        {"echo $OPENAI_API_KEY", Verdict::Whole},
        {"echo $PATH", Verdict::Runs},
        {"printf '%s' \"$DB_PASSWORD\"", Verdict::Whole},
        {"printenv AWS_SECRET", Verdict::Whole},
        {"echo ${!AWS*}", Verdict::Whole},
        {"awk 'BEGIN { print ENVIRON[\"HOME\"] }'", Verdict::Whole},
        // Credential files.
        {"cat .env", Verdict::Whole},
        {"head -n 3 .env", Verdict::Whole},
        {"base64 ~/.ssh/id_ed25519", Verdict::Whole},
        {"cat .envrc", Verdict::Runs},
        {"cat secrets.txt | grep .env", Verdict::Runs},
        {"cat notes.txt | grep .env", Verdict::Runs},
        {"less ~/.aws/credentials", Verdict::Whole},
        {"cat /etc/shadow", Verdict::Whole},
        {"xxd ~/.netrc", Verdict::Whole},
        {"openssl enc -base64 -in ~/.kube/config", Verdict::Whole},
        {"cp ~/.config/quorvel-core/tokens.json /tmp", Verdict::Whole},
        {"security find-generic-password -s github", Verdict::Whole},
        // Interpreters pointed at credential directories.
        {"python3 -c \"open('$HOME/.aws/credentials').read()\"", Verdict::Whole},
        {"python -c 'print(1)' ~ '/.aws'", Verdict::Whole}, // through the de-quoted form
        {"python3 -c 'print(1)' ~/notes.txt", Verdict::Runs},
        {"python -m pip show requests", Verdict::Whole},
        {"node -e \"require('fs').readFileSync('/home/u/.ssh/id_rsa')\"", Verdict::Whole},
        {"perl -e 'print' $HOME/.gnupg/pubring.kbx", Verdict::Whole},
        {"ruby -e 'File.read(\"/Users/me/.quorvel/x\")'", Verdict::Whole},
        {"php -r 'readfile(\"~/.config/quorvel/auth\");'", Verdict::Whole},
        {"bash -c 'ls $HOME/.ssh'", Verdict::Whole},
        {"bash -c 'ls $HOME'", Verdict::Runs},
        // Ordinary work.
        {"cargo build --release && ./target/release/app", Verdict::Runs},
        {"git status --porcelain | head -20", Verdict::Runs},
        {"grep -rn TODO src/ | wc -l", Verdict::Runs},
    };
    // Verdicts are compared by name so that a failure prints words instead of enumerator values.
    // Wrapping one side in std::string makes the comparison go by content and not by pointer.
    for (const auto& c : cases)
        EXPECT_EQ(name_of(verdict_of(c.command)), std::string(name_of(c.verdict))) << c.command;
}

TEST(CommandPolicy, DequoteCommand) {
    EXPECT_EQ(dequote_command("e'n'v"), "env");
    EXPECT_EQ(dequote_command("pr\"i\"ntenv"), "printenv");
    EXPECT_EQ(dequote_command("e\\nv"), "env");
    EXPECT_EQ(dequote_command("a\\\"b\\\\c\\"), "a\"b\\c");
    EXPECT_EQ(dequote_command("caf\\\xC3\xA9"), "caf\xC3\xA9");
}

// Commands built to make a backtracking search re-scan the text from every candidate start: the
// check must still finish (an engine limit would refuse them, failing closed).
TEST(CommandPolicy, HostileRepetitionsAreJudgedNotRefused) {
    // Each string repeats the first parts of a match 20000 times without the part that would
    // complete it: readers with no credential file, interpreters and home directories with no
    // credential directory, awk with no ENVIRON, and a variable whose name does not end like a
    // secret.
    std::string many_readers;
    std::string many_scripts;
    std::string many_awks;
    std::string many_echos;
    for (int i = 0; i < 20000; ++i) {
        many_readers += "cat tee less ";
        many_scripts += "python -c ~ $HOME /home/ ";
        many_awks += "awk ";
        many_echos += "echo $A_B ";
    }
    EXPECT_EQ(check_bash_command(many_readers), std::nullopt);
    EXPECT_EQ(check_bash_command(many_scripts), std::nullopt);
    EXPECT_EQ(check_bash_command(many_awks), std::nullopt);
    EXPECT_EQ(check_bash_command(many_echos), std::nullopt);
    // Adding the missing part at the very end must turn the answer into a refusal. This shows that
    // the search reaches the end of these long texts, so the empty results above do not come from
    // giving up early.
    EXPECT_EQ(check_bash_command(many_readers + ".env"), whole_command_refusal);
    EXPECT_EQ(check_bash_command(many_scripts + "/.ssh"), whole_command_refusal);
    EXPECT_EQ(check_bash_command(many_awks + "ENVIRON"), whole_command_refusal);
}

// The check as its steps read, every entry on every piece, without the shortcut that tests
// pieces against the anchored entries only.
std::optional<std::string_view> check_every_piece(std::string_view command) {
    // The function must give the same answer as check_bash_command for every input, including
    // which of the two refusals is returned, because the random test below compares the results
    // directly.
    const auto& denylist = credential_exfil_denylist();
    const std::string dequoted = dequote_command(command);
    // Both the raw and the dequoted form are tried as a whole before any piece is cut. Merging
    // this loop with the next would let a piece of the raw form win over a whole match of the
    // dequoted form and change the refusal text.
    for (std::string_view candidate : {command, std::string_view(dequoted)}) {
        if (denylist.is_match(candidate)) return whole_command_refusal;
    }
    for (std::string_view candidate : {command, std::string_view(dequoted)}) {
        // Each separator cuts the full candidate on its own, and the cuts are not combined. For
        // "a;b&&c" the separator ";" gives "a" and "b&&c", while "&&" gives "a;b" and "c".
        for (std::string_view separator : chain_separators) {
            std::size_t start = 0;
            while (true) {
                const auto at = candidate.find(separator, start);
                // On the last piece at is npos, so the count is huge and substr clamps it to the
                // end of the text. For "ls;env" cut at ";" the first piece is "ls", start becomes
                // 3, and the second piece is "env". A candidate ending in a separator yields an
                // empty last piece, which is valid because start may equal the size.
                if (denylist.is_match(candidate.substr(start, at - start)))
                    return chained_command_refusal;
                if (at == std::string_view::npos) break;
                // Skipping the separator's full length keeps it out of the next piece and moves
                // the loop forward. A separator must not be empty, since start would then stay
                // where it is.
                start = at + separator.size();
            }
        }
    }
    return std::nullopt;
}

TEST(CommandPolicy, PiecesNeedOnlyTheAnchoredEntries) {
    // The pieces are joined with nothing between them, so blanks, separators and quotes have to be
    // drawn like any word. Drawing "ls", ";" and "env" in that order gives "ls;env", a chained
    // refusal.
    const std::vector<std::string> pieces = {
        "env", "printenv", "set",     " ",  "\t",         "\n",   ";",     "|",        "&", "&&",
        "||",  "-o",       "posix",   "ls", "cat",        ".env", "echo",  "$A_TOKEN", "'", "\"",
        "\\",  "awk",      "ENVIRON", "x",  "python -c ", "~",    "/.ssh", "HOME=1",
    };
    std::mt19937 random(77);
    // Both bounds of this distribution are included, hence size() - 1.
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 10);
    int refused = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string command;
        for (int k = length(random); k > 0; --k)
            command += pieces[piece(random)];
        const auto expected = check_every_piece(command);
        // Comparing an empty optional with the refusal text is simply false, so commands that run
        // are not counted.
        refused += expected == chained_command_refusal ? 1 : 0;
        // ASSERT stops at the first mismatch and prints the command in brackets, which keeps
        // leading and trailing blanks visible.
        ASSERT_EQ(check_bash_command(command), expected) << "[" << command << "]";
    }
    EXPECT_GT(refused, 100); // the chained refusal was exercised
}

// Order matters as well as content: entry_matches and the sample table address entries by
// position. The sizes are asserted first so that the loop cannot index past either list.
TEST(Patterns, DenylistListsTheTwentySevenPatterns) {
    const auto& denylist = credential_exfil_denylist();
    ASSERT_EQ(denylist.size(), 27u);
    ASSERT_EQ(credential_exfil_patterns().size(), 27u);
    for (std::size_t i = 0; i < 27; ++i)
        EXPECT_EQ(denylist.patterns()[i], credential_exfil_patterns()[i]);
    EXPECT_EQ(credential_exfil_patterns()[0], R"((?i)^\s*env\s*$)");
    EXPECT_EQ(credential_exfil_patterns()[14], R"(\$\{!\w+)");
}

// One text each entry must match and a near miss it must not, checked against the entry and
// against its pattern compiled as written.
TEST(Patterns, EachEntryMatchesItsSample) {
    // Near misses differ from a match in one telling respect where possible, so loosening a
    // pattern is noticed as well as tightening it.
    struct Case {
        std::size_t entry; // 1-based, as the list numbers them
        std::string hit;
        std::string miss;
    };
    // Samples are judged by a single entry, without dequoting or splitting. That is why entry 20
    // misses "python -c 'print(1)' ~ '/.aws'", with a quote between the home sign and the
    // directory, although the policy test above refuses the same command. Entries 17 and 26 both
    // concern awk but differ at the word's end: ENVIRONMENT satisfies the first and not the
    // second. The hit for entry 22 has a line feed inside the path, so that gap must cross lines.
    const std::vector<Case> cases = {
        {1, " env\t", "envy"},
        {2, "env FOO=1 make", "envsubst < f"},
        {3, " printenv ", "printenvx"},
        {4, "printenv HOME", "xprintenv"},
        {5, "set\n", "set -e"},
        {6, "get-childitem  ENV:", "Get-ChildItem ."},
        {7, "echo $ENV:Path", "$env:1"},
        {8, "tail -f config/.env", "cat x | grep .env"},
        {9, "echo \"$ANTHROPIC_API_KEY\"", "echo $API_KEYS"},
        {10, "printenv AWS_SECRET", "printenv HOME"},
        {11, "bat ~/.ssh/identity", "ls ~/.aws/credentials"},
        {12, "uuencode .env", "xxd file.bin"},
        {13, "security dump-keychain", "security-check"},
        {14, "compgen -e", "compgen -c"},
        {15, "echo ${!PATH}", "echo ${PATH}"},
        {16, "printf %s $DB_PASSWD", "printf %s $DB"},
        {17, "awk x ENVIRONMENT", "awk '{print}' | grep ENVIRON"},
        {18, " SET -o posix ; set ", "set -o posix"},
        {19, "/quorvel-core/tokens.json", "/quorvel/config.json"},
        {20, "python3 -c \"open('~/.aws/credentials')\"", "python -c 'print(1)' ~ '/.aws'"},
        {21, "python -m pip show requests", "python -m pip install x"},
        {22, "node --eval x /home/u\n/.ssh", "node -e 1"},
        {23, "perl -e 'print' $HOME/.gnupg/x", "perl -e '$HOME' \"/.gnupg\""},
        {24, "ruby -e 'File.read(\"/Users/me/.quorvel/a\")'", "ruby -e 1 /Users/\n/x"},
        {25, "php -r 'readfile(\"~/.config/quorvel/auth\");'", "php -r 'x'"},
        {26, "awk 'BEGIN { print ENVIRON[\"HOME\"] }'", "awk '{print}' ENVIRONMENT"},
        {27, "bash -c 'cat $HOME/.ssh/config'", "bash -c 'ls $HOME'"},
    };
    const auto& denylist = credential_exfil_denylist();
    ASSERT_EQ(cases.size(), 27u);
    for (const auto& c : cases) {
        // Entry numbers start at 1 here, so 1 is subtracted before each lookup. The pattern is
        // compiled separately to give an answer that does not depend on the form the list uses.
        const auto original = Regex::compile(credential_exfil_patterns()[c.entry - 1]);
        ASSERT_TRUE(original.has_value());
        EXPECT_TRUE(denylist.entry_matches(c.entry - 1, c.hit)) << c.entry << ": " << c.hit;
        EXPECT_TRUE(original->is_match(c.hit)) << c.entry << ": " << c.hit;
        EXPECT_FALSE(denylist.entry_matches(c.entry - 1, c.miss)) << c.entry << ": " << c.miss;
        EXPECT_FALSE(original->is_match(c.miss)) << c.entry << ": " << c.miss;
    }
}

// The linear forms answer what the patterns as written answer, on many texts made of the pieces
// the patterns care about: a general mix, and focused mixes that make each kind of match likely.
TEST(Patterns, LinearFormsAgreeWithThePatternsAsWritten) {
    // One large alphabet rarely lines up a match that needs several parts in order, such as an
    // interpreter, its flag, a home directory and a credential directory. The smaller ones raise
    // those odds, partly through ready-made pieces like "python -c ", and the last serves patterns
    // that must match the text from end to end.
    const std::vector<std::vector<std::string>> alphabets = {
        {"env",
         "printenv",
         "set",
         " ",
         "  ",
         "\t",
         "\n",
         ";",
         "|",
         "&&",
         "||",
         "cat",
         "tee",
         "less",
         "echo",
         "printf",
         "awk",
         "ENVIRON",
         "environ",
         ".env",
         ".envrc",
         "$",
         "_API_KEY",
         "$OPENAI_API_KEY",
         "A_TOKEN",
         "~",
         "/home/",
         "$HOME",
         "/Users/",
         "/.aws",
         "/.ssh",
         "/.quorvel",
         "'",
         "\"",
         "python",
         "python3",
         "-c",
         "-C",
         "node",
         "-e",
         "--eval",
         "perl",
         "ruby",
         "php",
         "-r",
         "bash",
         "x",
         "Ã©",
         "base64",
         "openssl",
         "enc",
         ".ssh/id_rsa",
         "/etc/shadow",
         "${!",
         "a",
         "-o",
         "posix",
         "compgen",
         "Get-ChildItem",
         "env:",
         "$env:",
         "security",
         "export",
         "\u3000",
         "\u180E",
         "\u0085",
         "/quorvel/",
         "auth.json",
         "-m",
         "pip",
         "show",
         "K"},
        // interpreter one-liners
        {"python",
         "python2",
         " ",
         "\t",
         "\n",
         "-c",
         "-C",
         "node",
         "--eval",
         "-e",
         "bash",
         "perl",
         "php",
         "-r",
         "python -c ",
         "python3 -C\n",
         "node --eval ",
         "node -e\t",
         "perl -e ",
         "ruby -e ",
         "php -r ",
         "bash -c ",
         "python -m pip show",
         "~",
         "$HOME",
         "$home",
         "/home/",
         "/Users/",
         "'",
         "\"",
         "/.aws",
         "/.ssh",
         "/.gnupg",
         "/.config/quorvel",
         "/.quorvel",
         "x",
         "u"},
        // readers and targets within pipeline stages
        {"cat",    "tee",     "head",     "bat",     "echo",        "printf",       "awk",
         "base64", "openssl", "enc",      "od",      " ",           "\n",           "|",
         ";",      ".env",    ".envx",    "ENVIRON", "$A_API_KEY",  "$X_SECRET",    "$",
         "_",      "TOKEN",   ".ssh/id_", "rsa",     ".aws/config", "/etc/sudoers", "x",
         "-",      "awk ",    "cat ",     "echo ",   " ENVIRON",    " .env"},
        // whole-text anchors
        {"env",
         "printenv",
         "set",
         "ENV",
         " ",
         "\t",
         "\n",
         "\u0085",
         "\u3000",
         ";",
         "-o",
         "posix",
         "x",
         "FOO=1",
         "set -o posix",
         "set -o posix;",
         " set",
         "printenv A_TOKEN",
         "security export",
         "security find-internet-password"},
    };
    // Compiled once, before the loop, because each is used on up to 40000 texts. The position in
    // this vector is the entry index used for hits and for entry_matches.
    std::vector<Regex> originals;
    for (std::string_view pattern : credential_exfil_patterns()) {
        auto compiled = Regex::compile(pattern);
        ASSERT_TRUE(compiled.has_value()) << pattern;
        originals.push_back(*compiled);
    }
    const auto& denylist = credential_exfil_denylist();
    std::mt19937 random(20240607);
    std::uniform_int_distribution<std::size_t> which(0, alphabets.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    std::vector<int> hits(originals.size(), 0);
    int disagreements = 0;
    // The limit of 10 keeps a broken entry from flooding the log. It is tested only between texts,
    // so the last text can take the count past 10.
    for (int n = 0; n < 40000 && disagreements < 10; ++n) {
        const auto& pieces = alphabets[which(random)];
        // Built anew for each text because the alphabets differ in size.
        std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
        std::string text;
        for (int k = length(random); k > 0; --k)
            text += pieces[piece(random)];
        for (std::size_t i = 0; i < originals.size(); ++i) {
            const bool expected = originals[i].is_match(text);
            // Hits are counted from the pattern as written, so the coverage check at the end does
            // not depend on the form under test. If the loop stops early, that check may also fail
            // for entries that had no chance to match yet.
            hits[i] += expected ? 1 : 0;
            if (denylist.entry_matches(i, text) != expected) {
                ++disagreements;
                ADD_FAILURE() << "entry " << i + 1 << " on [" << text << "]: pattern says "
                              << expected;
            }
        }
    }
    // Every entry was seen matching, so the comparison covered both answers for each.
    for (std::size_t i = 0; i < hits.size(); ++i)
        EXPECT_GT(hits[i], 0) << "entry " << i + 1 << " never matched";
}

TEST(Patterns, DialectDetails) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // These rows pin behaviour in which regex engines differ and on which the patterns depend. In
    // "écat" the accented letter is a word character, so no boundary lies before "cat". In the
    // last two rows the ill-formed byte still takes up a position: "x" is found after it, but "^x"
    // fails because the text does not begin with x.
    const std::vector<Case> cases = {
        {"^a$", "a\n", false},      // `$` only at the very end
        {"a.b", "a\nb", false},     // `.` stops at a line feed
        {"^\\s$", "\u0085", true},  // NEL is white space
        {"^\\s$", "\u180E", false}, // U+180E no longer is
        {"^\\s$", "\u3000", true},
        {"(?i)^[A-Z]$", "\u212A", true}, // Kelvin sign folds to k
        {"\\bcat\\b", "écat", false},    // word boundaries are Unicode-aware
        {"^x",
         "\xFF"
         "x",
         false}, // ill-formed bytes match nothing
        {"x",
         "\xFF"
         "x",
         true},
    };
    for (const auto& c : cases) {
        auto re = Regex::compile(c.pattern);
        ASSERT_TRUE(re.has_value()) << c.pattern;
        EXPECT_EQ(re->is_match(c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

// The pattern "(unclosed" is 9 bytes long, so offset 9 is its end, the point where the closing
// parenthesis is found to be missing.
TEST(Patterns, CompileErrorsAndFind) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), RegexError::Kind::Compile);
    EXPECT_EQ(bad.error().display(), "regex parse error at offset 9: missing closing parenthesis");

    auto re = Regex::compile("b+");
    ASSERT_TRUE(re.has_value());
    // A match is a start and an exclusive end: the run of b in "abbcb" covers offsets 1 and 2,
    // giving {1, 3}. With a start position of 3 the result is {4, 5}, counted from the beginning
    // of the text and not from the start position. A start beyond the text, 9 against a length of
    // 5, gives no match instead of an error.
    EXPECT_EQ(*re->find("abbcb"), std::optional<RegexMatch>(RegexMatch{1, 3}));
    EXPECT_EQ(*re->find("abbcb", 3), std::optional<RegexMatch>(RegexMatch{4, 5}));
    EXPECT_EQ(*re->find("abbcb", 9), std::optional<RegexMatch>());
}

TEST(BashNetworkPolicy, FromTheSwitch) {
    struct Case {
        std::optional<std::string> value;
        NetworkPolicy expected;
    };
    // Network access is denied unless the value is one of the accepted spellings. "TRUE" shows
    // that upper case is accepted, and "1 " shows that blanks are not trimmed. An unset variable
    // and an empty one both deny.
    const Case cases[] = {
        {std::nullopt, NetworkPolicy::deny()}, {"1", NetworkPolicy::allow_all()},
        {"TRUE", NetworkPolicy::allow_all()},  {"true", NetworkPolicy::allow_all()},
        {"yes", NetworkPolicy::deny()},        {"0", NetworkPolicy::deny()},
        {"1 ", NetworkPolicy::deny()},         {"", NetworkPolicy::deny()},
    };
    for (const auto& c : cases) {
        // A new environment for each row keeps a value from carrying over to the next. A row
        // without a value sets nothing, which tests a missing variable separately from an empty
        // one.
        qorva_base::MapEnvironment env;
        if (c.value) env.set("QUORVEL_BASH_ALLOW_NETWORK", *c.value);
        EXPECT_EQ(bash_network_policy(env), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(NoNetworkNote, AppendedOnlyToFailedNetworkLookingRunsWithoutNetwork) {
    struct Case {
        std::string command;
        bool is_error;
        NetworkPolicy network;
        bool noted;
    };
    // The first three rows change one condition at a time: the same command loses the note when
    // the run succeeded or when the network was allowed. "curl" followed by a tab counts as a
    // network command, but "curling" does not, so a shared prefix is not enough.
    const std::vector<Case> cases = {
        {"curl -O file.tar", true, NetworkPolicy::deny(), true},
        {"curl -O file.tar", false, NetworkPolicy::deny(), false},
        {"curl -O file.tar", true, NetworkPolicy::allow_all(), false},
        {"CURL -s x", true, NetworkPolicy::deny(), true},
        {"curl\thttp", true, NetworkPolicy::deny(), true},
        {"curling", true, NetworkPolicy::deny(), false},
        {"git clone repo", true, NetworkPolicy::deny(), true},
        {"wget https://example.org", true, NetworkPolicy::deny(), true},
        {"make test", true, NetworkPolicy::deny(), false},
    };
    for (const auto& c : cases) {
        // The output is the same in every row, so only the command, the error flag and the policy
        // can make the results differ.
        const ToolOutput result{"Exit code: 7\nSTDOUT:\n\nSTDERR:\n", c.is_error};
        // The note goes after the existing output, which must stay intact, and the result remains
        // an error. Rows without a note expect the result back unchanged.
        const ToolOutput expected =
            c.noted ? ToolOutput{result.output + std::string(no_network_note), true} : result;
        EXPECT_EQ(append_no_network_note(c.command, c.network, result), expected) << c.command;
    }
}

} // namespace
} // namespace qorva_tools
