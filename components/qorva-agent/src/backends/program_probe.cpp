/*
 * Remembers yes/no answers about program files, so that a question is put again only when the file
 * behind it may have changed. A lookup takes the file's identity from stat, tries the map held in
 * this process, then the optional JSON file, and calls the supplied function last. A fresh answer
 * is stored in both places, but only if the identity is the same before and after asking. One
 * mutex is held over the whole lookup and guards the map and the file's read-then-write among the
 * threads of this process.
 */
#include <qorva_agent/backends/program_probe.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qorva_agent::backends {

namespace fs = std::filesystem;

namespace {

/// The file holds a handful of answers; anything larger is not ours and is started afresh.
constexpr std::size_t kMaxAnswersBytes = 64 * 1024;
/// Distinct (question, program) pairs kept; the oldest go first.
constexpr std::size_t kMaxAnswers = 32;

// One stored answer. It holds only for a file whose whole identity matches, not for whatever now
// sits at the same path.
struct Remembered {
    std::string question;
    ProgramIdentity identity;
    bool answer = false;
};

// The keys and number kinds here must match what from_value accepts, or entries written now are
// dropped on the next read.
qorva_json::Value to_value(const Remembered& entry) {
    return qorva_json::Value{{"question", entry.question},     {"path", entry.identity.path},
                             {"device", entry.identity.device}, {"inode", entry.identity.inode},
                             {"size", entry.identity.size},     {"change_ns", entry.identity.change_ns},
                             {"answer", entry.answer}};
}

// Strict on purpose: one absent or wrongly typed field rejects the entry, so a half-read identity
// can never match a real file.
std::optional<Remembered> from_value(const qorva_json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    // Accepts non-negative integers only, so a negative or fractional number counts as absent.
    // change_ns is checked apart because it is signed.
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    const auto question = text("question");
    const auto path = text("path");
    const auto device = number("device");
    const auto inode = number("inode");
    const auto size = number("size");
    const auto change = value.find("change_ns");
    const auto answer = value.find("answer");
    if (!question || !path || !device || !inode || !size || change == value.end() ||
        !change->is_number_integer() || answer == value.end() || !answer->is_boolean())
        return std::nullopt;
    return Remembered{.question = *question,
                      .identity = {.path = *path, .device = *device, .inode = *inode, .size = *size,
                                   .change_ns = change->get<std::int64_t>()},
                      .answer = answer->get<bool>()};
}

/// The answers in the file; none when it is missing, too large or not ours.
std::vector<Remembered> read_answers(const fs::path& file) {
    std::vector<Remembered> entries;
    auto text = qorva_base::read_file_capped(file, kMaxAnswersBytes);
    if (!text) return entries;
    auto value = qorva_json::parse(*text);
    if (!value || !value->is_object()) return entries;
    const auto list = value->find("answers");
    if (list == value->end() || !list->is_array()) return entries;
    // A malformed item is skipped and the others stay usable. Since the list read here is what
    // gets written back, the next store also removes that item from the file.
    for (const auto& item : *list)
        if (auto entry = from_value(item)) entries.push_back(std::move(*entry));
    return entries;
}

// Replaces the whole file with the given entries, so callers pass the list they read plus their
// change. Order matters: the front is oldest and is cut first.
void write_answers(const fs::path& file, std::vector<Remembered> entries) {
    // With 33 entries the first one goes. The size test must come first, as a shorter list would
    // put the end of the erased range before begin().
    if (entries.size() > kMaxAnswers)
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxAnswers));
    qorva_json::Value list = qorva_json::Value::array();
    for (const auto& entry : entries) list.push_back(to_value(entry));
    // A lost answer only costs one more probe, so the rename need not reach the disk.
    if (!qorva_base::ensure_dir(file.parent_path(), qorva_base::kPrivateDirMode)) return;
    (void)qorva_base::write_file_atomic(file, qorva_json::to_compact(qorva_json::Value{{"answers", std::move(list)}}) + "\n",
                                        {.mode = qorva_base::kPrivateFileMode, .flush = qorva_base::Flush::ContentOnly});
}

// A function-local static is built on first use, and C++ makes that step thread-safe.
std::mutex& answers_mutex() {
    static std::mutex mutex;
    return mutex;
}

/// This process's answers by (question, path).
std::map<std::pair<std::string, std::string>, std::pair<ProgramIdentity, bool>>& process_answers() {
    // Touch this only with answers_mutex() held. A changed program overwrites its value under the
    // same key, so old identities don't pile up.
    static std::map<std::pair<std::string, std::string>, std::pair<ProgramIdentity, bool>> answers;
    return answers;
}

} // namespace

// stat follows symbolic links, so path is the name as given while the other fields describe the
// target. Pointing a link at another file therefore changes the identity.
std::optional<ProgramIdentity> program_identity(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return ProgramIdentity{.path = path.string(),
                           .device = static_cast<std::uint64_t>(info.st_dev),
                           .inode = static_cast<std::uint64_t>(info.st_ino),
                           .size = static_cast<std::uint64_t>(info.st_size),
                           .change_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 +
                                        static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// An empty home, or one that can't be made absolute, gives nullopt. Passed on as memo_file, that
// limits remembering to this process.
std::optional<fs::path> program_answers_file(const fs::path& data_home) {
    if (data_home.empty()) return std::nullopt;
    // A relative home is the one the rest of the run uses from the working directory: the
    // answers live there too, under the name that directory gives it now.
    std::error_code ec;
    const fs::path home = data_home.is_absolute() ? data_home : fs::absolute(data_home, ec);
    if (ec || !home.is_absolute()) return std::nullopt;
    return home / "program-answers.json";
}

// The mutex stays locked while ask runs, so ask must not call this function again, and other
// threads wait for it even when their question is a different one.
bool remembered_program_answer(std::string_view question, const fs::path& program,
                               const std::optional<fs::path>& memo_file,
                               const std::function<std::optional<bool>()>& ask) {
    std::lock_guard lock(answers_mutex());
    const auto before = program_identity(program);
    // Without an identity there is nothing to tie an answer to, so the question is asked on each
    // call and nothing is stored.
    if (!before) return ask().value_or(false);
    const auto key = std::make_pair(std::string(question), before->path);
    auto& in_process = process_answers();
    if (const auto it = in_process.find(key); it != in_process.end() && it->second.first == *before)
        return it->second.second;

    std::vector<Remembered> entries;
    if (memo_file) {
        entries = read_answers(*memo_file);
        for (const auto& entry : entries) {
            if (entry.question == question && entry.identity == *before) {
                // Copying the hit into the map spares later calls the file read.
                in_process[key] = {*before, entry.answer};
                return entry.answer;
            }
        }
    }
    const auto answer = ask();
    // No answer is reported as false but not stored, so a passing failure is not remembered as a
    // real "no".
    if (!answer) return false;
    // A file that changed while it was asked may have answered for either state: ask again next time.
    if (program_identity(program) != before) return *answer;
    in_process[key] = {*before, *answer};
    if (memo_file) {
        // Drops the answer for the program's earlier state, leaving one entry per question and
        // path. Appending the new one makes it the last to be cut by the size limit.
        std::erase_if(entries, [&](const Remembered& entry) {
            return entry.question == question && entry.identity.path == before->path;
        });
        entries.push_back(Remembered{.question = std::string(question), .identity = *before, .answer = *answer});
        write_answers(*memo_file, std::move(entries));
    }
    return *answer;
}

} // namespace qorva_agent::backends
