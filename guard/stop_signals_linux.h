// The signals that a stop or a job-control key sends, in one list for the
// stop handling, which holds the stops and ignores the job-control stops once
// the device is in the tool's hands, and for each tool command's keeper,
// which ignores them all and gives them back to the command at their
// defaults: a signal added to one is added to both.
#pragma once

#include <signal.h>

struct StopSignal {
  int number;
  bool held;  // a stop, held and said; otherwise a job-control stop, ignored
};

inline constexpr StopSignal kStopSignals[] = {
    {SIGINT, true},   {SIGQUIT, true},  {SIGHUP, true},  {SIGTERM, true},
    {SIGTSTP, false}, {SIGTTIN, false}, {SIGTTOU, false},
};
