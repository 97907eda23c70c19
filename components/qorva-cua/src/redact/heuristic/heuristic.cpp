/*
 * Finds suspicious areas of a screenshot by plain pixel statistics and offers two ways to hide an
 * area. A row counts as flat when a single mid-range brightness takes up enough of it, and long
 * enough runs of flat rows become boxes across the full width. Box corners are inclusive
 * throughout, so a box's right and bottom edges are themselves covered. Hiding either paints
 * opaque black or averages each pixel with its neighbours, and both change the image in place
 * after clipping the box to it.
 */
#include <qorva_cua/redact/heuristic/heuristic.hpp>

#include <algorithm>
#include <array>

namespace qorva_cua {

std::vector<MaskBox> detect_flat_bands(const RgbaImage& image) {
    std::vector<MaskBox> bands;
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // Returning here for small images also keeps `w` non-zero for the division in the row test.
    if (w < 40 || h < 12) return bands;
    std::array<std::uint32_t, 256> histogram{};
    std::uint32_t run_start = 0;
    std::uint32_t run_length = 0;
    // Ends the current run at `last_row` and resets the length even when the run is too short to
    // report: 7 flat rows leave nothing behind, 8 become a band.
    auto close_run = [&](std::uint32_t last_row) {
        if (run_length >= 8) bands.push_back({0, run_start, w - 1, last_row});
        run_length = 0;
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        histogram.fill(0);
        const std::uint8_t* p = image.at(0, y);
        for (std::uint32_t x = 0; x < w; ++x, p += 4) {
            ++histogram[(static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3];
        }
        // The end iterator is exclusive, so levels 16 to 240 compete; a row that is almost wholly
        // near-black or near-white does not count as flat.
        const std::uint32_t peak = *std::max_element(histogram.begin() + 16, histogram.begin() + 241);
        // Integer division makes the threshold 30 percent: at a width of 1000, a peak of 299 gives
        // 29 and fails, 300 gives 30 and passes.
        const bool flat = static_cast<std::uint64_t>(peak) * 100 / w > 29;
        if (flat) {
            if (run_length == 0) run_start = y;
            ++run_length;
        } else if (run_length > 0) {
            close_run(y - 1);
        }
    }
    // A run that reaches the bottom edge has no later row to end it, so it is closed here.
    if (run_length > 0) close_run(h - 1);
    return bands;
}

void fill_box(RgbaImage& image, const MaskBox& box, std::uint32_t pad) {
    if (image.width == 0 || image.height == 0) return;
    // Comparing before subtracting keeps the unsigned result from wrapping: `x0` = 1 with `pad` =
    // 2 gives 0.
    const std::uint32_t left = box.x0 > pad ? box.x0 - pad : 0;
    const std::uint32_t top = box.y0 > pad ? box.y0 - pad : 0;
    // The sum is taken in 64 bits so that a large `x1` plus `pad` cannot wrap round to a small
    // column before it is clipped.
    const auto right = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{box.x1} + pad, image.width - 1));
    const auto bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{box.y1} + pad, image.height - 1));
    // A box wholly outside the image ends here: at width 100, `x0` = 150 and `pad` = 2 give left
    // 148 but right 99.
    if (right < left || bottom < top) return;
    static constexpr std::array<std::uint8_t, 4> black = {0, 0, 0, 255};
    for (std::uint32_t y = top; y <= bottom; ++y) {
        std::uint8_t* p = image.at(left, y);
        for (std::uint32_t x = left; x <= right; ++x, p += 4) std::copy(black.begin(), black.end(), p);
    }
}

void blur_box(RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    if (w == 0 || h == 0) return;
    const std::uint32_t right = std::min(x1, w - 1);
    const std::uint32_t bottom = std::min(y1, h - 1);
    if (right < x0 || bottom < y0) return;
    const std::uint32_t box_w = right - x0 + 1;
    const std::uint32_t box_h = bottom - y0 + 1;

    // Column sums of the 5-row window for every column the box's windows reach, slid down one
    // row at a time (a row enters, a row leaves), and a 5-column window slid along each row: a
    // few additions per pixel instead of twenty-five reads.
    const std::uint32_t cx0 = x0 >= 2 ? x0 - 2 : 0;
    const std::uint32_t cx1 = std::min(right + 2, w - 1);
    const std::uint32_t cols = cx1 - cx0 + 1;
    std::vector<std::uint32_t> column(static_cast<std::size_t>(cols) * 4, 0u);
    // A row is subtracted only after it was added in full, so the unsigned sums never drop below
    // zero.
    auto add_row = [&](std::uint32_t v, bool add) {
        const std::uint8_t* p = image.at(cx0, v);
        std::uint32_t* c = column.data();
        if (add) {
            for (std::uint32_t i = 0; i < cols * 4; ++i) c[i] += p[i];
        } else {
            for (std::uint32_t i = 0; i < cols * 4; ++i) c[i] -= p[i];
        }
    };
    // Results are collected apart from the image because later windows still read the original
    // pixels of rows already averaged.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(box_w) * box_h * 4);
    std::uint32_t have_from = y0 >= 2 ? y0 - 2 : 0; // rows [have_from, have_to) are in `column`
    std::uint32_t have_to = have_from;
    for (std::uint32_t y = y0; y <= bottom; ++y) {
        // For `y` = 10 the window is rows 8 to 12; moving to 11 drops row 8 and adds row 13.
        const std::uint32_t v0 = y >= 2 ? y - 2 : 0;
        const std::uint32_t v1 = std::min(y + 2, h - 1);
        while (have_from < v0) add_row(have_from++, false);
        while (have_to <= v1) add_row(have_to++, true);
        const std::uint32_t rows = v1 - v0 + 1;
        std::uint8_t* o = out.data() + static_cast<std::size_t>(y - y0) * box_w * 4;
        std::array<std::uint32_t, 4> sum{};
        std::uint32_t u_from = x0 >= 2 ? x0 - 2 : 0; // columns [u_from, u_to) are in `sum`
        std::uint32_t u_to = u_from;
        for (std::uint32_t x = x0; x <= right; ++x, o += 4) {
            const std::uint32_t u0 = x >= 2 ? x - 2 : 0;
            const std::uint32_t u1 = std::min(x + 2, w - 1);
            for (; u_from < u0; ++u_from)
                for (std::size_t ch = 0; ch < 4; ++ch) sum[ch] -= column[(u_from - cx0) * 4 + ch];
            for (; u_to <= u1; ++u_to)
                for (std::size_t ch = 0; ch < 4; ++ch) sum[ch] += column[(u_to - cx0) * 4 + ch];
            // Windows shrink at the image's edges, so the divisor is counted: 25 inside, but 3 × 3
            // = 9 at a corner.
            const std::uint32_t count = (u1 - u0 + 1) * rows;
            for (std::size_t ch = 0; ch < 4; ++ch) o[ch] = static_cast<std::uint8_t>(sum[ch] / count);
        }
    }
    for (std::uint32_t y = y0; y <= bottom; ++y) {
        std::copy_n(out.data() + static_cast<std::size_t>(y - y0) * box_w * 4, static_cast<std::size_t>(box_w) * 4,
                    image.at(x0, y));
    }
}

} // namespace qorva_cua
