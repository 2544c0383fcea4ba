/*
 * Checks that fixed(value, decimals) rounds the exact binary value of the double, with ties going
 * to the even digit.
 */
#include <gtest/gtest.h>

#include "base/decimal.hpp"

namespace varnelle {
namespace {

TEST(DecimalFixed, RoundsTheExactValueTiesToEven) {
  struct Case { double value; int decimals; const char* text; };
  // 0.1875 is exact in binary, so three decimals is a true tie between 0.187 and 0.188.
  const Case cases[] = {
      {1.0, 2, "1.00"},
      {1.125, 2, "1.12"},              // an exact tie: to the even digit
      {1.375, 2, "1.38"},
      {static_cast<float>(0.95), 2, "0.95"},   // 0.949999988…
      {static_cast<float>(1.005), 2, "1.00"},  // 1.00499999…
      {0.1875, 3, "0.188"},
      {359.5959, 1, "359.6"},
      {-2.5, 0, "-2"},
      {1e20, 1, "100000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
}

}  // namespace
}  // namespace varnelle
