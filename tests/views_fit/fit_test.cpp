// Fitting the picture into the screen: never enlarged, aspect ratio kept.
#include <gtest/gtest.h>

#include "views/fit.h"

TEST(Fit, KeepsAspectAndNeverEnlarges) {
    struct Case {
        SizeF picture, box, expected;
    } cases[] = {
        {{1440, 1080}, {720, 720}, {720, 540}},      // wider than the box
        {{1080, 1440}, {720, 720}, {540, 720}},      // taller than the box
        {{640, 480}, {1000, 1000}, {640, 480}},      // box larger: picture's own size
        {{1440, 1080}, {1440, 1080}, {1440, 1080}},  // exact
        {{1440, 1080}, {1900, 1080}, {1440, 1080}},  // height decides, scale exactly 1
        {{1080, 1440}, {1920, 1100}, {825, 1100}},   // a portrait picture on a landscape screen
        {{3, 2}, {1, 1}, {1, 2.0 / 3}},              // fractional answers stay fractional
    };
    for (const auto& c : cases) {
        SizeF got = fit(c.picture, c.box);
        EXPECT_DOUBLE_EQ(got.first, c.expected.first) << c.picture.first << "x" << c.picture.second;
        EXPECT_DOUBLE_EQ(got.second, c.expected.second)
            << c.picture.first << "x" << c.picture.second;
    }
}
