// The guards' notices: said at once on standard error, never on standard
// output, which carries only the run's result.
#pragma once

// Writes text to standard error unbuffered and as it is: nothing is added, so
// the text carries its own line end (each notice ends in "\n"). Safe in a
// signal handler and on a console handler's thread. A failed write has
// nowhere else to be reported and is dropped.
void SayOnStandardError(const char* text);
