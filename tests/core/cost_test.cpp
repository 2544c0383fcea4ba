/*
 * Checks how a price is found and when its cost may pass without a question. A rate comes from the
 * user's own settings if the key is also in the LISTED table, otherwise from that table, and
 * estimate() multiplies it by the quantity and compares the result with dont_ask_under_usd.
 * Loading the settings drops unusable own prices first, so that the listed ones apply again.
 */
#include "core/cost.hpp"

#include <gtest/gtest.h>
#include <cmath>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::cost {

TEST(Prices, ListedTable) {
  // This must stop the test on failure, since entries 8 and 9 are read below.
  ASSERT_EQ(LISTED.size(), 10u);
  json::Ordered first = LISTED[0];
  EXPECT_EQ(first.dump().rfind(R"({"engine":"scribe_v2","label":"Scribe v2","unit":"audio_hour","usd":0.2,)"
                               R"("listed_on":"2026-11-20","source":)", 0),
            0u);
  EXPECT_EQ(LISTED[8].engine, "kiritts");
  EXPECT_EQ(LISTED[9].usd, 4.5);
}

TEST(Prices, OwnRatesOverListedOnes) {
  auto s = Settings::defaults();
  s.rates["gemini"] = 2;
  s.rates["claude"] = 9;  // not a listed key: no rate at all
  // An own price takes its unit from the listed entry but has no listing date, hence the null.
  json::Ordered own = *rate(s, "gemini");
  EXPECT_EQ(own.dump(), R"({"engine":"gemini","unit":"million_chars","usd":2.0,"listed_on":null})");
  json::Ordered listed = *rate(s, "assemblyai");
  EXPECT_EQ(listed.dump(), R"({"engine":"assemblyai","unit":"audio_hour","usd":0.23,"listed_on":"2026-11-21"})");
  EXPECT_FALSE(rate(s, "claude"));
  EXPECT_FALSE(estimate(s, "claude", 1));
  EXPECT_FALSE(rate(s, "Gemini"));
}

TEST(Prices, OwnPricesBelowZeroOrNotFiniteAreNotTaken) {
  // A hand-edited file: the listed prices apply, so quotes are asked as usual.
  const auto dir = testing::temp_dir("config");
  testing::write_text(dir / "settings.json",
                      R"({"dont_ask_under_usd":1,"rates":{"gemini":-2,"scribe_v2":-1e300,"assemblyai":0.5,"kiritts":0}})");
  const auto s = Settings::load(dir);
  EXPECT_EQ(s.dont_ask_under_usd, 1.0) << "the rest of the file holds";
  // Zero is a valid own price and stays; only the two negative ones are dropped.
  EXPECT_EQ(s.rates, (std::map<std::string, double>{{"assemblyai", 0.5}, {"kiritts", 0.0}}));
  const auto quote = estimate(s, "gemini", 1);
  EXPECT_EQ(json::Ordered(quote->rate).dump(),
            R"({"engine":"gemini","unit":"million_chars","usd":4.5,"listed_on":"2026-11-20"})");
  // The listed 4.5 is over the limit of 1. Had -2 been taken, the cost would be under it and no
  // question asked.
  EXPECT_FALSE(quote->under_dont_ask);
  EXPECT_FALSE(estimate(s, "scribe_v2", 10)->under_dont_ask);

  // Values that no JSON text holds, from a record built in memory.
  for (double price : {INFINITY, -INFINITY, NAN}) {
    const json::Document doc{json::Value{{"rates", {{"gemini", price}}}}};
    EXPECT_TRUE(doc.reader().as<Settings>().rates.empty()) << price;
  }
}

TEST(Prices, NoAskIsStrictlyUnder) {
  auto s = Settings::defaults();
  struct Case { double limit; const char* key; double quantity; double usd; bool under; };
  // Equal is not under: 5 hours at 0.2 cost 1.0, which is still asked about at a limit of 1. For
  // the same reason a limit of 0 asks even when the cost is 0.
  const Case cases[] = {
      {0, "scribe_v2", 5, 1.0, false}, {0, "scribe_v2", 0, 0.0, false}, {1, "scribe_v2", 5, 1.0, false},
      {1, "kiritts", 0.5, 49.93, false}, {50, "kiritts", 0.5, 49.93, true},
  };
  for (const auto& c : cases) {
    s.dont_ask_under_usd = c.limit;
    auto e = estimate(s, c.key, c.quantity);
    ASSERT_TRUE(e);
    EXPECT_DOUBLE_EQ(e->usd, c.usd);
    EXPECT_EQ(e->under_dont_ask, c.under) << c.limit << " " << c.key;
  }
  s.dont_ask_under_usd = 1;
  s.rates["scribe_v2"] = 0.198;
  EXPECT_TRUE(estimate(s, "scribe_v2", 5)->under_dont_ask);  // 0.99
  EXPECT_EQ(json::compact(estimate_json(std::nullopt)), "null");
}

}  // namespace varnelle::cost
