// Screenshot redaction of a 3840×2160 screen holding text: the whole redaction (decode, pixel
// heuristic, tesseract, blur, encode) beside the `tesseract` command on the same PNG, and the
// heuristic, blur and the two PNG encodes on their own.

#include <qorva_cua/redact/redact.hpp>

#include "text_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace qorva_cua;

// Draws one synthetic screen, encodes it once, and shares both as function-local statics that the
// benchmarks read by const reference. The whole redaction and the external command start from the
// PNG bytes of `screen_png()`, while the encode and heuristic runs take the pixels of `screen()`.
// Code that alters pixels has to work on its own copy, because the shared image is also the input
// of the other benchmarks.
const RgbaImage& screen() {
    static const RgbaImage image = [] {
        RgbaImage out = testing::white(3840, 2160);
        const char* lines[] = {"Inbox - alice@example.com", "Card 4111-1111-1111-1111 expires 09/29",
                               "export API_KEY=sk-0123456789abcdefghij", "Meeting notes for the quarterly review",
                               "SSN 123-45-6789 on file", "The quick brown fox jumps over the lazy dog"};
        // `y` runs on across the repeats: 6 lines times 4 give 24 rows in each of the two columns,
        // the last at 80 + 23 * 70 = 1690, above the band that starts at 2110.
        int y = 80;
        for (int repeat = 0; repeat < 4; ++repeat) {
            for (const char* line : lines) {
                (void)testing::draw_text(out, line, 120, y, 32);
                (void)testing::draw_text(out, line, 2000, y, 32);
                y += 70;
            }
        }
        // A taskbar: a full-width mid-grey band.
        for (std::uint32_t row = 2110; row < 2160; ++row)
            for (std::uint32_t x = 0; x < 3840; ++x) std::fill_n(out.at(x, row), 3, std::uint8_t{128});
        return out;
    }();
    return image;
}

const std::vector<std::uint8_t>& screen_png() {
    static const std::vector<std::uint8_t> png = *encode_png(screen());
    return png;
}

void BM_RedactScreenshot4K(benchmark::State& state) {
    for (auto _ : state) {
        auto out = redact_screenshot(screen_png());
        benchmark::DoNotOptimize(out);
        // A result that is not marked as redacted fails the run too, so skipped work cannot pass
        // as a fast time.
        if (!out || !out->redacted) state.SkipWithError("redaction failed");
    }
}
BENCHMARK(BM_RedactScreenshot4K)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TesseractCommand4K(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "qorva-cua-bench-4k.png";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(screen_png().data()), static_cast<std::streamsize>(screen_png().size()));
    const std::string command = "tesseract " + path.string() + " - -l eng >/dev/null 2>&1";
    for (auto _ : state) {
        // The time includes starting the shell and the process.
        if (std::system(command.c_str()) != 0) state.SkipWithError("the tesseract command failed");
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_TesseractCommand4K)->Unit(benchmark::kMillisecond)->Iterations(3);

/// Recognition stands aside: the boxes a recogniser would report for the secrets.
class BoxesOnly final : public TextRecognizer {
public:
    std::expected<std::vector<OcrWord>, std::string> recognize(const RgbaImage&,
                                                               const qorva_runtime::CancelToken&) const override {
        std::vector<OcrWord> words;
        for (int i = 0; i < 48; ++i) {
            // Boxes are 32 rows high at a step of 35, so neighbours stay 3 rows apart; the last
            // spans 1725 to 1757.
            const auto y = static_cast<std::uint32_t>(80 + i * 35);
            words.push_back({"alice@example.com", 120, y, 520, y + 32, 1.0F});
        }
        return words;
    }
};

void BM_HeuristicBlurAndEncodes4K(benchmark::State& state) {
    const BoxesOnly boxes;
    for (auto _ : state) {
        state.PauseTiming();
        // Redaction works on the image in place, so each iteration needs unblurred pixels again;
        // the copy is made while the clock is paused.
        RgbaImage image = screen();
        state.ResumeTiming();
        auto first = encode_png(image);
        redact_image(image, boxes);
        auto second = encode_png(image);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    }
}
BENCHMARK(BM_HeuristicBlurAndEncodes4K)->Unit(benchmark::kMillisecond);

void BM_EncodePng4K(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encode_png(screen()));
}
BENCHMARK(BM_EncodePng4K)->Unit(benchmark::kMillisecond);

void BM_Heuristic4K(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detect_flat_bands(screen()));
}
BENCHMARK(BM_Heuristic4K)->Unit(benchmark::kMillisecond);

} // namespace
