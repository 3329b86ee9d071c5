// One run at a time per machine: two runs driving one device at once could
// leave it half-flashed. The hold lasts as long as the run's tool commands: a
// run killed while its tool flashes still holds off the next run until that
// command has ended.
#pragma once

// How long a run waits for the lock before it says on standard error that,
// and where the system tells, for whom it waits.
inline constexpr unsigned kRunLockPatienceMs = 3000;

// Said once on standard error by a run held up for longer than
// kRunLockPatienceMs; the holder's process ID and user follow where the
// system tells them.
inline constexpr char kRunLockWaitNotice[] =
    "Waiting for another run of this program, and the updater tool it started, to end";
// Said on standard error when the lock's name exists but cannot be used.
inline constexpr char kRunLockUnusableNotice[] =
    "The run lock cannot be used; this run goes on without it.\n";

// Blocks until no other run on this machine, and no tool command of an earlier
// run, holds the run lock, then holds it until ReleaseMachineRunLock() or the
// process's end; the end of a killed process releases it too, once its tool
// commands have ended. Returns true when held, and false when the lock cannot
// be made (no socket, say; on Windows also a name taken by an object of
// another kind or closed to us): the run then goes on unguarded. On Linux a
// name held by anything else is waited for as another run is, with pauses
// between tries. A second call in the same process returns the first call's
// result at once.
bool HoldMachineRunLock();

// Gives the lock back at a run's normal end, after its last tool command.
void ReleaseMachineRunLock();

// Linux: makes the calling process the holder that another run's wait notice
// names, so that it never names a process that is gone: each tool command's
// keeper as it starts (it may outlive a killed program, and holds the lock
// until the command ends), and the program again once that keeper has ended.
// Does nothing when the lock is not held.
void NameThisProcessAsTheRunLockHolder();
