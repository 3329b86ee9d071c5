// Test helper: a console session round one command, as a login shell keeps
// one. Standard input must be a terminal that is no session's yet. It makes a
// session of its own with that terminal as the controlling one, runs the
// command as the foreground job in a process group of its own, passes a
// hang-up on to that job as an interactive shell does, and writes how the
// job ended to STATUS_FILE: "exit N", "signal N" or "stopped N" (a stopped
// job is then killed, so that no test waits on it).
// Usage: console_session STATUS_FILE COMMAND [ARGUMENT...]
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
volatile sig_atomic_t job = 0;

void PassHangUpToTheJob(int /*signal_number*/) {
  if (job > 0) kill(-job, SIGHUP);
}

// The signals an interactive shell does not let its terminal's keys and
// job control act on.
constexpr int kShellIgnores[] = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: console_session STATUS_FILE COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) {
    std::perror("console_session: no terminal of its own");
    return 2;
  }
  for (const int signal_number : kShellIgnores) signal(signal_number, SIG_IGN);
  struct sigaction hang_up {};
  hang_up.sa_handler = PassHangUpToTheJob;
  sigaction(SIGHUP, &hang_up, nullptr);

  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // In the foreground before the command starts; SIGTTOU is still ignored
    // here, as tcsetpgrp from a background group needs.
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    for (const int signal_number : kShellIgnores) signal(signal_number, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvp(argv[2], argv + 2);
    std::perror("console_session: cannot run the command");
    _exit(127);
  }
  setpgid(child, child);
  job = child;

  int status = 0;
  pid_t got;
  while ((got = waitpid(child, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) return 2;
  if (got != child) {
    std::fputs("lost\n", report);
  } else if (WIFEXITED(status)) {
    std::fprintf(report, "exit %d\n", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::fprintf(report, "signal %d\n", WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    std::fprintf(report, "stopped %d\n", WSTOPSIG(status));
    kill(-child, SIGKILL);
    kill(-child, SIGCONT);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::fclose(report);
  return 0;
}
