#include <gtest/gtest.h>

#include "platform/system_name.h"

namespace morvik::platform {
namespace {

TEST(SystemNameTest, IsTheSystemThisBuildRunsOn) { EXPECT_EQ(system_name(), "windows"); }

}  // namespace
}  // namespace morvik::platform
