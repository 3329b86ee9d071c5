#include <windows.h>

#include <string>

#include "standard_error.h"
#include "status_line.h"

void SayOnStandardError(const char* text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  // Lines end as the program's messages on standard output do: CR LF.
  std::string line(text);
  if (!line.empty() && line.back() == '\n') line.insert(line.size() - 1, 1, '\r');
  // On a line of its own, never after a status line.
  const StandardErrorTurn turn;
  DWORD written = 0;
  WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
