#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standard_error.h"
#include "status_line.h"

void SayOnStandardError(const char* text) {
  const int saved_errno = errno;  // a signal handler must leave it as it was
  const StandardErrorTurn turn;   // on a line of its own, never after a status
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
  errno = saved_errno;
}
