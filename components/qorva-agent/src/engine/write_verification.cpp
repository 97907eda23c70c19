// The write-verification hook: after a successful Write, the file on disk must hold exactly what
// the model asked for. A mismatch or an unreadable file becomes a corrective user message.

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_types/message.hpp>

namespace qorva_agent::engine {

namespace {

/// How much beyond the expected content is read back. A file longer than that differs from the
/// content anyway; the cap only keeps a runaway file from being read whole.
constexpr std::size_t read_back_slack = std::size_t{1} << 20;

HookOutcome inject(std::string text) {
    return HookOutcome::inject(
        qorva_types::Message::text(qorva_types::Role::User, std::move(text)));
}

/// The file the Write tool wrote for `file_path`: the guard's own reading of the name (its
/// "\xNN" spelling of bytes that are not UTF-8, a trailing "/", "." and doubled separators), so
/// that the verification reads back the file the tool wrote, not the text as typed.
std::string written_file(const std::string& file_path) {
    auto resolved = qorva_tools::guard_tool_path(file_path);
    return resolved ? resolved->native() : file_path;
}

} // namespace

HookOutcome VerifyWriteHook::post_tool_use(std::string_view tool_name, std::string_view,
                                           const qorva_json::Value& input, std::string_view,
                                           bool is_error) const {
    if (is_error) return HookOutcome::proceed();
    if (tool_name != "Write") return HookOutcome::proceed();
    if (!input.is_object()) return HookOutcome::proceed();
    const auto path = input.find("file_path");
    const auto content = input.find("content");
    if (path == input.end() || !path->is_string()) return HookOutcome::proceed();
    if (content == input.end() || !content->is_string()) return HookOutcome::proceed();

    const auto& file_path = path->get_ref<const std::string&>();
    const auto& expected = content->get_ref<const std::string&>();

    auto read = qorva_base::read_file_capped(written_file(file_path),
                                             expected.size() + read_back_slack);
    const bool too_large =
        !read && read.error().kind() == qorva_base::FileReadError::Kind::TooLarge;
    if (!read && !too_large) {
        return inject(fmt::format(
            "[verification] Write on `{}` reported success but the file could not be re-read",
            file_path));
    }
    if (read && !qorva_base::is_valid_utf8(*read)) {
        return inject(fmt::format(
            "[verification] Write on `{}` reported success but the file could not be re-read",
            file_path));
    }
    if (read && *read == expected) return HookOutcome::proceed();
    return inject(fmt::format("[verification] Write on `{}` did not produce the expected content "
                              "on disk. Re-read the file and reconcile before continuing.",
                              file_path));
}

} // namespace qorva_agent::engine
