// Running a program for what it writes on its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The stop token fired before the program finished; it was killed.
inline constexpr ErrorCode kProgramStopped{"program stopped before it finished"};
// The program ran past its time bound; it was killed.
inline constexpr ErrorCode kProgramTimedOut{"program did not finish in time"};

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

// How a program that ran to its end ended, and what it wrote.
struct ProgramResult {
  int exit_status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// RunProgram for programs whose failures are worth reading: standard error is
// kept (bounded by `max_output` as well), a non-zero exit status is part of the
// result, and the group is killed once `timeout` has passed.
//
// Errors: "start NAME: REASON"; "signal: NAME"; "output exceeds N bytes";
// kProgramStopped; kProgramTimedOut as "did not finish within N ms".
Result<ProgramResult> RunProgramFor(const std::vector<std::string>& argv,
                                    std::stop_token stop,
                                    std::size_t max_output,
                                    std::chrono::milliseconds timeout);

// Where a program runs and what it inherits; the defaults are the caller's own.
struct ProgramPlace {
  std::filesystem::path folder;                         // its working folder
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries
};

// RunProgramFor in a working folder and environment of the caller's choosing,
// for programs that should not see the caller's (one fetched from elsewhere).
Result<ProgramResult> RunProgramFor(const std::vector<std::string>& argv,
                                    std::stop_token stop,
                                    std::size_t max_output,
                                    std::chrono::milliseconds timeout,
                                    const ProgramPlace& place);

}  // namespace dv::platform
