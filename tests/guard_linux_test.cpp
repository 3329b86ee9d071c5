// The real Linux guards, each case in a forked child of its own: their state
// is the process's, and a case changes it for good (signal dispositions, the
// stop state, the standard descriptors).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run_lock.h"
#include "standard_descriptors.h"
#include "stop_requests.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

struct ChildEnd {
  std::string report;  // what the body returned
  std::string err;     // what the child wrote on standard error
  std::string how;     // "exit 0", or how else it ended
};

// Runs body in a forked child with standard error on a file; the child's
// report comes back through another file.
ChildEnd InChild(const std::function<std::string()>& body) {
  char folder[] = "/tmp/korrind_guard_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string err_path = std::string(folder) + "/stderr";
  const std::string report_path = std::string(folder) + "/report";
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(err, STDERR_FILENO) != STDERR_FILENO) _exit(100);
    const std::string report = body();
    std::ofstream(report_path, std::ios::binary) << report;
    _exit(0);
  }
  ChildEnd end;
  int status = 0;
  // A child stopped by a job-control signal is reported, not waited on forever.
  if (child < 0 || waitpid(child, &status, WUNTRACED) != child) {
    end.how = "not started";
  } else if (WIFSTOPPED(status)) {
    end.how = "stopped by signal " + std::to_string(WSTOPSIG(status));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  } else if (WIFSIGNALED(status)) {
    end.how = "ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    end.how = "exit " + std::to_string(WEXITSTATUS(status));
  }
  end.report = ReadWhole(report_path);
  end.err = ReadWhole(err_path);
  std::remove(report_path.c_str());
  std::remove(err_path.c_str());
  rmdir(folder);
  return end;
}

// --- The stop handling's state -------------------------------------------

// One step of a case: hold the stops, try the commit to the first switch or
// to the flash (each answer is reported), ask whether a stop came (reported),
// or raise a signal.
struct Step {
  enum Kind { kHold, kSwitch, kCommit, kAsk, kRaise } kind;
  int signal_number = 0;
};
constexpr Step kHold{Step::kHold};
constexpr Step kSwitch{Step::kSwitch};
constexpr Step kCommit{Step::kCommit};
constexpr Step kAsk{Step::kAsk};
constexpr Step Raise(int signal_number) { return {Step::kRaise, signal_number}; }

struct StopCase {
  const char* name;
  std::vector<Step> steps;
  std::string report;  // "switch N", "commit N" and "stopped N" in the order asked
  std::string err;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::string RunSteps(const std::vector<Step>& steps) {
  std::string report;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kHold:
        HoldStopsUntilTheDeviceIsSafe();
        break;
      case Step::kSwitch:
        report += "switch " + std::to_string(CommitToTheFirstSwitch() ? 1 : 0) + "\n";
        break;
      case Step::kCommit:
        report += "commit " + std::to_string(CommitToTheFlash() ? 1 : 0) + "\n";
        break;
      case Step::kAsk:
        report += "stopped " + std::to_string(StopWasRequested() ? 1 : 0) + "\n";
        break;
      case Step::kRaise:
        raise(step.signal_number);  // handled before raise() returns
        break;
    }
  }
  return report;
}

class StopStateTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopStateTest, EachStopIsHeldAsTheStateDemands) {
  const StopCase& c = GetParam();
  const ChildEnd end = InChild([&] { return RunSteps(c.steps); });
  EXPECT_EQ(end.how, "exit 0");
  EXPECT_EQ(end.report, c.report);
  EXPECT_EQ(end.err, c.err);
}

