// For the notices said on standard error: a status line may stand open there,
// and a notice must start a line of its own.
#pragma once

// While one lives, its owner has standard error to itself and starts on a
// fresh line: an open status line has been ended. Safe in a signal handler
// (Linux) and on a console handler's thread (Windows).
class StandardErrorTurn {
 public:
  StandardErrorTurn();
  ~StandardErrorTurn();  // NOLINT(performance-trivially-destructible): not on Windows
  StandardErrorTurn(const StandardErrorTurn&) = delete;
  StandardErrorTurn& operator=(const StandardErrorTurn&) = delete;
};
