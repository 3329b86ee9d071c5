// The guards' notices: said at once on standard error, never on standard
// output, which carries only the run's result.
#pragma once

// Writes text to standard error unbuffered, on a line of its own. The text
// carries its own line end (each notice ends in "\n"); on Windows a carriage
// return is put before that final "\n", so that the line ends as the
// console's lines do, and nothing else is added anywhere. Safe in a signal
// handler and on a console handler's thread. A failed write has nowhere else
// to be reported and is dropped.
void SayOnStandardError(const char* text);
