/*
 * Checks the text that the logging helpers write to standard error: type names in readable form,
 * one line per message, and output that survives an immediate exit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "base/errors.h"
#include "base/log.h"

TEST(Log, ExceptionTypeIsDemangled) {
    base::InvalidInput e("x");
    EXPECT_EQ(base::exception_type(e), "base::InvalidInput");
    std::runtime_error r("y");
    EXPECT_EQ(base::exception_type(r), "std::runtime_error");
}

TEST(Log, LinesAndExceptions) {
    testing::internal::CaptureStderr();
    base::log_line("inicio");
    base::log_exception("trabajo", base::InvalidInput("sin audio"));
    try {
        throw std::out_of_range("fuera");
    } catch (...) {
        base::log_current_exception("petición");
    }
    try {
        // An int is not a std::exception, so there is neither a type name nor a message to print.
        throw 42;
    } catch (...) {
        base::log_current_exception("raro");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "inicio\n"
              "trabajo: base::InvalidInput: sin audio\n"
              "petición: std::out_of_range: fuera\n"
              "raro: unknown exception\n");
}

TEST(Log, ExitNowFlushesAndEnds) {
    // The block runs in a child process. Neither text ends in a newline, so both streams must be
    // flushed before exit.
    EXPECT_EXIT(
        {
            std::cerr << "último";
            std::fputs(" mensaje", stderr);
            base::exit_now(7);
        },
        testing::ExitedWithCode(7), "último mensaje");
}
