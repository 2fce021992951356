#include "foundation/logging.h"

#include <gtest/gtest.h>

TEST(Logging, WritesWithoutSetup) { kivrel::logging::info("hello"); }
