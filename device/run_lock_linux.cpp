// The run lock as a name in the abstract socket namespace: there is no file
// another user could create first or swap for a link, every user can bind the
// name, and the kernel frees it when its holder's last descriptor closes.
#include "run_lock.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

namespace {
// The leading zero byte puts the name in the abstract namespace.
constexpr char kRunLockName[] = "\0korrind_bootloader_update/run";
constexpr int kRetryPauseMs = 100;  // after a wait that did not end with the holder

socklen_t RunLockAddress(sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  constexpr std::size_t name_length = sizeof kRunLockName - 1;  // the name has no terminator
  static_assert(name_length <= sizeof address.sun_path);
  for (std::size_t i = 0; i < name_length; ++i) address.sun_path[i] = kRunLockName[i];
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);
}

// Waits until the current holder's socket closes. The holder listens but never
// accepts, so a queued connection is reset at the moment it goes. Returns true
// when that is how the wait ended (retry at once).
bool WaitForHolder(const sockaddr_un& address, socklen_t length) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool holder_gone = false;
  // A refused connection is a holder gone between the bind and the connect,
  // or a name bound by a socket that does not listen: retried after a pause.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    char byte = 0;
    ssize_t got;
    while ((got = recv(fd, &byte, 1, 0)) < 0 && errno == EINTR) {
    }
    holder_gone = got < 0 && errno == ECONNRESET;
  }
  close(fd);
  return holder_gone;
}

bool TakeRunLock() {
  // Close-on-exec: a tool left running after the program must not hold it.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = RunLockAddress(address);
  for (;;) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (listen(fd, SOMAXCONN) == 0) return true;  // left open until the process ends
      break;
    }
    if (errno != EADDRINUSE) break;
    // Anything else than the holder's end (the name taken by some other
    // program that accepts and closes) is retried after a pause, not spun on.
    // The pause is not one of the device polls' and does not count as one.
    if (!WaitForHolder(address, length)) poll(nullptr, 0, kRetryPauseMs);
  }
  close(fd);
  return false;
}
}  // namespace

bool HoldMachineRunLock() {
  static const bool held = TakeRunLock();
  return held;
}
