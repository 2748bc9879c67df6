// Stop signals: the interrupt and termination signals of the host.
#pragma once

#include <stop_token>

namespace dv::platform {

// Blocks the stop signals in the calling thread and in every thread it starts
// afterwards; call first thing in main. Then WatchStopSignals turns the first
// stop signal into a request on `stop`, and StopWatching ends that.
void BlockStopSignals();
void WatchStopSignals(std::stop_source stop);
void StopWatching();

// BlockStopSignals in the form of an entry of the program's .preinit_array,
// which runs before any static initialiser: a program that registers it has the
// signals blocked from its first instruction of its own.
void BlockStopSignalsAtStart(int argc, char** argv, char** envp);

}  // namespace dv::platform
