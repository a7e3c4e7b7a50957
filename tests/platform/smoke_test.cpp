#include <gtest/gtest.h>

#include "build_config.h"

TEST(BuildConfig, ServiceAddressesAreHttps) {
  EXPECT_EQ(std::string(kvn::build::locatorUrl).rfind("https://", 0), 0u);
}
