// The guards' notices: said at once on standard error, never on standard
// output, which carries only the run's result.
#pragma once

// Writes text to standard error unbuffered, with a final "\n" as the
// platform ends lines. Safe in a signal handler and on a console handler's
// thread. A failed write has nowhere else to be reported and is dropped.
void SayOnStandardError(const char* text);
