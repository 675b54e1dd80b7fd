// Core Graphics' colour space reference, as Core Image takes it. Simplifies: an opaque name only;
// no colour space is ever made or applied here.
#pragma once

typedef struct CGColorSpace* CGColorSpaceRef;
