#include <string>

#include "standard_error.h"
#include "status_line.h"
#include "terminal.h"

void SayOnStandardError(const char* text) {
  // Lines end as the program's messages on standard output do: CR LF.
  std::string line(text);
  if (!line.empty() && line.back() == '\n') line.insert(line.size() - 1, 1, '\r');
  // On a line of its own, never after a status line.
  const StandardErrorTurn turn;
  WriteWholeToStandardError(line.data(), line.size());
}
