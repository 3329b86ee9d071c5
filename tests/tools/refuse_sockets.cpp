// Test helper, preloaded into the program under test: every local (AF_UNIX)
// socket that program asks for is refused as if its descriptors had run out,
// and each refusal is logged as a line to the file named by REFUSED_SOCKETS_LOG.
// Other programs (the launcher, the tool) keep their sockets.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int socket(int domain, int type, int protocol) {
  static const auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
  if (domain != AF_UNIX ||
      std::strcmp(program_invocation_short_name, "korrind_bootloader_update") != 0) {
    return real(domain, type, protocol);
  }
  if (const char* path = std::getenv("REFUSED_SOCKETS_LOG")) {
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
      if (write(fd, "refused\n", 8) < 0) {
        // Nothing to do: the test then sees no refusal and fails.
      }
      close(fd);
    }
  }
  errno = EMFILE;
  return -1;
}
