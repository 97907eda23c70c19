// `acp request`: one request to a running server's `/sessions` surface, its answer printed.

#include <qorva_cli/acp/command.hpp>

#include "output.hpp"

#include <qorva_acp/client/client.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

namespace qorva_cli::acp {

// run_acp either hands over to run_serve, which serve.cpp defines, or calls request, which reads
// the server key, builds one client and sends the single command held in args. Results go out
// through write_out, and a failure comes back as an Error whose prefix names the step that failed.
// The declaration below must match the definition in serve.cpp, since differing parameters would
// show up only at link time.
std::expected<void, qorva_base::Error> run_serve(const AcpServe& args, qorva_runtime::Runtime& runtime);

namespace {

qorva_base::Error failed(std::string_view prefix, const qorva_acp::AcpError& error) {
    return qorva_base::Error(fmt::format("{}{}", prefix, error.display()));
}

// The result already carries its quotes and escapes, so callers put it into a format string bare:
// the text a"b comes back as "a\"b".
std::string json_quoted(std::string_view text) {
    std::string out;
    qorva_json::Writer writer(out, qorva_json::Style::Compact);
    writer.write_string(text);
    return out;
}

// Lines are gathered first so that an absent model drops out whole, with no null or gap in its
// place. The last three values go in unquoted, so a field that turns into text needs json_quoted.
std::string pretty_metadata(const qorva_acp::SessionMetadata& m) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  \"session_id\": {}", json_quoted(m.session_id)));
    if (m.model) lines.push_back(fmt::format("  \"model\": {}", json_quoted(*m.model)));
    lines.push_back(fmt::format("  \"created_at\": {}", m.created_at));
    lines.push_back(fmt::format("  \"last_activity\": {}", m.last_activity));
    lines.push_back(fmt::format("  \"message_count\": {}", m.message_count));
    std::string out = "{\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        // JSON allows no trailing comma: without a model there are four lines, and the one at i =
        // 3 gets only the newline.
        out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

std::expected<void, qorva_base::Error> request(const AcpRequest& args) {
    // The server's key, from the same keychain entry `serve` keeps it in. Every route the client
    // uses needs it: without it the server's 401 would hide why, so the reason is said here.
    auto stored = qorva_config::keyring_get_secret("acp", "acp-server-key");
    if (!stored || stored->empty()) {
        // An empty key is a failure too, but it has no error to read, so error() is called only
        // when the lookup itself failed.
        const std::string cause = stored ? std::string("the stored key is empty") : stored.error().display();
        // Only a missing entry leads to the advice to start the server once; an empty key or
        // another keychain error gets the other hint.
        const bool missing = !stored && stored.error().kind() == qorva_config::KeychainError::Kind::NotFound;
        return std::unexpected(qorva_base::Error(fmt::format(
            "could not read the server key from the keychain: {}; {}", cause,
            missing ? "start `quorvel-core acp serve` once, in this keychain, to make it"
                    : "run `acp request` where the server's keychain is open: in the desktop session, or "
                      "inside the same `dbus-run-session` as the server, with the keyring unlocked")));
    }
    // The key is moved out here, so stored must not be read after this line.
    auto client = qorva_acp::AcpClient::create(args.base_url, std::move(*stored));
    if (!client) return std::unexpected(failed("build client: ", client.error()));

    // The final else takes whatever alternative is left as a message to send, so a new command
    // type needs its own branch before it.
    return std::visit(
        [&](const auto& command) -> std::expected<void, qorva_base::Error> {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, AcpCreateSession>) {
                auto created = client->create_session({.model = command.model, .tools = {}, .system_prompt = {}});
                if (!created) return std::unexpected(failed("create_session: ", created.error()));
                write_out(created->session_id + "\n");
            } else if constexpr (std::is_same_v<T, AcpListSessions>) {
                auto listed = client->list_sessions();
                if (!listed) return std::unexpected(failed("list_sessions: ", listed.error()));
                std::string out;
                for (const auto& session : listed->sessions) out += session.session_id + "\n";
                write_out(out);
            } else if constexpr (std::is_same_v<T, AcpGetSession>) {
                auto got = client->get_session(command.session_id);
                if (!got) return std::unexpected(failed("get_session: ", got.error()));
                write_out(pretty_metadata(got->session) + "\n");
            } else if constexpr (std::is_same_v<T, AcpDeleteSession>) {
                auto deleted = client->delete_session(command.session_id);
                if (!deleted) return std::unexpected(failed("delete_session: ", deleted.error()));
                write_err(fmt::format("deleted {}\n", command.session_id));
            } else {
                auto stream = client->send_message(command.session_id, command.text, {});
                if (!stream) return std::unexpected(failed("send_message: ", stream.error()));
                // The outer value says whether the stream has another item, the inner one whether
                // that item is an event or a failure.
                while (auto item = (*stream)->next()) {
                    if (!*item) return std::unexpected(failed("stream: ", item->error()));
                    write_out(qorva_acp::to_json(**item) + "\n");
                    // A turn that ended in an error is a failed command, as every other failed
                    // run is: the event is printed, and the exit status says it too.
                    if (const auto* error = std::get_if<qorva_acp::event::Error>(&**item))
                        return std::unexpected(qorva_base::Error("turn failed: " + error->error.message));
                    // Reading stops at the final event instead of waiting for the stream to close.
                    if (qorva_acp::is_final(**item)) break;
                }
            }
            return {};
        },
        args.command);
}

} // namespace

std::expected<void, qorva_base::Error> run_acp(const AcpArgs& args, qorva_runtime::Runtime& runtime) {
    if (const auto* serve = std::get_if<AcpServe>(&args)) return run_serve(*serve, runtime);
    // std::get throws when args holds another alternative, so a further kind of command needs its
    // own test above.
    return request(std::get<AcpRequest>(args));
}

} // namespace qorva_cli::acp
