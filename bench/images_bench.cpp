// image_inspect on a 100-megapixel JPEG (10000 x 10000, an EXIF block of 40 fields, then 64 MiB
// of entropy-coded data) beside `exiv2 -pt` on the same file: time per call, and the peak memory
// one call adds to a process (ours measured in a forked child against an idle child; exiv2 as
// its own process). The JPEG is written once under the system's temporary directory.

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <fstream>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <string>

namespace {

// Builds one large synthetic JPEG and times reading its metadata in process and through an `exiv2`
// child. Both benchmarks call big_jpeg before their timed loop, so writing the file stays out of
// the timing. JPEG segment fields go through put16, high byte first, while the TIFF block inside
// the EXIF segment goes through le16 and le32, low byte first.
qorva_bench::Scratch& scratch() {
    static qorva_bench::Scratch dir("images-bench");
    return dir;
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void le16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
}

const std::string& big_jpeg() {
    static const std::string path = [] {
        const auto file = (scratch().root() / "100mp.jpg").string();
        std::string tiff = "II*";
        tiff += '\0';
        // Offset 8 puts the directory right after this header, whose order mark, number 42 and
        // offset take 2 + 2 + 4 bytes.
        le32(tiff, 8);
        constexpr unsigned fields = 40;
        le16(tiff, fields);
        for (unsigned i = 0; i < fields; ++i) {
            // An entry takes 12 bytes: tag, type 3 (a 16-bit value), count 1, then the value
            // padded to four bytes.
            le16(tiff, i == 0 ? 0x0112 : 0xC000 + i); // Orientation, then private tags
            le16(tiff, 3);
            le32(tiff, 1);
            le16(tiff, 1);
            le16(tiff, 0);
        }
        le32(tiff, 0);
        std::string out = "\xff\xd8";
        const std::string app1 = std::string("Exif\0\0", 6) + tiff;
        out += "\xff\xe1";
        // The length counts its own two bytes: 8 + 2 + 40 * 12 + 4 gives 494 bytes of TIFF, 500
        // with the Exif mark, 502 here.
        put16(out, static_cast<unsigned>(app1.size() + 2));
        out += app1;
        out += "\xff\xc0";
        // The 17 is 2 for the length itself, 1 for precision, 4 for dimensions, 1 for the
        // component count and 3 * 3 for the components.
        put16(out, 17);
        out += '\x08';
        put16(out, 10000);
        put16(out, 10000);
        out += '\x03';
        for (char c = 1; c <= 3; ++c) {
            out += c;
            out += '\x11';
            out += '\0';
        }
        out += "\xff\xda";
        put16(out, 12);
        out += std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10);
        std::ofstream stream(file, std::ios::binary);
        stream << out;
        // The filler holds no 0xff byte, so no marker can appear before the closing one.
        std::string filler(1 << 20, '\x55');
        for (int i = 0; i < 64; ++i) stream << filler;
        stream << "\xff\xd9";
        return file;
    }();
    return path;
}

void BM_ImageInspect100Mp(benchmark::State& state) {
    const auto& path = big_jpeg();
    for (auto _ : state) {
        auto report = qorva_tools::media::inspect_image_file(path, path);
        if (!report) state.SkipWithError(report.error().c_str());
        benchmark::DoNotOptimize(report);
    }
    const long idle = qorva_bench::child_peak_kib([] {});
    const long used = qorva_bench::child_peak_kib(
        [&] { benchmark::DoNotOptimize(qorva_tools::media::inspect_image_file(path, path)); });
    state.counters["added_peak_kib"] = static_cast<double>(used - idle);
}
BENCHMARK(BM_ImageInspect100Mp)->Unit(benchmark::kMillisecond);

void BM_Exiv2Pt100Mp(benchmark::State& state) {
    const auto& path = big_jpeg();
    long peak = 0;
    for (auto _ : state) {
        qorva_runtime::ProcessBuilder builder("exiv2");
        builder.args({"-pt", path}).stdout_capture().stderr_capture();
        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        if (!output) state.SkipWithError("exiv2 could not run");
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // For children this is the peak of the largest one waited for, not a sum over iterations.
    peak = usage.ru_maxrss;
    state.counters["child_peak_kib"] = static_cast<double>(peak);
}
BENCHMARK(BM_Exiv2Pt100Mp)->Unit(benchmark::kMillisecond);

} // namespace
