/*
 * Takes one stored item through its whole life in the store that `system()` returns, each step
 * relying on the state the step before left behind.
 */
#include "platform/keystore.hpp"

#include <gtest/gtest.h>

#include "support/secret_service.hpp"

namespace varnelle::keystore {
namespace {

TEST(SecretService, WritesReadsReplacesAndDeletes) {
  SKIP_WITHOUT_SECRET_SERVICE();
  Store& store = system();
  const std::string service = testing::own_service();
  using R = ReadResult::Kind;
  using D = DeleteResult::Kind;

  EXPECT_EQ(store.read(service, "gemini").kind, R::NotFound);
  // `nullopt` means the write succeeded. The spaces at both ends and the non-ASCII letter must
  // come back unchanged, so trimming or re-encoding would fail the comparison below.
  ASSERT_EQ(store.write(service, "gemini", " first \u00e9 "), std::nullopt);
  ReadResult read = store.read(service, "gemini");
  EXPECT_EQ(read.kind, R::Found) << read.text;
  EXPECT_EQ(read.text, " first \u00e9 ");
  EXPECT_EQ(store.read(service, "kiri").kind, R::NotFound) << "the account tells items apart";
  EXPECT_EQ(store.read(service + "-other", "gemini").kind, R::NotFound) << "and so does the service";

  ASSERT_EQ(store.write(service, "gemini", "second"), std::nullopt);
  EXPECT_EQ(store.read(service, "gemini").text, "second");

  EXPECT_EQ(store.remove(service, "gemini").kind, D::Deleted);
  EXPECT_EQ(store.read(service, "gemini").kind, R::NotFound);
  // Removing an absent item reports NotFound, distinct from Deleted.
  EXPECT_EQ(store.remove(service, "gemini").kind, D::NotFound);
}

}  // namespace
}  // namespace varnelle::keystore
