// Cards of finished calls, fed what the built-in tools really answer: each tool is run (the
// shell and file tools on a temporary directory, the web and GitHub tools over backends that
// answer as the services do) and its answer goes through the card's view.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/views/tool_outputs.hpp>

#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/services/github_tool.hpp>
#include <qorva_tools/web/web_fetch_tool.hpp>
#include <qorva_tools/web/web_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {

using nlohmann::json;

/// What a card of `tool` shows after the call with `input` answered `out`: the summary row's
/// text, then the body lines, then the Sources links.
struct Shown {
    // "default" when the card fell back to the default view, otherwise the name of the view chosen
    // for the tool.
    std::string view;
    std::string summary;
    std::vector<std::string> details;
    std::vector<std::string> links;
};

// Takes the path of a finished call: card_result gets the input and the answer as text and picks a
// view and a result, and the summary, details and links are then asked of that view with that
// result. The tool's is_error flag becomes the call's outcome.
Shown shown(std::string_view tool, const json& input, const qorva_tools::ToolOutput& out) {
    const CardResult card =
        card_result(tool, input.dump(2), out.output, out.is_error ? CallOutcome::Failed : CallOutcome::Succeeded);
    Shown s;
    // The view is compared by address with the one an empty name gets. tool_result_view_name sees
    // only the tool's name and would still say "shell" for a Bash answer that card_result had sent
    // to the default view.
    s.view = card.view == &tool_result_view_for("") ? "default" : std::string(tool_result_view_name(tool));
    // No time passes, so a summary with a duration reads 0.0s.
    s.summary = card.view->summary_line(card.result, std::chrono::nanoseconds(0));
    s.details = testing::texts(card.view->detail_lines(card.result, testing::slot_theme()));
    s.links = card.view->source_links(card.result);
    return s;
}

qorva_tools::BashTool::Sources unsandboxed() {
    // Commands run without a sandbox, and the parent environment handed over is a fixed PATH
    // alone, so results do not hang on the variables of whoever runs the tests.
    return qorva_tools::BashTool::Sources{
        .select_backend = [] { return std::make_shared<qorva_sandbox::NoSandboxBackend>(); },
        .parent_env = [] { return qorva_sandbox::EnvPairs{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; },
        .env = nullptr,
    };
}

TEST(ToolCards, TheShellCardShowsTheCallsCommandAndTheRealExitCode) {
    const qorva_tools::BashTool bash(unsandboxed());
    // Writes to both streams and then fails, so the card has to tell stdout from stderr and take
    // the exit code from the answer.
    const json failing{{"command", "echo out-line; echo err-line >&2; exit 1"}};
    const auto failed = bash.execute(failing);
    ASSERT_TRUE(failed.output.starts_with("Exit code: 1\n")) << failed.output;
    auto s = shown("Bash", failing, failed);
    EXPECT_EQ(s.view, "shell");
    // The command is cut after 30 characters, which here ends at the ">" of ">&2". The 9 bytes are
    // "out-line" and its newline; stderr is not counted, and the details below leave it out too.
    EXPECT_EQ(s.summary, "Ran `echo out-line; echo err-line >` · exit 1 · 9 bytes");
    EXPECT_EQ(s.details, (std::vector<std::string>{"out-line"}));

    // The doubled backslashes reach the shell as \n, which printf turns into newlines: two lines,
    // 4 bytes. This command is under 30 characters and appears whole.
    const json passing{{"command", "printf 'a\\nb\\n'"}};
    s = shown("Bash", passing, bash.execute(passing));
    EXPECT_EQ(s.summary, "Ran `printf 'a\\nb\\n'` · exit 0 · 4 bytes");
    EXPECT_EQ(s.details, (std::vector<std::string>{"a", "b"}));

    // An answer that is no run (the command could not start) shows its words, not "exit 0".
    s = shown("Bash", passing, qorva_tools::ToolOutput::error("Failed to execute command: no shell"));
    EXPECT_EQ(s.view, "default");
    EXPECT_EQ(s.summary, "error: Failed to execute command: no shell");
}

TEST(ToolCards, TheShellAnswerIsReadAtTheToolsOwnMarkers) {
    // The exit code may be negative. The newline before STDERR: belongs to the marker, so stdout
    // is "x" and not "x\n".
    const auto plain = parse_shell_answer("Exit code: -1\nSTDOUT:\nx\nSTDERR:\ny");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->exit_code, -1);
    EXPECT_EQ(plain->stdout_text, "x");
    EXPECT_EQ(plain->stderr_text, "y");
    // Output that itself prints the marker keeps it: the tool's marker is the last one.
    const auto nested = parse_shell_answer("Exit code: 0\nSTDOUT:\na\nSTDERR:\nb\nSTDERR:\n");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->stdout_text, "a\nSTDERR:\nb");
    EXPECT_EQ(nested->stderr_text, "");
    // Each text lacks a part the parser needs: there is nothing at all, a code that is no number,
    // no STDOUT: marker, or a timeout message without an exit code. No result is returned, rather
    // than one with made-up values.
    for (const char* other : {"", "Exit code: x\nSTDOUT:\n", "Exit code: 1\nSTDERR:\n", "Command timed out after 5ms"})
        EXPECT_FALSE(parse_shell_answer(other)) << other;
}

