#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/node.h"
#include "model/route_notice.h"

// What the client keeps about a logged-in user. Build one with designated initialisers; the
// notices may be left out.
struct Session {
    // The JSON keys, in the order of the fields.
    class CodingKeys {
      public:
        enum Case : std::uint8_t {
            gateway,
            token,
            refreshToken,
            userID,
            name,
            period,
            nodes,
            notices,
        };
        constexpr CodingKeys(Case value) noexcept : value_(value) {}  // NOLINT: implicit by design

        // Exact key texts only; integers name no key at all.
        static std::optional<CodingKeys> fromString(std::string_view text) noexcept;
        static std::optional<CodingKeys> fromInt(std::int64_t) noexcept { return std::nullopt; }
        static const std::array<CodingKeys, 8>& allCases() noexcept;

        std::string_view stringValue() const noexcept;
        std::optional<std::int64_t> intValue() const noexcept { return std::nullopt; }

        constexpr operator Case() const noexcept { return value_; }  // NOLINT: lets `switch` work

      private:
        Case value_;
    };

    std::string gateway = {};
    std::string token = {};
    std::string refreshToken = {};
    std::string userID = {};
    std::string name = {};
    std::string period = {};  // end of the service period, as the gateway writes it
    std::vector<Node> nodes = {};
    std::vector<RouteNotice> notices = {};

    // All eight keys, empty lists included.
    nlohmann::json encode() const;
    // Throws DecodingError (or a node's or notice's decoding error) for a missing or mistyped
    // key; only "notices" may be absent or null.
    static Session decode(const nlohmann::json& object);
    // The same, moving the texts out of `object` rather than copying them.
    static Session decode(nlohmann::json&& object);

    // The period for display: "未知" when blank, "长期" from 2099-12-29 on, else the trimmed text.
    std::string displayPeriod() const;
};

// Remembered login credentials.
struct SavedLogin {
    std::string email = {};
    std::string password = {};

    bool operator==(const SavedLogin&) const = default;

    nlohmann::json encode() const;
    // Both keys required as strings; throws DecodingError.
    static SavedLogin decode(const nlohmann::json& object);
};
