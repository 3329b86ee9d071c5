// The standard descriptors a run is started with.
#pragma once

// Linux: opens /dev/null on any of descriptors 0, 1 and 2 that the run was
// started without (`<&-`, an agent or init script that closes them), so that
// no descriptor the run makes later takes one of their numbers: the run lock
// would then be dropped by every keeper, which closes those three, and a
// message would go into whatever held the number. Elsewhere it does nothing.
// Call it first, before anything is opened.
void OpenNullOnClosedStandardDescriptors();

#if !defined(_WIN32)
// Moves fd above 2 when it has one of the standard descriptors' numbers
// (they were closed and /dev/null could not stand in), closing the original;
// otherwise returns fd as it is. -1 when the move fails. The moved copy is
// close-on-exec.
int AboveStandardDescriptors(int fd);
#endif
