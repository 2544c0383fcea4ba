// The cost model: the listed prices, the user's own rates, and quotes with
// the no-ask verdict. Prices are fixed in the program, never fetched.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"

namespace varnelle::cost {

enum class Unit { AudioHour, MillionChars, Picture };

struct ListedRate {
  std::string_view engine;  // the price key
  std::string_view label;
  Unit unit;
  double usd;
  std::string_view listed_on;  // YYYY-MM-DD
  std::string_view source;     // the public page the price was read from
};

struct Rate {
  std::string engine;
  Unit unit;
  double usd;
  std::optional<std::string> listed_on;  // none when the user's own price applies
};

struct Estimate {
  double usd;
  double quantity;
  Rate rate;
  bool under_dont_ask;  // strictly under the user's no-ask limit
};

extern const std::array<ListedRate, 10> LISTED;

// The price in force for `key`: the user's own when set, else the listed one;
// none when `key` is not one of the listed keys.
std::optional<Rate> rate(const Settings& settings, std::string_view key);
// quantity × rate, with the verdict; none exactly when rate() gives none.
std::optional<Estimate> estimate(const Settings& settings, std::string_view key, double quantity);

// The gate of one paid picture, before anything is sent: a key saved under
// `key` (else the message `no_key`), then the estimate for one picture of
// `price_key`: none, one under the no-ask limit, or any confirmed amount
// passes; else "Confirm the estimated cost before starting.".
void check_picture(const Settings& settings, keys::KeyStore& keys, keys::KeyId key, const char* no_key,
                   std::string_view price_key, bool confirmed);

std::string_view unit_name(Unit unit);
void to_json(json::Ordered& j, Unit unit);
void to_json(json::Ordered& j, const ListedRate& r);
void to_json(json::Ordered& j, const Rate& r);
void to_json(json::Ordered& j, const Estimate& e);
// An optional estimate: null when there is none.
json::Ordered estimate_json(const std::optional<Estimate>& e);

}  // namespace varnelle::cost
