#include <gtest/gtest.h>

#include <stdexcept>

#include "base/errors.h"
#include "base/log.h"

TEST(Log, ExceptionTypeIsDemangled) {
    base::InvalidInput e("x");
    EXPECT_EQ(base::exception_type(e), "base::InvalidInput");
    std::runtime_error r("y");
    EXPECT_EQ(base::exception_type(r), "std::runtime_error");
}
