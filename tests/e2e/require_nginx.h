#pragma once

#include <gtest/gtest.h>

// Skips the test where nginx is not installed; a server that is installed
// but does not answer fails it.
#define REQUIRE_NGINX(server)             \
  do {                                    \
    if ((server).missing()) {             \
      GTEST_SKIP() << (server).problem(); \
    }                                     \
    ASSERT_EQ((server).problem(), "");    \
  } while (false)
