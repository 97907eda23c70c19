// The document tools and the repository extractors against the plain programs they stand for.
//
//   Jsonl count and filter over a JSON Lines file of QORVA_BENCH_JSONL_MIB MiB (default 2048),
//   beside `wc -l` and `jq -c 'select(.k=="v")'`, with the peak memory of one call at the full
//   size and at a sixteenth of it (flat memory shows as equal figures);
//   Archive extract of a 1 GiB .tar.gz of 10,000 files and list of a 100,000-entry zip, beside
//   `bsdtar`; pdf_extract of a 500-page PDF beside `pdftotext`; the Rust and TypeScript
//   extractors and the comment stripper over one million lines each (bytes per second).
//
// Every pair runs in the same process on the same warm input, so the ratio of the two times is
// what the tool adds. Inputs are made under the system's temporary directory on first use
// (bsdtar and python3 build the archives, tests/fixtures/make_pdf.py the PDF) and removed at
// exit.

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <qorva_repomap/extractor/comments.hpp>
#include <qorva_repomap/extractor/rust.hpp>
#include <qorva_repomap/extractor/typescript.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_tools/documents/archive_tool.hpp>
#include <qorva_tools/documents/jsonl_tool.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qorva_bench::child_peak_kib;

qorva_bench::Scratch& scratch() {
    static qorva_bench::Scratch dir("documents-bench");
    return dir;
}

std::uint64_t jsonl_mib() {
    const char* value = std::getenv("QORVA_BENCH_JSONL_MIB");
    return value ? std::strtoull(value, nullptr, 10) : 2048;
}

/// CPU seconds (user and system) the finished children of this process have used so far.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Runs a program to its end with its output discarded beyond a small cap; false on failure.
/// Its CPU time is added to `child_cpu_seconds`, so that a loaded machine can be told apart from
/// a slow program.
double child_cpu_seconds = 0;
bool run(std::vector<std::string> argv, const fs::path& cwd = {}) {
    const double before = children_cpu_seconds();
    struct Account {
        double before;
        ~Account() { child_cpu_seconds += children_cpu_seconds() - before; }
    } account{before};
    qorva_runtime::ProcessBuilder builder(argv.front());
    builder.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
        .stdout_capture(1 << 16)
        .stderr_capture(1 << 16);
    if (!cwd.empty()) builder.cwd(cwd);
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!output || output->status.code() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(),
                     output ? output->err.bytes.c_str() : output.error().display().c_str());
        return false;
    }
    return true;
}

fs::path jsonl_file(std::uint64_t mib, const char* name) {
    const auto file = scratch().root() / name;
    std::ofstream out(file, std::ios::binary);
    std::string block;
    const std::uint64_t target = mib << 20;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < target; ++i) {
        block += fmt::format(
            "{{\"id\":{},\"k\":\"{}\",\"msg\":\"request {} served in {} ms by worker {}\","
            "\"n\":{}.5,\"tags\":[\"a\",\"b\"]}}\n",
            i, i % 2 == 0 ? "v" : "w", i, i % 997, i % 31, i % 1000);
        if (block.size() > (1 << 20)) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            written += block.size();
            block.clear();
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return file;
}

const fs::path& big_jsonl() {
    static const fs::path path = jsonl_file(jsonl_mib(), "big.jsonl");
    return path;
}
const fs::path& small_jsonl() {
    static const fs::path path =
        jsonl_file(std::max<std::uint64_t>(1, jsonl_mib() / 16), "small.jsonl");
    return path;
}

const qorva_tools::jsonl::JsonlTool& jsonl_tool() {
    static const qorva_tools::jsonl::JsonlTool tool(50000, 2000, 2000);
    return tool;
}

// ---- Jsonl beside wc and jq ----

void BM_JsonlCount(benchmark::State& state) {
    const nlohmann::json input{{"file_path", big_jsonl().string()}, {"operation", "count"}};
    for (auto _ : state) {
        auto out = jsonl_tool().execute(input);
        if (out.is_error) return state.SkipWithError(out.output.c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(big_jsonl())));
    const nlohmann::json small{{"file_path", small_jsonl().string()}, {"operation", "count"}};
    const long baseline = child_peak_kib([] {});
    state.counters["peak_added_MiB_full"] =
        static_cast<double>(
            child_peak_kib([&] { benchmark::DoNotOptimize(jsonl_tool().execute(input)); }) -
            baseline) /
        1024;
    state.counters["peak_added_MiB_16th"] =
        static_cast<double>(
            child_peak_kib([&] { benchmark::DoNotOptimize(jsonl_tool().execute(small)); }) -
            baseline) /
        1024;
}
BENCHMARK(BM_JsonlCount)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WcLines(benchmark::State& state) {
    child_cpu_seconds = 0;
    for (auto _ : state)
        if (!run({"wc", "-l", big_jsonl().string()})) return state.SkipWithError("wc failed");
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(big_jsonl())));
    state.counters["child_cpu_ms_per_run"] =
        child_cpu_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same two alternating, after one untimed pass of each to warm the page cache, so that
