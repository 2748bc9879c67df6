// Running a program for what it writes on its standard output.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The stop token fired before the program finished; it was killed.
inline constexpr ErrorCode kProgramStopped{"program stopped before it finished"};

// Runs argv[0] (looked up on PATH when it holds no slash) with the arguments
// that follow, never through a shell, and returns its standard output once it
// has exited. Its standard input is empty and its standard error discarded; a
// console program gets no window of its own. The program runs in a process
// group of its own, and the whole group is killed when `stop` fires or when the
// output grows past `max_output` bytes, so helpers it started die with it.
//
// Errors: "start NAME: REASON"; "exit status N"; "signal: NAME";
// "output exceeds N bytes"; kProgramStopped.
Result<std::string> RunProgram(const std::vector<std::string>& argv, std::stop_token stop, std::size_t max_output);

}  // namespace dv::platform
