// The translation function that every text shown to the user passes through.
#pragma once

#include <string>

// The user's-language text for an English text, or the text unchanged. The application's
// localisation binds it at start-up; until then it answers every text unchanged.
std::string _(const std::string& text);
