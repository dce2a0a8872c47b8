// The audio layer's cancel check.
#include <gtest/gtest.h>

#include "audio/cancel.h"
#include "base/threads.h"

TEST(Chk, RaisesOnlyForASetEvent) {
    EXPECT_NO_THROW(audio::chk(nullptr));
    base::Event ev;
    EXPECT_NO_THROW(audio::chk(&ev));
    ev.set();
    EXPECT_THROW(audio::chk(&ev), audio::Cancelado);
    try {
        audio::chk(&ev);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "");  // no message of its own
    }
}