// neither profits from the other having read the file first.
void BM_JsonlCountBesideWc(benchmark::State& state) {
    const nlohmann::json input{{"file_path", big_jsonl().string()}, {"operation", "count"}};
    benchmark::DoNotOptimize(jsonl_tool().execute(input));
    run({"wc", "-l", big_jsonl().string()});
    double ours_ms = 0;
    double theirs_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto out = jsonl_tool().execute(input);
        ours_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (out.is_error) return state.SkipWithError(out.output.c_str());
        start = std::chrono::steady_clock::now();
        if (!run({"wc", "-l", big_jsonl().string()})) return state.SkipWithError("wc failed");
        theirs_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / runs;
    state.counters["wc_ms"] = theirs_ms / runs;
    state.counters["ratio"] = ours_ms / theirs_ms;
}
BENCHMARK(BM_JsonlCountBesideWc)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JsonlFilter(benchmark::State& state) {
    const nlohmann::json input{
        {"file_path", big_jsonl().string()}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}};
    for (auto _ : state) {
        auto out = jsonl_tool().execute(input);
        if (out.is_error) return state.SkipWithError(out.output.c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(big_jsonl())));
    const nlohmann::json small{{"file_path", small_jsonl().string()},
                               {"operation", "filter"},
                               {"key", "k"},
                               {"value", "v"}};
    const long baseline = child_peak_kib([] {});
    state.counters["peak_added_MiB_full"] =
        static_cast<double>(
            child_peak_kib([&] { benchmark::DoNotOptimize(jsonl_tool().execute(input)); }) -
            baseline) /
        1024;
    state.counters["peak_added_MiB_16th"] =
        static_cast<double>(
            child_peak_kib([&] { benchmark::DoNotOptimize(jsonl_tool().execute(small)); }) -
            baseline) /
        1024;
}
BENCHMARK(BM_JsonlFilter)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_JqFilter(benchmark::State& state) {
    child_cpu_seconds = 0;
    // jq writes every match; its output goes to /dev/null through a shell redirect.
    const auto command =
        fmt::format("jq -c 'select(.k==\"v\")' '{}' > /dev/null", big_jsonl().string());
    for (auto _ : state)
        if (!run({"sh", "-c", command})) return state.SkipWithError("jq failed");
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * fs::file_size(big_jsonl())));
    state.counters["child_cpu_ms_per_run"] =
        child_cpu_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JqFilter)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Archive beside bsdtar ----

