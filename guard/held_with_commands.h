// What a run's guards leave in the hands of each tool command, so that they
// outlast a program ended while its tool still runs. A Windows concern: there
// the lock's tools event and the power request are handles, and the starter
// of each command copies them into its interpreter. On Linux each command's
// keeper process holds every descriptor of the run already.
#pragma once

#include <vector>

// Each command started from now on holds its own copy of handle (a HANDLE)
// until it ends, so that what the handle stands for (the run lock, a power
// request) lasts while the command runs, even past the program's end. The
// interpreter is given a copy it does not pass on to the tool.
void HoldWithEachCommand(void* handle);

// The handles registered so far, in their order, for the command starter.
const std::vector<void*>& HandlesHeldWithEachCommand();