TEST(ToolCards, FileToolCardsShowThePathAndWhatChanged) {
    qorva_testkit::TempDir dir;
    const std::string file = dir.write("notes.txt", "keep\nold line\nlast\n").string();
    // Without a cache each read returns the file's contents. The cached tool further down is there
    // to get the other answer.
    const qorva_tools::read::ReadTool read(nullptr);
    const json read_input{{"file_path", file}};
    auto s = shown("Read", read_input, read.execute(read_input));
    EXPECT_EQ(s.view, "file operations");
    // Three newline-ended lines count as 3; the last newline starts no fourth.
    EXPECT_EQ(s.summary, "Read " + file + " · 3 lines");

    const qorva_tools::edit::EditTool edit(nullptr);
    // One line is replaced by two, which gives +2/-1. The edit really changes the file, so the
    // reads after it see four lines.
    const json edit_input{{"file_path", file}, {"old_string", "old line"}, {"new_string", "new line\nanother"}};
    s = shown("Edit", edit_input, edit.execute(edit_input));
    EXPECT_EQ(s.summary, "Edited " + file + " · +2/-1");

    const qorva_tools::write::WriteTool write(nullptr);
    // The content is x, newline, y, newline: 4 bytes.
    const json write_input{{"file_path", dir.file("made.txt").string()}, {"content", "x\ny\n"}};
    s = shown("Write", write_input, write.execute(write_input));
    EXPECT_EQ(s.summary, "Wrote " + dir.file("made.txt").string() + " · 4 bytes");

    // A failed call says why instead of "Read ? · 0 lines".
    const json missing{{"file_path", dir.file("absent.txt").string()}};
    const auto failed = read.execute(missing);
    ASSERT_TRUE(failed.is_error);
    s = shown("Read", missing, failed);
    EXPECT_EQ(s.view, "default");
    // Just the start is compared, because the rest of the message depends on the temporary path.
    EXPECT_TRUE(s.summary.starts_with("error: Failed to read file ")) << s.summary;

    // The notice of an unchanged file is no count of its lines.
    const auto cache = std::make_shared<qorva_tools::FileCache>(100, 1 << 20);
    const qorva_tools::read::ReadTool cached(cache);
    (void)cached.execute(read_input);
    // The order matters: the first read fills the cache, and the second finds the file unchanged
    // and answers with the notice instead of the contents.
    const auto again = cached.execute(read_input);
    ASSERT_TRUE(again.output.starts_with("File unchanged since last read.")) << again.output;
    // The notice is a successful answer, so it is its text and not an error flag that sends the
    // card to the default view.
    EXPECT_EQ(shown("Read", read_input, again).view, "default");
}

// Answers any search with the same two results, whatever the query or limit. The other two
// operations fail, so a tool that called them by mistake would not get a plausible answer.
class SearchAnswers final : public qorva_tools::WebSearchBackend {
public:
    qorva_tools::WebBackendResult search(std::string_view, std::uint32_t, const qorva_runtime::CancelToken&) const override {
        // The order of the two results is the order the card's details and links must keep.
        return json{{"web", json::array({json{{"snippet", "Async in depth"}, {"title", "Tokio"}, {"url", "https://tokio.rs/tokio/tutorial"}},
                                         json{{"snippet", "Docs"}, {"title", "Rust"}, {"url", "https://doc.rust-lang.org/std"}}})}};
    }
    qorva_tools::WebBackendResult extract(qorva_tools::WebExtractRequest, const qorva_runtime::CancelToken&) const override {
        return std::unexpected(std::string("no extract"));
    }
    qorva_tools::WebBackendResult crawl(qorva_tools::WebCrawlRequest, const qorva_runtime::CancelToken&) const override {
        return std::unexpected(std::string("no crawl"));
    }
    std::string_view name() const override { return "brave"; }
};

