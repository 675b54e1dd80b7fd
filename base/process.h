// Starting another program: always by absolute path, with its arguments handed over as they are.
// No shell and no search path ever see them, so no argument can change what runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace base {

// What the program gets as its standard input, output and error: -1 leaves it the caller's own,
// any other descriptor is given in its place (the caller keeps and closes its own copy).
struct ProgramStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0], which must be an absolute path, with argv as its arguments and the caller's
// environment. Answers its process id (the caller waits for it), or absent when argv[0] is not
// an absolute path or the program could not be started.
std::optional<pid_t> start_program(const std::vector<std::string>& argv,
                                   const ProgramStreams& streams = {});

// Whether its standard error stays the caller's when started detached.
enum class KeepStderr { no, yes };

// Starts the program in a session of its own, with no signal blocked, its input and output (and
// its standard error unless kept) on /dev/null: it outlives the caller, who never waits for it.
// False when it could not be started.
bool start_detached(const std::vector<std::string>& argv, KeepStderr keep_stderr = KeepStderr::no);

// Runs the program and answers what it wrote on its standard output, or absent when it could not
// be started, did not exit with status 0, or wrote more than max_output bytes (it is then killed:
// nothing more is read, and it must not wait on a pipe that no one empties).
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       std::size_t max_output);

// Waits for a started program to end; its wait status, or -1 when there is no such child.
int wait_for_program(pid_t pid);

}  // namespace base
