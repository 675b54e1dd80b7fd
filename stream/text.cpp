#include "text.h"

// Weak: the localisation of the application, when linked in, provides the real one.
[[gnu::weak]] std::string _(const std::string& text) { return text; }