const fs::path& tar_gz() {
    static const fs::path path = [] {
        const auto tree = scratch().root() / "tree";
        // 10,000 files of 105 KiB of loosely repeating text: about 1 GiB, compressible.
        std::string chunk;
        for (int i = 0; chunk.size() < 105 * 1024; ++i)
            chunk += fmt::format("line {} of some file text {}\n", i, i * 7919 % 10007);
        chunk.resize(105 * 1024);
        for (int d = 0; d < 100; ++d) {
            const auto dir = tree / fmt::format("d{:02}", d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(dir / fmt::format("f{:03}.txt", f), std::ios::binary);
                chunk[0] = static_cast<char>('a' + (d + f) % 26);
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
        }
        const auto archive = scratch().root() / "files.tar.gz";
        run({"bsdtar", "-czf", archive.string(), "-C", tree.string(), "."});
        fs::remove_all(tree);
        return archive;
    }();
    return path;
}

const fs::path& big_zip() {
    static const fs::path path = [] {
        const auto archive = scratch().root() / "entries.zip";
        run({"python3", "-c",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
             "    for i in range(100000):\n"
             "        z.writestr(f'dir{i // 1000}/entry{i}.txt', b'x' * (i % 50))\n",
             archive.string()});
        return archive;
    }();
    return path;
}

/// Removes `dest` and writes back every dirty page, so that each timed extraction starts from
/// the same state of the page cache (the machine's other writers cannot be held still).
void fresh_destination(const fs::path& dest) {
    fs::remove_all(dest);
    ::sync();
}

// Ours and bsdtar alternate within one benchmark, each run from a synced page cache; the
// counters are the mean wall times and their ratio.
void BM_ArchiveExtractTarGzBesideBsdtar(benchmark::State& state) {
    const auto ours_dest = scratch().root() / "ours";
    const auto theirs_dest = scratch().root() / "bsdtar";
    const auto& archive = tar_gz(); // made before anything is timed
    double ours_ms = 0;
    double theirs_ms = 0;
    child_cpu_seconds = 0;
    for (auto _ : state) {
        fresh_destination(ours_dest);
        auto start = std::chrono::steady_clock::now();
        auto count = qorva_tools::archive::extract_archive(
            archive, qorva_tools::archive::ArchiveKind::TarGz, ours_dest);
        ours_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!count) return state.SkipWithError(count.error().c_str());
        state.counters["files"] = static_cast<double>(*count);
        fresh_destination(theirs_dest);
        fs::create_directories(theirs_dest);
        start = std::chrono::steady_clock::now();
        if (!run({"bsdtar", "-xf", archive.string(), "-C", theirs_dest.string()}))
            return state.SkipWithError("bsdtar failed");
        theirs_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_ms / runs;
    state.counters["bsdtar_ms"] = theirs_ms / runs;
    state.counters["bsdtar_cpu_ms"] = child_cpu_seconds * 1000 / runs;
    state.counters["ratio"] = ours_ms / theirs_ms;
    fs::remove_all(ours_dest);
    fs::remove_all(theirs_dest);
}
BENCHMARK(BM_ArchiveExtractTarGzBesideBsdtar)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ArchiveListZip(benchmark::State& state) {
    const qorva_tools::archive::ArchiveTool tool;
    const nlohmann::json input{{"action", "list"}, {"archive_path", big_zip().string()}};
    for (auto _ : state) {
        auto out = tool.execute(input);
        if (out.is_error) return state.SkipWithError(out.output.c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ArchiveListZip)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BsdtarListZip(benchmark::State& state) {
    child_cpu_seconds = 0;
    for (auto _ : state)
        if (!run({"sh", "-c", fmt::format("bsdtar -tvf '{}' > /dev/null", big_zip().string())}))
            return state.SkipWithError("bsdtar failed");
    state.counters["child_cpu_ms_per_run"] =
        child_cpu_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BsdtarListZip)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- pdf_extract beside pdftotext ----

const fs::path& long_pdf() {
    static const fs::path path = [] {
        const auto pdf = scratch().root() / "long.pdf";
        run({"python3", QORVA_BENCH_MAKE_PDF, pdf.string(), "500", "60"});
        return pdf;
    }();
    return path;
}

void BM_PdfExtract(benchmark::State& state) {
    const qorva_tools::pdf::PdfExtractTool tool;
    const nlohmann::json input{{"file_path", long_pdf().string()}};
    for (auto _ : state) {
        auto out = tool.execute(input);
        if (out.is_error) return state.SkipWithError(out.output.c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PdfExtract)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Pdftotext(benchmark::State& state) {
    child_cpu_seconds = 0;
    for (auto _ : state)
        if (!run({"pdftotext", long_pdf().string(), "/dev/null"}))
            return state.SkipWithError("pdftotext failed");
    state.counters["child_cpu_ms_per_run"] =
        child_cpu_seconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the repository extractors ----

const std::string& rust_source() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 1000000 / 10; ++i) {
            out += fmt::format("use crate::module{}::Item;\n", i);
            out += "/// Documentation of the next item.\n";
            out += fmt::format("pub struct Record{} {{\n", i);
            out += "    value: u64, // the stored value\n";
            out += "}\n";
            out += fmt::format("impl<T> Display for Wrapper{}<T> {{\n", i);
            out += fmt::format(
                "    pub fn render_{}(&self) -> String {{ /* body */ String::new() }}\n", i);
            out += "    let total = items.iter().map(|x| x * 2).sum::<u64>();\n";
            out += "}\n";
            out += "\n";
        }
        return out;
    }();
    return text;
}

const std::string& typescript_source() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 1000000 / 10; ++i) {
            out += fmt::format("import {{ thing{} }} from './module{}';\n", i, i);
            out += "// a comment line\n";
            out += fmt::format("export function handler{}(req: Request): Response {{\n", i);
            out += "    const value = compute(req.body); /* inline */\n";
            out += "    return new Response(value);\n";
            out += "}\n";
            out += fmt::format("export interface Shape{} {{ width: number }}\n", i);
            out += fmt::format("export const answer{} = 42;\n", i);
            out += "if (ready) { start(); }\n";
            out += "\n";
        }
        return out;
    }();
    return text;
}

void BM_ExtractRust(benchmark::State& state) {
    const auto& text = rust_source();
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_repomap::extractor::extract_rust_symbols(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractRust)->Unit(benchmark::kMillisecond);

void BM_ExtractTypescript(benchmark::State& state) {
    const auto& text = typescript_source();
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_repomap::extractor::extract_typescript_symbols(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractTypescript)->Unit(benchmark::kMillisecond);

void BM_StripComments(benchmark::State& state) {
    const auto& text = rust_source();
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_repomap::extractor::strip_comments(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripComments)->Unit(benchmark::kMillisecond);

} // namespace