const StopCase kStopCases[] = {
    {"no_stop",
     {kHold, kAsk, kSwitch, kCommit, kAsk, kCommit},
     "stopped 0\nswitch 1\ncommit 1\nstopped 0\ncommit 1\n",
     ""},
    // Before the first switch: nothing may be sent, nor flashed.
    {"sigint_before_the_switch",
     {kHold, Raise(SIGINT), kAsk, kSwitch, kCommit},
     "stopped 1\nswitch 0\ncommit 0\n",
     kStopBeforeSwitchNotice},
    // A flash is never committed to without the switch before it.
    {"commit_without_the_switch", {kHold, kCommit}, "commit 0\n", ""},
    // Held, not acted on: the process lives on, and the commit then refuses,
    // so that no flash is started.
    {"sigint_before_the_commit",
     {kHold, kSwitch, Raise(SIGINT), kAsk, kCommit, kAsk},
     "switch 1\nstopped 1\ncommit 0\nstopped 1\n",
     kStopBeforeFlashNotice},
    {"each_stop_signal_before_the_commit_said_once",
     {kHold, kSwitch, Raise(SIGTERM), Raise(SIGHUP), Raise(SIGQUIT), Raise(SIGINT), kCommit,
      kCommit},
     "switch 1\ncommit 0\ncommit 0\n",
     kStopBeforeFlashNotice},
    // After the commit the flash is left be: the commit stands, the stop is
    // recorded and said once, in the words for a flash under way.
    {"sigterm_after_the_commit",
     {kHold, kSwitch, kCommit, Raise(SIGTERM), kAsk},
     "switch 1\ncommit 1\nstopped 1\n",
     kStopDuringFlashNotice},
    {"each_stop_signal_after_the_commit_said_once",
     {kHold, kSwitch, kCommit, Raise(SIGINT), Raise(SIGQUIT), Raise(SIGHUP), Raise(SIGTERM), kAsk},
     "switch 1\ncommit 1\nstopped 1\n",
     kStopDuringFlashNotice},
    // A ^Z, or a background job's read or write at the terminal, pauses nothing.
    {"job_control_stops_ignored",
     {kHold, Raise(SIGTSTP), Raise(SIGTTIN), Raise(SIGTTOU), kAsk, kSwitch, kCommit},
     "stopped 0\nswitch 1\ncommit 1\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Linux, StopStateTest, testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The standard descriptors --------------------------------------------

// "0 r", "1 w": each of the three open on /dev/null, with its access mode;
// "N other" when open on something else, "N closed" when closed.
std::string DescribeStandardDescriptors() {
  struct stat null_device {};
  if (stat("/dev/null", &null_device) != 0) return "no /dev/null";
  std::string description;
  for (int fd = 0; fd <= 2; ++fd) {
    description += std::to_string(fd);
    struct stat opened {};
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fstat(fd, &opened) != 0) {
      description += " closed\n";
      continue;
    }
    if (!S_ISCHR(opened.st_mode) || opened.st_rdev != null_device.st_rdev) {
      description += " other\n";
      continue;
    }
    const int mode = flags & O_ACCMODE;
    description += mode == O_RDONLY ? " r\n" : mode == O_WRONLY ? " w\n" : " rw\n";
  }
  return description;
}

struct DescriptorCase {
  const char* name;
  std::vector<int> closed;
  std::string after;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class StandardDescriptorsTest : public testing::TestWithParam<DescriptorCase> {};

TEST_P(StandardDescriptorsTest, ClosedOnesAreOpenedOnDevNullAndOthersLeftBe) {
  const DescriptorCase& c = GetParam();
  const ChildEnd end = InChild([&] {
    // Each one starts open on something other than /dev/null: the test's
    // own standard error file, whose replacement would show as "r" or "w".
    for (int fd = 0; fd <= 1; ++fd) dup2(STDERR_FILENO, fd);
    for (const int fd : c.closed) close(fd);
    OpenNullOnClosedStandardDescriptors();
    std::string report = DescribeStandardDescriptors();
    // The next descriptor made takes a number above the three.
    const int next = open("/dev/null", O_RDONLY);
    report += "next " + std::to_string(next > 2 ? 3 : next) + "\n";
    return report;
  });
  EXPECT_EQ(end.how, "exit 0");
  EXPECT_EQ(end.report, c.after + "next 3\n");
}

const DescriptorCase kDescriptorCases[] = {
    {"none_closed", {}, "0 other\n1 other\n2 other\n"},
    {"stdin_closed", {0}, "0 r\n1 other\n2 other\n"},
    {"stdout_closed", {1}, "0 other\n1 w\n2 other\n"},
    {"stderr_closed", {2}, "0 other\n1 other\n2 w\n"},
    {"stdin_and_stderr_closed", {0, 2}, "0 r\n1 other\n2 w\n"},
    {"all_closed", {0, 1, 2}, "0 r\n1 w\n2 w\n"},
};

INSTANTIATE_TEST_SUITE_P(Linux, StandardDescriptorsTest, testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where /dev/null cannot be opened (a bare chroot, a container without it),
// the three numbers stay closed, and what the run makes must keep off them:
// a keeper closes all three, and would drop the run lock with them.
TEST(WithoutDevNull, TheRunLockKeepsAboveTheStandardDescriptors) {
  const ChildEnd end = InChild([] {
    // A /dev of its own, empty, and a network of its own for the lock's name.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const int user = uid == 0 ? 0 : CLONE_NEWUSER;
    if (unshare(user | CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare failed");
    if (user != 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      return std::string("mount failed");
    }
    for (int fd = 0; fd <= 2; ++fd) close(fd);
    OpenNullOnClosedStandardDescriptors();
    std::string report;
    for (int fd = 0; fd <= 2; ++fd) {
      report += std::to_string(fd) + (fcntl(fd, F_GETFD) < 0 ? " closed\n" : " taken\n");
    }
    report += HoldMachineRunLock() ? "lock held\n" : "lock not held\n";
    for (int fd = 0; fd <= 2; ++fd) {
      report += std::to_string(fd) + (fcntl(fd, F_GETFD) < 0 ? " closed\n" : " taken\n");
    }
    return report;
  });
  EXPECT_EQ(end.how, "exit 0");
  EXPECT_EQ(end.report, "0 closed\n1 closed\n2 closed\nlock held\n0 closed\n1 closed\n2 closed\n");
}

}  // namespace
