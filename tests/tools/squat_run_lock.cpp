// Test helper: takes the run lock's name, as some other program might, with a
// socket that accepts every connection and closes it at once, for a while;
// counts the connections; then gives the name up and lets the command run to
// its end. Writes the count to COUNT_FILE and exits with the command's status.
// Usage: squat_run_lock MILLISECONDS COUNT_FILE COMMAND [ARGUMENT...]
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {
// The program's lock name, in the abstract namespace.
constexpr char kRunLockName[] = "\0korrind_bootloader_update/run";

int Squat() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::size_t name_length = sizeof kRunLockName - 1;
  for (std::size_t i = 0; i < name_length; ++i) address.sun_path[i] = kRunLockName[i];
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    std::perror("squat_run_lock: cannot take the name");
    std::exit(125);
  }
  return fd;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: squat_run_lock MILLISECONDS COUNT_FILE COMMAND [ARGUMENT...]\n", stderr);
    return 125;
  }
  const int squatter = Squat();
  pid_t child = 0;
  if (posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::perror("squat_run_lock: cannot start the command");
    return 125;
  }
  long connections = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[1]));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd watched{squatter, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
    const int connection = accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections;
    close(connection);
  }
  close(squatter);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (FILE* count = std::fopen(argv[2], "w")) {
    std::fprintf(count, "%ld\n", connections);
    std::fclose(count);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
