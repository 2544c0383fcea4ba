#include "core/engines/accounts/elevenlabs.hpp"

#include <gtest/gtest.h>

namespace varnelle::elevenlabs {
namespace {

TEST(ElevenLabsReason, FromTheErrorBody) {
  EXPECT_EQ(reason(R"({"detail":{"status":"quota_exceeded","message":"Quota exceeded."}})"), "Quota exceeded.");
  EXPECT_EQ(reason(R"({"detail":"Not found"})"), "Not found");
  EXPECT_EQ(reason(R"({"detail":{"message":3}})"), R"({"detail":{"message":3}})");
  EXPECT_EQ(reason(std::string(300, 'x')), std::string(200, 'x'));
  // Characters, not bytes: a two-byte character counts once and is never cut.
  EXPECT_EQ(reason(std::string(199, 'x') + "\u00E9yyy"), std::string(199, 'x') + "\u00E9");
}

}  // namespace
}  // namespace varnelle::elevenlabs
