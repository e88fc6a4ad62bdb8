// The listener's texts on POSIX: the system's sentence after the product's prefix.
#include <gtest/gtest.h>

#include "app/core/oauth/loopback_listener.h"

namespace morvik::core::oauth {
namespace {

TEST(LoopbackListenerPosix, PortInUseIsTheSystemsSentence) {
  auto first = LoopbackListener::bind();
  ASSERT_TRUE(first);
  auto second = LoopbackListener::bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "loopback 리스너 바인드 실패: Address already in use");
}

}  // namespace
}  // namespace morvik::core::oauth
