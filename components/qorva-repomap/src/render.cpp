#include <algorithm>

#include <qorva_base/thread.hpp>
#include <barrier>
#include <charconv>
#include <cstring>
#include <qorva_base/utf8.hpp>
#include <qorva_repomap/render.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qorva_repomap {

namespace {

/// Where the text goes: appended to a string, only counted, or written into a slice of a
/// string sized beforehand.
struct AppendSink {
    static constexpr bool counts_only = false;
    std::string* text;
    void put(std::string_view bytes) { text->append(bytes); }
};

struct CountSink {
    static constexpr bool counts_only = true;
    std::size_t size = 0;
    void put(std::string_view bytes) { size += bytes.size(); }
};

struct SliceSink {
    static constexpr bool counts_only = false;
    char* at;
    char* end;
    bool overflow = false;
    void put(std::string_view bytes) {
        if (bytes.size() > static_cast<std::size_t>(end - at)) {
            overflow = true;
            return;
        }
        std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
    }
};

/// Appends by hand: a map of a large tree is megabytes of short lines, and formatting each one
/// costs several times the appends.
template <class Sink> class Out {
public:
    explicit Out(Sink sink) : m_sink(sink) {}
    Out& operator<<(std::string_view text) {
        m_sink.put(text);
        return *this;
    }
    Out& operator<<(char c) {
        m_sink.put(std::string_view(&c, 1));
        return *this;
    }
    Out& operator<<(std::uint64_t number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        m_sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        return *this;
    }
    Out& path(const std::filesystem::path& path) {
        const auto& native = path.native();
        if (qorva_base::is_valid_utf8(native)) return *this << std::string_view(native);
        return *this << std::string_view(qorva_base::to_utf8_lossy(native));
    }
    Sink& sink() { return m_sink; }

private:
    Sink m_sink;
};

/// The block of one file: its header line, symbols, sorted imports, first line and a blank
/// line. `imports` is a buffer kept from file to file.
template <class Sink>
void render_file(Out<Sink>& out, const RepoFile& file, std::vector<std::string_view>& imports) {
    out.path(file.path) << "  [lang=" << label(file.language) << "  lines=" << file.lines
                        << "  size=" << file.size << "]\n";
    for (const auto& symbol : file.symbols)
        out << "  " << label(symbol.kind) << ": " << std::string_view(symbol.name) << '@'
            << symbol.line << '\n';
    if (!file.imports.empty()) {
        imports.assign(file.imports.begin(), file.imports.end());
        // The order changes no length: a count needs no sort.
        if constexpr (!Sink::counts_only) std::stable_sort(imports.begin(), imports.end());
        out << "  imports: ";
        for (std::size_t i = 0; i < imports.size(); ++i) {
            if (i > 0) out << ", ";
            out << imports[i];
        }
        out << '\n';
    }
    if (file.first) out << "  first: " << std::string_view(*file.first) << '\n';
    out << '\n';
}

template <class Sink>
void render_files(Out<Sink>& out, const RepoIndex& index, std::size_t begin, std::size_t end) {
    std::vector<std::string_view> imports;
    for (auto i = begin; i < end; ++i)
        render_file(out, index.files[i], imports);
}

/// Below this many files one thread renders the map; above it, parts of the list are rendered
/// side by side, each straight into its place in the one text.
constexpr std::size_t files_per_render_thread = 2048;
constexpr std::size_t max_render_threads = 8;

} // namespace

std::string render_repo_map(const RepoIndex& index) {
    std::string text;
    Out out(AppendSink{&text});
    out << "repo: ";
    out.path(index.root) << "\nindexed_at: " << index.indexed_at
                         << "\nfiles: " << static_cast<std::uint64_t>(index.files.size()) << "\n\n";
    const std::size_t count = index.files.size();
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(count / files_per_render_thread,
                              std::max(1U, std::thread::hardware_concurrency())),
        1, max_render_threads);
    if (parts == 1) {
        render_files(out, index, 0, count);
        return text;
    }

    // Each part counts its bytes; once all have, the text gets its final size (not filled
    // beforehand: each part touches its own pages first) and every part writes its own slice.
    // No part allocates, and the text is never copied.
    const std::size_t header = text.size();
    std::vector<std::size_t> sizes(parts);
    std::vector<char> sound(parts, 0);
    char* base = nullptr;
    std::barrier counted(static_cast<std::ptrdiff_t>(parts + 1));
    std::barrier placed(static_cast<std::ptrdiff_t>(parts + 1));
    std::vector<std::jthread> threads;
    for (std::size_t part = 0; part < parts; ++part) {
        try {
            threads.push_back(qorva_base::start_jthread_or_throw([&, part] {
                const auto begin = count * part / parts;
                const auto end = count * (part + 1) / parts;
                Out counter(CountSink{});
                render_files(counter, index, begin, end);
                sizes[part] = counter.sink().size;
                counted.arrive_and_wait();
                placed.arrive_and_wait();
                std::size_t offset = header;
                for (std::size_t before = 0; before < part; ++before)
                    offset += sizes[before];
                char* const slice = base + offset;
                Out writer(SliceSink{slice, slice + sizes[part]});
                render_files(writer, index, begin, end);
                sound[part] = !writer.sink().overflow && writer.sink().at == slice + sizes[part];
            }));
        } catch (const std::system_error&) {
            // A part without its thread stays unsound: the plain way below.
            counted.arrive_and_drop();
            placed.arrive_and_drop();
        }
    }
    counted.arrive_and_wait();
    std::size_t total = header;
    for (const auto size : sizes)
        total += size;
    text.resize_and_overwrite(total, [&](char* data, std::size_t size) {
        base = data;
        placed.arrive_and_wait();
        threads.clear(); // every part written
        return size;
    });
    if (std::ranges::all_of(sound, [](char ok) { return ok != 0; })) return text;
    // Should a count ever disagree with its text: the plain way.
    text.resize(header);
    render_files(out, index, 0, count);
    return text;
}

} // namespace qorva_repomap
