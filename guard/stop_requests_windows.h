// The console control handler that HoldStopsUntilTheDeviceIsSafe() installs,
// apart so that tests can give it the events Wine cannot deliver (the window's
// close, a logoff, a shutdown).
#pragma once

// Handles one console control event (CTRL_C_EVENT and the others): nonzero
// when it was taken, zero to pass it on.
int OnConsoleControl(unsigned long event);
