// One run at a time per machine: two runs driving one device at once could
// leave it half-flashed.
#pragma once

// Blocks, silently, until no other run on this machine holds the run lock,
// then holds it until the process ends; the process's end releases it, even
// a killed one. Returns true when held, false when the lock cannot be made
// and the run goes on unguarded. A second call in the same process returns
// the first call's result at once.
bool HoldMachineRunLock();
