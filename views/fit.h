// Fitting a picture into a box: the largest size of the picture's aspect ratio that fits,
// never larger than the picture itself.
#pragma once

#include <utility>

using SizeF = std::pair<double, double>;

SizeF fit(SizeF picture, SizeF box);
