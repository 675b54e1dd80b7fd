/*
 * Shrinks by the tighter side's ratio: 1000 by 500 into 400 by 400 scales by 0.4, to 400 by 200.
 */
#include "fit.h"

#include <algorithm>

SizeF fit(SizeF picture, SizeF box) {
    auto [a, b] = picture;
    auto [c, d] = box;
    double scale = std::min({c / a, d / b, 1.0});
    return {scale * a, scale * b};
}
