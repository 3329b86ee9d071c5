// A stop notice is said from a signal handler, on whichever thread the signal
// lands. The status's writes block every signal on the thread that writes, so
// a handler there comes only before or after a write, and finds in one atomic
// flag whether a status line stands open. A handler on another thread is
// kept out of a write only because the writes are serialised: the run and
// the flash's ticker take turns under the status's lock (run_status.cpp), and
// while the ticker runs the run writes nothing and the ticker writes whole
// lines, each in one write, so no line is left open for a notice to land in.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "status_line.h"
#include "terminal.h"

namespace {
std::atomic<bool> line_open{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

}  // namespace

void WriteWholeToStandardError(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool StandardErrorIsInteractive() { return isatty(STDERR_FILENO) == 1; }

bool TerminalRewritesLines() {
  // Without a TERM nothing is known of the terminal: whole lines are safe.
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

unsigned StandardErrorColumns() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

const char* StandardErrorLineEnd() { return "\n"; }

void WriteStatusBytes(const std::string& bytes, bool leaves_line_open) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  WriteWholeToStandardError(bytes.data(), bytes.size());
  line_open.store(leaves_line_open);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StandardErrorTurn::StandardErrorTurn() {
  const int saved_errno = errno;  // a signal handler must leave it as it was
  if (line_open.exchange(false)) WriteWholeToStandardError("\n", 1);
  errno = saved_errno;
}

StandardErrorTurn::~StandardErrorTurn() = default;
