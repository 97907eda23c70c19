#pragma once
// Screenshots sized for the tool's result: the model reads a screenshot from the JSON text of
// the result, which the engine cuts at the tool's result-size cap, and a cut inside the Base64
// leaves no image at all. An image too large for the cap is scaled down until the whole text
// fits, and the result says by how much.
//
//     auto fitted = qorva_cua::fit_screenshot(std::move(shot), 50000);
//     // fitted->scale: nullopt (unchanged) or 0.43 (image pixels per desktop pixel)

#include <qorva_cua/op/cua_op.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace qorva_cua {

/// `shot` unchanged when `write_cua_result` of it is at most `max_chars` long; else its image
/// scaled down (each step by about the square root of the size ratio, the scale rounded down
/// to hundredths) and encoded compactly until the text fits, with `scale` set. Fails with the
/// image error when the image cannot be read back, or when even a tiny image does not fit.
[[nodiscard]] std::expected<result::Screenshot, std::string> fit_screenshot(result::Screenshot shot,
                                                                           std::size_t max_chars);

} // namespace qorva_cua
