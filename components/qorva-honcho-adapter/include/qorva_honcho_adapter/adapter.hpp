#pragma once
// The Honcho backend ("honcho"): the user model kept as flat text preferences in the Honcho
// service, plus its inferences.
//
//     auto backend = std::make_shared<qorva_honcho_adapter::HonchoAdapter>(client);
//     backend->observe("default", obs);   // POSTs quorvel.last_observed_ts and quorvel.style.*
//     auto brief = backend->brief("default");
//
// Keys: "quorvel.name", "quorvel.summary", "quorvel.last_observed_ts", "quorvel.style.<score>"
// (the reserved seven), "quorvel.expertise.<domain>" and "<domain>.last_outcome"; every other
// key of the profile is a tag. Warnings go to target qorva_honcho_adapter.

#include <qorva_user_model/backend.hpp>
#include <quorvel_honcho/api.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qorva_honcho_adapter {

inline constexpr std::string_view log_target = "qorva_honcho_adapter";

class HonchoAdapter final : public qorva_user_model::UserModelBackend {
public:
    explicit HonchoAdapter(quorvel_honcho::SharedHonchoClient client) : m_client(std::move(client)) {}

    [[nodiscard]] std::expected<qorva_user_model::UserBrief, qorva_user_model::UserModelError>
    brief(std::string_view user_id) const override;
    [[nodiscard]] std::expected<qorva_user_model::Preferences, qorva_user_model::UserModelError>
    preferences(std::string_view user_id) const override;
    [[nodiscard]] std::expected<void, qorva_user_model::UserModelError>
    observe(std::string_view user_id, const qorva_user_model::Observation& observation) const override;
    [[nodiscard]] std::string_view name() const override { return "honcho"; }

private:
    quorvel_honcho::SharedHonchoClient m_client;
};

/// Api -> Rejected, Transport and Egress -> Transport (their texts without the "honcho …: "
/// prefix), MissingApiKey -> Auth "HONCHO_API_KEY missing".
[[nodiscard]] qorva_user_model::UserModelError convert_error(const quorvel_honcho::HonchoError& error);

/// A style value as stored: the shortest plain decimal that reads back to the same float, no
/// exponent, no ".0" ("0.5", "1", "0", "0.00001").
[[nodiscard]] std::string style_value_text(float value);
/// A stored style value: a decimal float (sign, fraction, exponent; inf, infinity, nan in any
/// case); anything else reads as 0.0.
[[nodiscard]] float read_style_value(std::string_view text);
/// A stored time: a signed 64-bit decimal with an optional "+" or "-"; anything else reads as 0.
[[nodiscard]] std::int64_t read_timestamp(std::string_view text);

} // namespace qorva_honcho_adapter
