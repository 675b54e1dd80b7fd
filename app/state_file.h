// The run counter: "state.json" in the per-user data folder, read at start-up, rewritten at
// shutdown, and the review request on the first start after five counted runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace state_file {

// Where the counter lives: <datadir>/state.json, or state.json in the current directory.
std::filesystem::path path_for(const std::optional<std::filesystem::path>& datadir);

// A state file holds a few bytes; anything far larger is not one and is not read.
constexpr std::uintmax_t max_bytes = 64 * 1024;

// Reads the file. A file that cannot be read or parsed, is larger than max_bytes, or holds a
// "runs" number that no count can reach (not finite, or too large to count on from), is deleted
// (a failed delete is ignored) and the state is an empty object. Valid JSON that is not an object
// counts as no counter: it is kept as loaded, but `runs` reads it as 0, and the next save replaces
// it.
nlohmann::json load(const std::filesystem::path& statefile);

// The loaded "runs" when it is a number (0 when missing or not a number).
double runs(const nlohmann::json& state);

// True when the loaded counter is the number 5: the first start after five counted runs.
bool review_due(const nlohmann::json& state);

// The exact bytes written for a counter: three lines, four-space indent, no final line break.
std::string written_form(long long runs);

// Writes {"runs": loaded runs + 1} (1 when there is no numeric counter) to a new file that
// replaces the old one whole (read-only or not) and is left 0444. Recreates a vanished data folder.
// Returns false when the file could not be written; the shutdown goes on either way.
bool save(const nlohmann::json& loaded, const std::filesystem::path& statefile,
          const std::optional<std::filesystem::path>& datadir);

}  // namespace state_file
