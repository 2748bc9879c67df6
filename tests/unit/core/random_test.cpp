#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace dv::core {
namespace {

TEST(RandomID, SixtyFourLowerCaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 64u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace dv::core
