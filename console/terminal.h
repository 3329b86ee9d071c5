// The platform under the run's status: whether standard error is a person's
// terminal or console, and writes to it that a stop or wait notice, which may
// come at any moment and from a signal handler, never lands inside.
#pragma once

#include <cstddef>
#include <string>

// True when standard error is a terminal (Linux) or a console (Windows).
bool StandardErrorIsInteractive();
// False for a terminal that cannot move back to a line's start (TERM=dumb).
bool TerminalRewritesLines();
// The width of the terminal or console window standard error shows in, in
// columns; 0 when it cannot be told.
unsigned StandardErrorColumns();
// How lines end on this system's standard error.
const char* StandardErrorLineEnd();
// Writes bytes whole to standard error, with no notice between or inside
// them, and records whether they leave a line open that a notice must end.
// A failed write has nowhere else to be reported and is dropped.
void WriteStatusBytes(const std::string& bytes, bool leaves_line_open);

// Writes size bytes to standard error as they are (Linux: retrying a write
// cut by a signal); gives up at the first failure, which has nowhere to be
// reported. Safe in a signal handler and on a console handler's thread.
void WriteWholeToStandardError(const char* data, std::size_t size);
