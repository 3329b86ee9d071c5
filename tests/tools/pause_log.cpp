// Test helper, preloaded into the program under test: appends a line
// "<program> <milliseconds>" to the file named by PAUSE_LOG for every relative
// sleep asked of nanosleep or clock_nanosleep, then sleeps as asked. Programs
// that inherit the preload (the stand-in tool's sleep) log under their names.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
void LogPause(const timespec* request) {
  const char* path = std::getenv("PAUSE_LOG");
  if (path == nullptr || request == nullptr) return;
  const int saved_errno = errno;
  char line[256];
  const long long milliseconds =
      static_cast<long long>(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
  const int length =
      std::snprintf(line, sizeof line, "%s %lld\n", program_invocation_short_name, milliseconds);
  // Straight to the kernel: the open must not pass through another preload.
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd >= 0) {
    if (write(fd, line, static_cast<std::size_t>(length)) < 0) {
      // Nothing to do: a lost line shows as a missing pause.
    }
    close(fd);
  }
  errno = saved_errno;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  static const auto real = Next<int (*)(const timespec*, timespec*)>("nanosleep");
  LogPause(request);
  return real(request, remaining);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                               timespec* remaining) {
  static const auto real =
      Next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  if ((flags & TIMER_ABSTIME) == 0) LogPause(request);
  return real(clock, flags, request, remaining);
}
