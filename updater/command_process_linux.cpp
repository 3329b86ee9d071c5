// Each command runs under a keeper: a fork of the program, in a session of its
// own, that starts /bin/sh -c LINE and waits for it. Nothing done to the
// program's terminal reaches that session (^C, ^\, ^Z, a hang-up, a signal to
// the program's process group), and the keeper holds every descriptor of the
// run (the run lock, the sleep inhibitor) until the command ends, even when
// the program is killed first. The command itself inherits none of them: the
// run's descriptors are close-on-exec, so what the tool leaves running on
// purpose never holds them.
//
// The keeper answers to a name of its own, not the program's: an administrator
// who ends the program by its name (pkill, pkill -f, killall, pidof) must not
// end the keeper with it, which would free the run lock and the sleep
// inhibitor while the tool's command still runs. It is renamed in place (its
// name, and the argument memory its command line is read from) rather than
// started from an executable of its own: nothing has to be installed and
// found beside the program, no /proc is needed, and the keeper keeps the
// descriptors it was forked with, with nothing to hand across an exec.
#include "command_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command_runner.h"
#include "run_lock.h"
#include "standard_descriptors.h"
#include "stop_signals_linux.h"

namespace {
constexpr char kInterpreter[] = "/bin/sh";

// What ps, top and pstree show for the keeper. It shares no word with the
// program's name, so that no pattern aimed at the program (korrind, its
// 15-character process name, its full name) matches it, and it fits the
// kernel's 15 characters whole: killall compares a long name against the
// command line only for a process name cut to exactly 15.
constexpr char kKeeperName[] = "updater-keeper";

// The keeper ignores the stop handling's signals (a kill by its process ID
// aside, nothing sends them to it); the command gets them back at their
// defaults, as a command started from a shell would. SIGPIPE is not among
// them: it stays ignored for the command.

// A close-on-exec pipe whose two ends are above 2 (the keeper closes 0 to 2,
// and the program's messages go there); false when it cannot be made.
bool OpenPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = AboveStandardDescriptors(fds[0]);
  fds[1] = AboveStandardDescriptors(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  return false;
}

// Starts the interpreter on output_fd; returns its pid, or 0.
pid_t SpawnInterpreter(const std::string& command_line, int output_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const StopSignal& each : kStopSignals) sigaddset(&defaults, each.number);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);

  char interpreter[] = "/bin/sh";
  char option[] = "-c";
  std::string line = command_line;
  char* arguments[] = {interpreter, option, line.data(), nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, kInterpreter, &actions, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Gives the keeper its own name, both where ps -e, pkill and killall read it
// and in its command line (pkill -f, ps -f, pidof): the name the program was
// started by, its first argument and all of its command line (it takes no
// others), is overwritten in the keeper's copy, the new name cut to fit.
void TakeKeeperName() {
  static_cast<void>(prctl(PR_SET_NAME, kKeeperName, 0, 0, 0));
  char* arguments = program_invocation_name;
  if (arguments == nullptr) return;
  const std::size_t room = std::strlen(arguments);
  if (room == 0) return;
  const std::size_t kept = std::min(room, sizeof kKeeperName - 1);
  std::memset(arguments, '\0', room);
  std::memcpy(arguments, kKeeperName, kept);
}

// The keeper's whole life, in the forked child: tells the program through
// started_fd whether the interpreter started, then waits for it. The child
// may use the heap as the program would: the program's only other thread, the
// flash's status at a terminal, takes no lock the child takes but malloc's,
// which glibc's fork leaves usable in the child.
[[noreturn]] void KeepCommand(const std::string& command_line, int output_fds[2], int started_fd,
                              const sigset_t& mask) {
  // First, before the tool can have started: a kill by name that comes
  // sooner ends the keeper before any command runs, and that start fails.
  TakeKeeperName();
  // Named as the run lock's holder: a waiting run's notice must name what
  // holds the lock, and this holds it after a killed program has gone.
  NameThisProcessAsTheRunLockHolder();
  // Fails only for an invalid signal number, which none of these is.
  for (const StopSignal& each : kStopSignals) static_cast<void>(signal(each.number, SIG_IGN));
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  setsid();
  close(output_fds[0]);  // only the program reads: a write after it has gone must fail
  const pid_t interpreter = SpawnInterpreter(command_line, output_fds[1]);
  close(output_fds[1]);
  const char started = interpreter != 0 ? 1 : 0;
  while (write(started_fd, &started, 1) < 0 && errno == EINTR) {
  }
  close(started_fd);
  // Nothing of the program's own input and output is kept: a reader of the
  // program's standard output must see its end when the program ends. (The
  // interpreter has the program's standard error, on purpose: a reader of
  // that sees its end only when the tool has ended.)
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  if (interpreter != 0) {
    int status = 0;
    while (waitpid(interpreter, &status, 0) < 0 && errno == EINTR) {
    }
  }
  _exit(0);
}
}  // namespace

bool StartCommand(const std::string& command_line, CommandProcess& process) {
  int output_fds[2];
  if (!OpenPipe(output_fds)) return false;
  int started_fds[2];
  if (!OpenPipe(started_fds)) {
    close(output_fds[0]);
    close(output_fds[1]);
    return false;
  }
  // A stop that came between the fork and the keeper's own settings would
  // run the program's handler in the keeper: signals wait until both are set.
  // The mask is this thread's: the flash's status ticker may be running, and
  // a process-wide mask is undefined with threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(started_fds[0]);
    KeepCommand(command_line, output_fds, started_fds[1], previous);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(output_fds[1]);
  close(started_fds[1]);
  char started = 0;
  ssize_t got = -1;
  if (keeper > 0) {
    while ((got = read(started_fds[0], &started, 1)) < 0 && errno == EINTR) {
    }
  }
  close(started_fds[0]);
  if (keeper < 0 || got != 1 || started != 1) {
    close(output_fds[0]);
    if (keeper > 0) {
      while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
      NameThisProcessAsTheRunLockHolder();  // the keeper that was named is gone
    }
    return false;
  }
  process.output_fd = output_fds[0];
  process.keeper_pid = keeper;
  return true;
}

long ReadFromCommand(const CommandProcess& process, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(process.output_fd, buffer, size);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

void CloseOutputAndWait(CommandProcess& process) {
  close(process.output_fd);
  process.output_fd = -1;
  int status = 0;
  while (process.keeper_pid > 0 && waitpid(process.keeper_pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (process.keeper_pid > 0) NameThisProcessAsTheRunLockHolder();  // its keeper is gone
  process.keeper_pid = 0;
}

