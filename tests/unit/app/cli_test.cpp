/*
 * Checks the fixed usage text: twenty lines, so 19 line feeds and none at the end, with a known
 * first line, two known option lines and a known last line.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dv::app {
namespace {

TEST(Usage, TwentyLinesWithoutAFinalLineFeed) {
  const std::string_view usage = UsageText();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 19);
  EXPECT_FALSE(usage.ends_with('\n'));
  EXPECT_TRUE(usage.starts_with("DeskVigil \xE2\x80\x94 local hooks, remote sources and USB devices\n"));
  EXPECT_NE(usage.find("\n -remote-listen ADDRESS Remote HTTPS (default 0.0.0.0:8766)\n"), std::string_view::npos);
  EXPECT_NE(usage.find("\n -devices-enabled BOOL Enable local devices (default true)\n"), std::string_view::npos);
  EXPECT_TRUE(usage.ends_with("\nAll nodes and firmware must use protocol 2. Proxy mode was removed."));
}

}  // namespace
}  // namespace dv::app
