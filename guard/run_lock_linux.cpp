// The run lock as a name in the abstract socket namespace: there is no file
// another user could create first or swap for a link, every user can bind the
// name, and the kernel frees it when the last descriptor of the socket
// closes. The keeper of each tool command holds a copy of that descriptor, so
// a run killed during a command holds off the next run until the command has
// ended; the command itself never gets it (close-on-exec).
#include "run_lock.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "standard_descriptors.h"
#include "standard_error.h"

namespace {
// The leading zero byte puts the name in the abstract namespace.
constexpr char kRunLockName[] = "\0korrind_bootloader_update/run";
constexpr int kRetryPauseMs = 100;  // after a wait that did not end with the holder

int held_fd = -1;

socklen_t RunLockAddress(sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  constexpr std::size_t name_length = sizeof kRunLockName - 1;  // the name has no terminator
  static_assert(name_length <= sizeof address.sun_path);
  for (std::size_t i = 0; i < name_length; ++i) address.sun_path[i] = kRunLockName[i];
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);
}

// The notice, with the holder's process ID and user where the kernel tells
// them: those of the process that last made the holding socket listen, read
// from a connection made now, since the holder named may change while a run
// waits (a keeper that took over from its killed program, or gave the name
// back as its command ended).
std::string WaitNotice(const sockaddr_un& address, socklen_t address_length) {
  std::string notice = kRunLockWaitNotice;
  ucred holder{};
  socklen_t length = sizeof holder;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool told =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), address_length) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &length) == 0 && holder.pid > 0;
  if (fd >= 0) close(fd);
  if (told) {
    notice += " (process " + std::to_string(holder.pid) + ", user ";
    passwd entry{};
    passwd* user = nullptr;
    char strings[1024];
    const bool named = getpwuid_r(holder.uid, &entry, strings, sizeof strings, &user) == 0 &&
                       user != nullptr;
    notice += named ? std::string(user->pw_name) : std::to_string(holder.uid);
    notice += ")";
  }
  return notice + ".\n";
}

// Says the notice once the wait has lasted kRunLockPatienceMs, naming the
// holder, if any, of the lock at address.
struct Patience {
  sockaddr_un address;
  socklen_t address_length;
  int waited_ms = 0;
  bool said = false;
  void Spend(int milliseconds) {
    waited_ms += milliseconds;
    if (!said && waited_ms >= static_cast<int>(kRunLockPatienceMs)) {
      said = true;
      SayOnStandardError(WaitNotice(address, address_length).c_str());
    }
  }
};

// Waits until the current holder's socket closes. The holder listens but never
// accepts, so a queued connection is reset at the moment it goes. Returns true
// when that is how the wait ended (retry at once).
bool WaitForHolder(const sockaddr_un& address, socklen_t length, Patience& patience) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool holder_gone = false;
  // A refused connection is a holder gone between the bind and the connect,
  // or a name bound by a socket that does not listen: retried after a pause.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
      const int step_ms = patience.said ? -1 : static_cast<int>(kRunLockPatienceMs);
      const int ready = poll(&watched, 1, step_ms);
      if (ready == 0) {
        patience.Spend(step_ms);
        continue;
      }
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    char byte = 0;
    ssize_t got;
    while ((got = recv(fd, &byte, 1, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    holder_gone = got < 0 && errno == ECONNRESET;
  }
  if (!holder_gone) patience.Spend(kRetryPauseMs);
  close(fd);
  return holder_gone;
}

int TakeRunLock() {
  // Close-on-exec: a tool command, and what it leaves running, must not hold it.
  // Above 2: every keeper closes those, and would drop the lock with them.
  const int fd = AboveStandardDescriptors(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  sockaddr_un address;
  const socklen_t length = RunLockAddress(address);
  Patience patience{address, length};
  for (;;) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      if (listen(fd, SOMAXCONN) == 0) return fd;  // open until released or the process ends
      break;
    }
    if (errno != EADDRINUSE) break;
    // Anything else than the holder's end (the name taken by some other
    // program that accepts and closes) is retried after a pause, not spun on.
    // The pause is not one of the device polls' and does not count as one.
    if (!WaitForHolder(address, length, patience)) poll(nullptr, 0, kRetryPauseMs);
  }
  close(fd);
  return -1;
}
}  // namespace

bool HoldMachineRunLock() {
  static const bool held = [] {
    held_fd = TakeRunLock();
    return held_fd >= 0;
  }();
  return held;
}

void NameThisProcessAsTheRunLockHolder() {
  // Listening again sets the credentials that connections copy.
  if (held_fd >= 0) listen(held_fd, SOMAXCONN);
}

void ReleaseMachineRunLock() {
  if (held_fd < 0) return;
  close(held_fd);
  held_fd = -1;
}
