/*
 * Replaces a file's whole content after checking the input, the path and whether the file changed
 * since it was last read. Both ways of running share these checks and the success text. They
 * differ in what does the writing: the local disk directly, or the context's file system with a
 * hook called just before. The refusals come before the first change on disk, and the cache learns
 * of the new content only after a write that succeeded.
 */
#include <qorva_tools/files/write_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/fs.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <expected>
#include <filesystem>

namespace qorva_tools::write {
namespace {

namespace support = file_tool_support;

/// A write's inputs, with the path the guard allowed.
struct WriteInput {
    // Both pointers are borrowed from the input json, which must outlive this struct; the execute
    // methods hold it as a by-value parameter until they return.
    const std::string* file_path = nullptr;
    const std::string* content = nullptr;
    // This is the path to open; file_path keeps the model's spelling for the messages.
    std::filesystem::path path;
};

/// Reads `file_path` and `content` and puts the path through the guard: the input of a write, or
/// the error the model gets back.
std::expected<WriteInput, ToolOutput> write_input(const nlohmann::json& input,
                                                  const std::shared_ptr<const PathGuard>& guard,
                                                  const WriteAccess& access) {
    WriteInput out;
    out.file_path = support::string_member(input, "file_path");
    if (out.file_path == nullptr) {
        return std::unexpected(support::missing_parameter("file_path"));
    }
    out.content = support::string_member(input, "content");
    // The test is for null, not for emptiness: an empty string is content too.
    if (out.content == nullptr) {
        return std::unexpected(support::missing_parameter("content"));
    }
    auto guarded = support::guard_or_default(guard).check_write(*out.file_path, access);
    if (!guarded) {
        return std::unexpected(ToolOutput::error("Refused to write " + *out.file_path + ": " +
                                                 guarded.error().display()));
    }
    out.path = std::move(*guarded);
    return out;
}

// The caller has to find out existed before the write, since afterwards the file is there in both
// cases.
std::string success_text(bool existed, const std::string& file_path, std::string_view content) {
    return std::string(existed ? "Updated " : "Created ") + file_path + " (" +
           std::to_string(support::count_lines(content)) + " lines)";
}

} // namespace

WriteTool::WriteTool(std::shared_ptr<FileCache> cache, std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Write), m_cache(std::move(cache)), m_guard(std::move(guard)) {}

nlohmann::json WriteTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"}, {"description", "The absolute path to the file to write"}}},
             {"content", {{"type", "string"}, {"description", "The content to write to the file"}}},
         }},
        {"required", nlohmann::json::array({"file_path", "content"})},
    };
}

std::string WriteTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* path = support::string_member(input, "file_path");
    return "Write to " + (path ? *path : std::string("unknown"));
}

std::optional<std::string> WriteTool::question_in_every_mode(const nlohmann::json& input) const {
    return support::write_question_of(input, "file_path", m_guard);
}

ToolOutput WriteTool::execute(nlohmann::json input) const {
    // inputs → guard → existence → unchanged since read → parents → replacement → cache.
    auto checked = write_input(input, m_guard, {});
    if (!checked) {
        return std::move(checked.error());
    }
    const std::string* file_path = checked->file_path;
    const std::string* content = checked->content;
    const auto& path = checked->path;

    struct stat info {};
    // Any failure of stat counts as absent. Links are followed, so a dangling link gives Created.
    const bool existed = ::stat(path.c_str(), &info) == 0;
    if (support::read_rule(m_cache, path) == support::ReadRule::ChangedOnDisk) {
        return support::changed_on_disk(*file_path);
    }

    const auto parent = path.parent_path();
    // A bare file name has an empty parent and needs no directory. Coming after the changed-file
    // check, this step leaves no new directories behind when that check refuses.
    if (!parent.empty() && ::stat(parent.c_str(), &info) != 0) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return ToolOutput::error("Failed to create directories: " +
                                     support::os_error_text(error));
        }
    }

    // The one writer: the file keeps what it is (mode, owner, links, attributes) and holds the
    // old content or the new one, whatever happens meanwhile.
    if (auto written = support::local_disk().write(path, *content); !written) {
        return ToolOutput::error("Failed to write file: " + written.error().io_text());
    }
    // Comes last, so that a failed write does not record content the disk may not hold.
    record_written_file(m_cache, path, *content);
    return ToolOutput::success(success_text(existed, *file_path, *content));
}

ToolOutput WriteTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    // inputs → guard → existence → unchanged since read → hook → write → cache.
    auto checked = write_input(input, m_guard, {.asked = context.asked});
    if (!checked) {
        return std::move(checked.error());
    }
    const std::string* file_path = checked->file_path;
    const std::string* content = checked->content;
    const auto& path = checked->path;
    const VirtualFs& fs = support::fs_of(context);

    // A failed lookup counts as not existing. That affects the success text alone, as the write
    // below reports its own error.
    const bool existed = fs.exists(path).value_or(false);
    // What the model last saw of the file is no longer what it would overwrite.
    if (support::read_rule(m_cache, path) == support::ReadRule::ChangedOnDisk) {
        return support::changed_on_disk(*file_path);
    }
    if (context.before_write) {
        // Called after the refusals and while the old content is still in place. A write that
        // fails afterwards has still called it.
        context.before_write->before_write(path);
    }
    auto written = fs.write(path, *content);
    if (!written) {
        return ToolOutput::error("Failed to write file: " + written.error().display());
    }
    record_written_file(m_cache, path, *content);
    return ToolOutput::success(success_text(existed, *file_path, *content));
}

} // namespace qorva_tools::write