class FetchAnswers final : public qorva_tools::WebFetchBackend {
public:
    std::expected<qorva_tools::WebFetchResponse, qorva_tools::WebFetchError>
    fetch(const qorva_tools::WebFetchRequest& request, const qorva_runtime::CancelToken&) const override {
        // The requested URL is handed back, so the card's host and link follow from the call. The
        // body is 21 bytes: 5 for "Title", 1 for the newline and 15 for "First paragraph".
        return qorva_tools::WebFetchResponse{request.url, 200, "text/html", "Title\nFirst paragraph", false};
    }
};

class IssueAnswers final : public qorva_tools::services::GitHubBackend {
public:
    // The request is ignored: get_issue and the later get_file_contents both receive this issue.
    // Its id differs from its number, and is too large for a signed 32-bit integer, so a card that
    // mixed the two up would show.
    qorva_tools::services::GitHubOutcome send(const qorva_tools::services::GitHubRequest&,
                                              const qorva_runtime::CancelToken&) const override {
        return qorva_tools::services::ServiceSuccess{
            json{{"id", 2207741113ULL}, {"number", 12}, {"title", "Crash on start"},
                 {"html_url", "https://github.com/a/b/issues/12"}, {"state", "open"}}};
    }
};

TEST(ToolCards, WebAndGitHubCardsReadTheToolsAnswers) {
    const qorva_tools::WebTool web(std::make_shared<SearchAnswers>());
    const json query{{"operation", "search"}, {"query", "rust async"}};
    auto s = shown("web", query, web.execute(query));
    EXPECT_EQ(s.view, "web search");
    EXPECT_EQ(s.summary, "Found 2 results in 0.0s");
    // Each result takes two lines: the title, then the indented host and snippet. The full URL
    // appears among the links instead.
    EXPECT_EQ(s.details, (std::vector<std::string>{"Tokio", "  tokio.rs · Async in depth", "Rust", "  doc.rust-lang.org · Docs"}));
    EXPECT_EQ(s.links, (std::vector<std::string>{"https://tokio.rs/tokio/tutorial", "https://doc.rust-lang.org/std"}));

    qorva_tools::WebUrlChecks checks;
    const qorva_tools::WebFetchTool fetch(std::make_shared<FetchAnswers>(), qorva_tools::BackendState::Configured, checks);
    const json page{{"url", "https://example.org/page"}};
    const auto fetched = fetch.execute(page);
    ASSERT_FALSE(fetched.is_error) << fetched.output;
    s = shown("WebFetch", page, fetched);
    EXPECT_EQ(s.view, "web fetch");
    EXPECT_EQ(s.summary, "Fetched example.org · 21 bytes");
    EXPECT_EQ(s.details, (std::vector<std::string>{"Title", "First paragraph"}));
    EXPECT_EQ(s.links, (std::vector<std::string>{"https://example.org/page"}));
    // A refused fetch answers {"error": …}: the card says that, not "Fetched ? · 0 bytes".
    const json local{{"url", "ftp://example.org"}};
    // The backend would answer any URL with success, so this refusal comes from the tool itself.
    s = shown("WebFetch", local, fetch.execute(local));
    EXPECT_EQ(s.view, "default");
    EXPECT_EQ(s.summary, "error: WebFetch: only http:// and https:// URLs are supported");

    const qorva_tools::services::GitHubTool github(std::make_shared<IssueAnswers>());
    const json issue{{"operation", "get_issue"}, {"owner", "a"}, {"repo", "b"}, {"number", 12}, {"token", "t"}};
    s = shown("github_api", issue, github.execute(issue));
    EXPECT_EQ(s.view, "GitHub");
    // The number shown is 12, not the id 2207741113 that the answer also carries.
    EXPECT_EQ(s.summary, "Read issue a/b #12");
    EXPECT_EQ(s.details, (std::vector<std::string>{"Crash on start", "https://github.com/a/b/issues/12"}));
    EXPECT_EQ(s.links, (std::vector<std::string>{"https://github.com/a/b/issues/12"}));
    // An operation about no issue keeps the answer as it came.
    const json file{{"operation", "get_file_contents"}, {"owner", "a"}, {"repo", "b"}, {"path", "README.md"}, {"token", "t"}};
    EXPECT_EQ(shown("github_api", file, github.execute(file)).view, "default");
}

