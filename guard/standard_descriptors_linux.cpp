// A new descriptor takes the lowest free number, so a run started with 0, 1
// or 2 closed would hand that number to the first thing it opens.
#include "standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

void OpenNullOnClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Those below fd are open by now, so the open takes fd itself. When even
    // /dev/null cannot be opened, the run's own descriptors still keep above
    // 2 where they are made.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}
