#include <cerrno>
#include <cstring>

#include "standard_error.h"
#include "status_line.h"
#include "terminal.h"

void SayOnStandardError(const char* text) {
  const int saved_errno = errno;  // a signal handler must leave it as it was
  const StandardErrorTurn turn;   // on a line of its own, never after a status
  WriteWholeToStandardError(text, std::strlen(text));
  errno = saved_errno;
}