// These tools are not run: each answer is written out with the member names of the tool, such as
// usedProvider and image, where the result view tests feed provider and url.
TEST(ToolCards, MediaAndHomeCardsReadTheToolsMembers) {
    struct Case {
        const char* tool;
        json input;
        json answer;
        const char* summary;
    };
    // Some summaries need more than the answer's plain members. The last segment ends at 3.4
    // seconds, shown as 3s. "héllo" is 5 characters though 6 bytes in UTF-8, and bytes_written is
    // not what is counted. The home answer has an empty result list, so the service and the 1
    // entity come from the call's input.
    const Case cases[] = {
        {"image_generate", json{{"prompt", "a cat"}},
         json{{"freeFallbackUsed", false}, {"height", 768}, {"image", "https://img.example/c.png"}, {"success", true},
              {"usedProvider", "fal"}, {"width", 1024}},
         "Generated image · fal · 1024x768 · 0.0s"},
        {"transcribe_audio", json{{"file_path", "/tmp/a.wav"}},
         json{{"bytes", 10}, {"language", "en"}, {"mime", "audio/wav"}, {"success", true}, {"transcript", "hello there"},
              {"segments", json::array({json{{"end_seconds", 1.5}, {"start_seconds", 0.0}, {"text", "hello"}},
                                        json{{"end_seconds", 3.4}, {"start_seconds", 1.5}, {"text", "there"}}})}},
         "Transcribed 3s · 2 segments · en"},
        {"text_to_speech", json{{"text", "héllo"}},
         json{{"bytes_written", 3}, {"file_path", "/tmp/out/v.mp3"}, {"format", "mp3"}, {"provider", "edge"},
              {"success", true}, {"voice_compatible", false}},
         "Synthesized 5 chars · edge · → v.mp3"},
        {"homeassistant", json{{"operation", "call_service"}, {"domain", "light"}, {"service", "turn_on"}, {"entity_id", "light.desk"}},
         json{{"result", json::array()}, {"success", true}},
         "Called light.turn_on on 1 entities"},
    };
    for (const auto& c : cases) {
        const auto s = shown(c.tool, c.input, qorva_tools::ToolOutput::success(c.answer.dump()));
        // Checked apart from the summary, so a case that falls back to the default view is
        // reported as such.
        EXPECT_NE(s.view, "default") << c.tool;
        EXPECT_EQ(s.summary, c.summary) << c.tool;
    }
    // What these views cannot say truthfully goes to the default view: the vision tool names no
    // size, a state query no service.
    EXPECT_EQ(shown("vision_analyze", json::object(),
                    qorva_tools::ToolOutput::success(R"({"analysis":"a cat","bytes":9,"mime":"image/png","success":true})"))
                  .summary,
              "analysis: a cat");
    // The input has an operation and an entity but no service to name as called.
    EXPECT_EQ(shown("homeassistant", json{{"operation", "get_state"}, {"entity_id", "light.desk"}},
                    qorva_tools::ToolOutput::success(R"({"result":{"state":"on"},"success":true})"))
                  .view,
              "default");
}

TEST(ToolCards, AnEmptyAnswerIsAnEmptyText) {
    // An empty answer and no answer stay distinct: the first is an empty JSON string, the second
    // null.
    EXPECT_EQ(tool_result_value(std::string()), json(""));
    EXPECT_EQ(tool_result_value(std::nullopt), json(nullptr));
    // The empty string is not treated as missing, so the default view prints it as JSON text: one
    // line holding two quote marks.
    const CardResult card = card_result("mystery", "{}", std::string());
    EXPECT_EQ(testing::texts(card.view->detail_lines(card.result, testing::slot_theme())),
              (std::vector<std::string>{"\"\""}));
}

} // namespace
} // namespace qorva_cli::tui
