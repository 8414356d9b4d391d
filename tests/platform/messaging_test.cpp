#include <gtest/gtest.h>
#include "platform/Messaging.h"
using namespace lp;
TEST(Placeholder, Builds) { EXPECT_NE(GetCurrentThreadId(), 0u); }
