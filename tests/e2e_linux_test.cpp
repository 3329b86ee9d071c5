// The built program itself, run under umockdev-run against an emulated
// device, with the stand-in updater tool first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "device_presence.h"
#include "hidraw_testbed.h"
#include "run_lock.h"
#include "sleep_inhibitor.h"
#include "standin_dir.h"
#include "standin_texts.h"
#include "stop_requests.h"
#include "update_procedure.h"

extern char** environ;

namespace {

const std::string kOnly = "Korrind (2018) only.\n";
constexpr std::size_t kFirstPresencePauses = 5;  // a first presence test that never finds the device
constexpr std::uint32_t kOtherVendor = 0x28DF;

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_status = -1000;  // as the shell sees it
  double seconds = 0;
  std::vector<unsigned> pauses;  // the milliseconds of each sleep the program asked for
  long peak_kib = 0;  // the largest resident set of umockdev-run and the processes it waited for
};

struct Case {
  const char* name;
  bool device_attached;
  // Stand-in files: name, contents.
  std::vector<std::pair<std::string, std::string>> standin;
  std::string expected_stdout;
  int expected_exit_status;
  std::string expected_calls;
  double min_seconds;  // the waits the run must have made
  int pauses;          // how many it makes; -1 when that depends on timing
  // Standard error is a file: only what the tool and its interpreter wrote
  // there, no status.
  std::string expected_stderr = "";
};

// The sleeps the program asked for, from the log of the preloaded pause_log.
std::vector<unsigned> ProgramPauses(const std::string& log) {
  std::istringstream lines(ReadFile(log));
  std::vector<unsigned> pauses;
  std::string program;
  unsigned milliseconds = 0;
  while (lines >> program >> milliseconds) {
    if (program == "korrind_bootloader_update") pauses.push_back(milliseconds);
  }
  return pauses;
}

// The testbed: a keyboard is always there, so the search always has a node
// to pass over, and ahead of the device another maker's devices with its two
// product IDs: a search that ignores the vendor takes one of them.
std::string DescribeTestbed(const std::string& dir, bool device_attached) {
  std::vector<EmulatedHidraw> devices = {
      {0, 0x046D, 0xC31C}, {1, kOtherVendor, 0x2300}, {2, kOtherVendor, 0x2301}};
  if (device_attached) devices.push_back({3, 0x28DE, 0x2300});
  const std::string description = dir + "/testbed.umockdev";
  WriteFile(description, DescribeHidraws(devices));
  return description;
}

// The command under umockdev-run, in a network namespace of its own: the run
// lock lives there, so that scenarios side by side do not wait on each other.
std::vector<std::string> IsolatedUnderTestbed(const std::string& description,
                                              const std::vector<std::string>& command) {
  std::vector<std::string> args = {UNSHARE};
  // Only root may make a network namespace without a user namespace round it.
  if (geteuid() != 0) args.push_back("--map-root-user");
  args.insert(args.end(), {"--net", "--", UMOCKDEV_RUN, "-d", description, "--"});
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Starts args with stdin from /dev/null, stdout to out_path (or onto
// stdout_fd when one is given) and stderr to err_path (or onto stderr_fd);
// returns its pid, or 0 when it cannot start.
pid_t Spawn(std::vector<std::string> args, const std::string& out_path,
            const std::string& err_path, int stdout_fd = -1, int stderr_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return 0;
  }
  return pid;
}

// Spawn, then the exit status as the shell sees it, or -1000 when it cannot
// start or does not exit.
int SpawnAndWait(std::vector<std::string> args, const std::string& out_path,
                 const std::string& err_path) {
  const pid_t pid = Spawn(std::move(args), out_path, err_path);
  if (pid == 0) return -1000;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1000;
}

// Starts the program under umockdev-run, in a network namespace of its own,
// with its output in dir, or its standard output (and error) on stdout_fd
// (and stderr_fd) when given; returns the pid of the command that runs it, or 0.
pid_t StartProgram(const std::string& dir, bool device_attached, int stdout_fd = -1,
                   int stderr_fd = -1) {
  const std::string description = DescribeTestbed(dir, device_attached);
  return Spawn(IsolatedUnderTestbed(description, {PROGRAM_PATH}), dir + "/stdout",
               dir + "/stderr", stdout_fd, stderr_fd);
}

// Waits for the run started by StartProgram and gathers what it left.
ProgramRun FinishProgram(const std::string& dir, pid_t pid) {
  ProgramRun run;
  if (pid == 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.peak_kib = usage.ru_maxrss;
  run.out = ReadFile(dir + "/stdout");
  run.err = ReadFile(dir + "/stderr");
  run.pauses = ProgramPauses(dir + "/pauses");
  return run;
}

ProgramRun RunProgram(const std::string& dir, bool device_attached) {
  const auto start = std::chrono::steady_clock::now();
  ProgramRun run = FinishProgram(dir, StartProgram(dir, device_attached));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// A fresh stand-in folder per scenario, with the pauses logged there.
template <typename Param>
class ScenarioTest : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    PutStandinToolOnPath();
    dir_ = MakeTempFolder("e2e");
    ASSERT_EQ(setenv("STANDIN_DIR", dir_.c_str(), 1), 0);
    // The pauses are counted, not timed: a loaded machine stretches the time.
    ASSERT_EQ(setenv("LD_PRELOAD", PAUSE_LOG_LIBRARY, 1), 0);
    ASSERT_EQ(setenv("PAUSE_LOG", (dir_ + "/pauses").c_str(), 1), 0);
  }
  std::string dir_;
};

class ProgramTest : public ScenarioTest<Case> {};

TEST_P(ProgramTest, PrintsTheVerdictAndExitsWithItsStatus) {
  const Case& c = GetParam();
  for (const auto& [name, contents] : c.standin) WriteFile(dir_ + "/" + name, contents);
  const ProgramRun run = RunProgram(dir_, c.device_attached);
  EXPECT_EQ(run.out, c.expected_stdout);
  EXPECT_EQ(run.exit_status, c.expected_exit_status);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), c.expected_calls);
  EXPECT_GE(run.seconds, c.min_seconds);
  // No poll made more pauses than it had to, and each was of 1000 ms.
  if (c.pauses >= 0) {
    EXPECT_EQ(run.pauses.size(), static_cast<std::size_t>(c.pauses));
  }
  EXPECT_EQ(run.pauses, std::vector<unsigned>(run.pauses.size(), 1000u));
  EXPECT_EQ(run.err, c.expected_stderr);
}

const Case kCases[] = {
    {"up_to_date", true,
     {{"info", "Banner\r\nHardware revision:  84020006\r\nBootloader version: 1526361203\r\n"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 0, 0},
    {"needs_flash", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoOlder}, {"flash", "Writing 100% of %s%n\r\nDone\r\n"}},
     "Writing 100% of %s%n\nDone\n\n", 0, kQueryCalls + kFlashCall, 0, 0},
    {"unsupported_hardware", true,
     {{"info", kInfoBanner + "Hardware revision: 84020006\n" + kInfoLatest}}, kOnly, 255, kQueryCalls, 0, 0},
    {"no_device", false, {}, kOnly, 255, "", 5.0, 5},
    {"bootloader_appears_late", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoLatest}, {"boot_delay", "2.5"}, {"resume_delay", "1.5"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 4.0, -1},
    // The tool's own faults.
    {"info_tool_killed_mid_output", true,
     {{"on_aw3", "printf 'Banner\\nHardware revision:  84020006\\nBootl'; kill -KILL $$\n"}}, kOnly,
     255, kQueryCalls, 0, 0, "Killed\n"},
    {"flash_tool_killed_mid_output", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoOlder}, {"on_flash", "printf 'Writing 10%%'; kill -KILL $$\n"}},
     "Writing 10%\n", 0, kQueryCalls + kFlashCall, 0, 0, "Killed\n"},
    {"info_tool_closes_stdout_and_runs_on", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoLatest}, {"on_aw3", "cat \"$dir/info\"; exec >&-; sleep 3\n"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 3.0, 0},
    {"flash_output_ends_at_ctrl_z", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoOlder},
      {"on_flash", "printf 'Done\\032after'; head -c 10000000 /dev/zero | tr '\\0' y\n"}},
     "Done\n", 0, kQueryCalls + kFlashCall, 0, 0,
     // Both see their writes fail once the program has stopped reading.
     "tr: write error: Broken pipe\ntr: write error\nhead: error writing 'standard output': Broken pipe\n"},
    {"tool_writes_to_stderr", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoLatest},
      {"on_aw3", "echo 'warning: emulated' >&2; cat \"$dir/info\"; echo 'Bootloader version: 1' >&2\n"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 0, 0,
     "warning: emulated\nBootloader version: 1\n"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ProgramTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ToolStandardErrorReachesTheUserUncaptured) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/on_flash", "echo 'flash warning' >&2; echo flashed\n");
  const ProgramRun run = RunProgram(dir_, true);
  EXPECT_EQ(run.out, "flashed\n\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.err.find("flash warning"), std::string::npos);
}

// A device that a cut run left in bootloader mode, or that another program is
// updating, behind another maker's devices of both IDs: it is opened for the
// search and nothing more, and the person learns what to do.
TEST_F(ProgramTest, DeviceFoundOnlyInBootloaderModeIsLeftAlone) {
  const std::string description = dir_ + "/testbed.umockdev";
  WriteFile(description, DescribeHidraws({{0, 0x046D, 0xC31C}, {1, kOtherVendor, 0x2300},
                                          {2, kOtherVendor, 0x2301}, {3, 0x28DE, 0x2301}}));
  const int status = SpawnAndWait(IsolatedUnderTestbed(description, {PROGRAM_PATH}),
                                  dir_ + "/stdout", dir_ + "/stderr");
  EXPECT_EQ(ReadFile(dir_ + "/stdout"), kOnly);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), kFoundInBootloaderModeNotice);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
  EXPECT_EQ(ProgramPauses(dir_ + "/pauses"), std::vector<unsigned>(kFirstPresencePauses, 1000u));
}

// The program under the testbed as a user for whom file modes apply: the
// capabilities that let root pass over them are dropped from its bounding
// set, and the nodes given are made mode 000 first (umockdev's /dev entries
// link to terminals it made, and chmod follows the link). Standard output and
// error go to dir's files, or both onto one descriptor when one is given;
// returns the exit status as the shell sees it, or -1000.
int RunWithNodesUnreadable(const std::string& dir, const std::vector<EmulatedHidraw>& devices,
                           const std::vector<unsigned>& unreadable, int output_fd = -1) {
  const std::string description = dir + "/testbed.umockdev";
  WriteFile(description, DescribeHidraws(devices));
  std::string script;
  for (const unsigned node : unreadable) {
    script += "chmod 000 \"$UMOCKDEV_DIR/dev/hidraw" + std::to_string(node) + "\" || exit 99\n";
  }
  script += "exec " SETPRIV " --bounding-set=-dac_override,-dac_read_search \"$0\"\n";
  const pid_t pid = Spawn(IsolatedUnderTestbed(description, {"/bin/sh", "-c", script, PROGRAM_PATH}),
                          dir + "/stdout", dir + "/stderr", output_fd, output_fd);
  if (pid == 0) return -1000;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

std::string NotOpenedNotice(const std::string& node) {
  std::string notice = kNodeNotOpenedNoticeFormat;
  return notice.replace(notice.find("%s"), 2, node);
}

// A node of the device this user may not open, beside another maker's nodes:
// the answer, the status and the searches as without a device, nothing sent
// to the tool, and the person told which node it is and what to do. Another
// maker's node that cannot be opened is never named.
struct UnreadableCase {
  const char* name;
  bool device_attached;          // as hidraw3, after another maker's two
  std::vector<unsigned> unreadable;
  std::string expected_stderr;
};

class UnreadableNodeTest : public ScenarioTest<UnreadableCase> {};

TEST_P(UnreadableNodeTest, IsNamedOnStandardErrorAndChangesNothingElse) {
  const UnreadableCase& c = GetParam();
  std::vector<EmulatedHidraw> devices = {
      {0, 0x046D, 0xC31C}, {1, kOtherVendor, 0x2300}, {2, kOtherVendor, 0x2301}};
  if (c.device_attached) devices.push_back({3, 0x28DE, 0x2300});
  EXPECT_EQ(RunWithNodesUnreadable(dir_, devices, c.unreadable), 255);
  EXPECT_EQ(ReadFile(dir_ + "/stdout"), kOnly);
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), c.expected_stderr);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
  EXPECT_EQ(ProgramPauses(dir_ + "/pauses"), std::vector<unsigned>(kFirstPresencePauses, 1000u));
}

const UnreadableCase kUnreadableCases[] = {
    {"device_and_other_maker", true, {1, 2, 3}, NotOpenedNotice("/dev/hidraw3")},
    {"other_maker_only", false, {1, 2}, ""},
};

INSTANTIATE_TEST_SUITE_P(Unreadable, UnreadableNodeTest, testing::ValuesIn(kUnreadableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Said once, after the searches and before the answer, on one stream.
TEST_F(ProgramTest, UnreadableNodeNoticeComesOnceBeforeTheAnswer) {
  const std::string both = dir_ + "/both";
  const int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const int status = RunWithNodesUnreadable(
      dir_, {{0, 0x046D, 0xC31C}, {1, kOtherVendor, 0x2300}, {3, 0x28DE, 0x2300}}, {3}, fd);
  close(fd);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(ReadFile(both), NotOpenedNotice("/dev/hidraw3") + kOnly);
}

TEST_F(ProgramTest, LongLinesWithoutNewlineArriveWhole) {
  const std::string long_line(10'000'000, 'z');
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder + long_line);
  WriteFile(dir_ + "/flash", long_line);
  const ProgramRun run = RunProgram(dir_, true);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out.size(), long_line.size() + 1);
  EXPECT_TRUE(run.out == long_line + "\n");
}

// A flasher that goes on printing and, when a write fails, carries on with
// its work and then records how it ended. Were it ended by its first failed
// write, as a closed pipe does to a writer that has not ignored SIGPIPE, no
// record would be left.
const std::string kFlasherThatGoesOn =
    "n=0\n"
    "while [ $n -lt 300 ] && echo \"Writing block $n\"; do\n"
    "  [ $n -eq 0 ] && echo \"$PPID\" > \"$dir/flasher_parent\"\n"
    "  n=$((n+1)); sleep 0.1\n"
    "done 2>/dev/null\n"
    "echo 'Verifying' 2>/dev/null\n"
    "if [ $n -lt 300 ]; then r='a write failed'; else r='no write failed'; fi\n"
    "echo \"$r; finished\" > \"$dir/flash_record\"\n";

TEST_F(ProgramTest, FlasherFinishesItsWorkAfterTheCtrlZStop) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/on_flash", "printf 'Flashing...\\032'\n" + kFlasherThatGoesOn);
  const ProgramRun run = RunProgram(dir_, true);
  EXPECT_EQ(run.out, "Flashing...\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
  EXPECT_EQ(ReadFile(dir_ + "/flash_record"), "a write failed; finished\n");
}

// The outermost ancestor of pid (pid itself included) that runs the program,
// 0 if none: the program itself, above the keeper each command runs under,
// which is a fork of it.
pid_t ProgramAncestor(pid_t pid) {
  char program[PATH_MAX] = {};
  if (realpath(PROGRAM_PATH, program) == nullptr) return 0;
  pid_t outermost = 0;
  while (pid > 1) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX] = {};
    if (readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) > 0 && std::string(exe) == program) {
      outermost = pid;
    }
    // The parent is the fourth field of stat, after the name in parentheses.
    const std::string stat = ReadFile(proc + "/stat");
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) break;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) break;
    pid = parent;
  }
  return outermost;
}

TEST_F(ProgramTest, FlasherOutlivesTheProgramKilledWhileItPrints) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/on_flash", kFlasherThatGoesOn);
  // The flasher, orphaned when the program dies, is then this process's to
  // wait for: its end is awaited, not guessed at with a timer.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t runner = StartProgram(dir_, true);
  ASSERT_NE(runner, 0);
  const std::string parent_file = dir_ + "/flasher_parent";
  std::string parent_text;
  int status = 0;
  while ((parent_text = ReadFile(parent_file)).empty() || parent_text.back() != '\n') {
    if (waitpid(runner, &status, WNOHANG) == runner) {
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      FAIL() << "the run ended before the flasher printed: " << ReadFile(dir_ + "/stdout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t flasher_parent = static_cast<pid_t>(std::atol(parent_text.c_str()));
  const pid_t program = ProgramAncestor(flasher_parent);
  EXPECT_NE(program, 0) << "no program above the flasher's parent " << parent_text;
  // The keeper in between stays: only the program is killed.
  EXPECT_NE(program, flasher_parent);
  if (program != 0) {
    EXPECT_EQ(kill(program, SIGKILL), 0);
  }
  waitpid(runner, &status, 0);
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(ReadFile(dir_ + "/flash_record"), "a write failed; finished\n");
}

TEST_F(ProgramTest, ItsOwnWritesToAClosedOutputLeaveTheVerdict) {
  // Standard output is a pipe nobody reads: the messages are lost, the
  // exit status is still the verdict.
  struct Run {
    bool device_attached;
    int status;
  };
  for (const Run& c : {Run{false, 255}, Run{true, 0}}) {
    SCOPED_TRACE(c.device_attached ? "up to date" : "no device");
    WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const pid_t pid = StartProgram(dir_, c.device_attached, ends[1]);
    close(ends[1]);
    ASSERT_NE(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
  }
}

// A step whose output nobody reads prints without measure: the program drops
// it as it comes, so its memory stays far below what was printed, and the run
// goes on.
TEST_F(ProgramTest, DroppedOutputsTakeNoMemory) {
  constexpr long kPrintedMebibytes = 256;
  constexpr long kPeakBoundKib = 64 * 1024;
  const std::string flood =
      "head -c " + std::to_string(kPrintedMebibytes << 20) + " /dev/zero | tr '\\0' 'p'\n";
  for (const char* hook : {"on_bw3", "on_rw3"}) {
    SCOPED_TRACE(hook);
    std::remove((dir_ + "/calls").c_str());
    std::remove((dir_ + "/on_bw3").c_str());
    std::remove((dir_ + "/on_rw3").c_str());
    WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
    const std::string action = std::string(hook) == "on_bw3" ? "change_mode 2301 boot_delay\n"
                                                            : "change_mode 2300 resume_delay\n";
    WriteFile(dir_ + "/" + hook, flood + action);
    const ProgramRun run = RunProgram(dir_, true);
    EXPECT_EQ(run.out, "All have been update to the latest verison.");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls);
    EXPECT_LT(run.peak_kib, kPeakBoundKib);
  }
}


// Two copies of the program started 10 ms apart on one emulated device, each
// with its own output files; the second run's status file is written when it
// ends, before the first run is waited for. Their pauses share one log.
std::pair<ProgramRun, ProgramRun> RunTwoTogether(const std::string& dir) {
  const std::string description = DescribeTestbed(dir, true);
  const std::string script =
      "\"$0\" > \"$1/stdout1\" 2> \"$1/stderr1\" & first=$!\n"
      "sleep 0.01\n"
      // In a subshell of its own: a shell waits for a plain command with the
      // command's redirections still in place, and would report the
      // command's SIGKILL ("Killed") into the run's standard error.
      "( exec \"$0\" > \"$1/stdout2\" 2> \"$1/stderr2\" ); echo $? > \"$1/status2\"\n"
      "wait $first; echo $? > \"$1/status1\"\n";
  SpawnAndWait(IsolatedUnderTestbed(description, {"/bin/sh", "-c", script, PROGRAM_PATH, dir}),
               dir + "/stdout", dir + "/stderr");
  std::pair<ProgramRun, ProgramRun> runs;
  for (auto [run, n] : {std::pair{&runs.first, "1"}, std::pair{&runs.second, "2"}}) {
    run->out = ReadFile(dir + "/stdout" + n);
    run->err = ReadFile(dir + "/stderr" + n);
    const std::string status = ReadFile(dir + "/status" + n);
    run->exit_status = status.empty() ? -1000 : std::stoi(status);
  }
  return runs;
}

class TwoRunsTest : public ProgramTest {};

TEST_F(TwoRunsTest, StartedTogetherTheyTakeTurnsOnTheDevice) {
  // A slow info query keeps the first run busy while the second starts, and a
  // flash brings the device's bootloader up to date.
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/info_after_flash", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/on_aw3", "sleep 1.5; cat \"$dir/info\"\n");
  WriteFile(dir_ + "/on_flash", "echo flashed; cp \"$dir/info_after_flash\" \"$dir/info\"\n");
  auto [one, two] = RunTwoTogether(dir_);
  // Whole runs one after the other: the second found the device as the first
  // left it, flashed.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + kQueryCalls);
  if (one.out != "flashed\n\n") std::swap(one, two);
  EXPECT_EQ(one.out, "flashed\n\n");
  EXPECT_EQ(two.out, "All have been update to the latest verison.");
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(two.exit_status, 0);
  // The wait for the other run is no device poll.
  EXPECT_EQ(ProgramPauses(dir_ + "/pauses"), std::vector<unsigned>{});
  EXPECT_EQ(one.err + two.err, "");
}

// Shell code for a stand-in hook: finds the program that runs it (the
// outermost process of the program's name above the hook, not the keeper in
// between), leaves its pid in $dir/killed and in $program.
const std::string kFindTheProgram =
    "pid=$$; program=\n"
    "while [ \"$pid\" -gt 1 ]; do\n"
    "  [ \"$(cat /proc/$pid/comm)\" = korrind_bootloa ] && program=$pid\n"
    "  pid=$(cut -d' ' -f4 /proc/$pid/stat)\n"
    "done\n"
    "echo \"$program\" > \"$dir/killed\"\n";

// Waits, for at most tenths/10 s, until the shell condition holds.
std::string AwaitInHook(const std::string& condition, int tenths = 400) {
  return "i=0; until " + condition + " || [ $i -ge " + std::to_string(tenths) +
         " ]; do sleep 0.1; i=$((i + 1)); done\n";
}

// The two runs with the one that was SIGKILLed first, checked to have been
// killed before it printed anything.
std::pair<ProgramRun, ProgramRun> KilledRunFirst(std::pair<ProgramRun, ProgramRun> runs) {
  if (runs.first.exit_status != 128 + SIGKILL) std::swap(runs.first, runs.second);
  EXPECT_EQ(runs.first.exit_status, 128 + SIGKILL);
  EXPECT_EQ(runs.first.out, "");
  return runs;
}

TEST_F(TwoRunsTest, RunKilledDuringTheFlashHoldsOffTheNextUntilTheFlashEnds) {
  // The run that gets the device first is killed as its flash starts; the
  // flash goes on and ends only once the other run has said that it waits,
  // then leaves the bootloader up to date.
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/info_after_flash", kInfoBanner + kInfoHardware + kInfoLatest);
  // The flasher also notes its keeper, the process that holds the lock once
  // the program is gone.
  WriteFile(dir_ + "/on_flash",
            "if [ -e \"$dir/killed\" ]; then echo 'flashed twice'; return; fi\n"
            "pid=$$\n"
            "while [ \"$pid\" -gt 1 ] && [ \"$(cat /proc/$pid/comm)\" != updater-keeper ]; do\n"
            "  pid=$(cut -d' ' -f4 /proc/$pid/stat)\n"
            "done\n"
            "echo \"$pid\" > \"$dir/keeper\"\n" +
                kFindTheProgram + "kill -KILL \"$program\"\n" +
                AwaitInHook("cat \"$dir/stderr1\" \"$dir/stderr2\" 2>/dev/null | grep -q 'Waiting for another run'") +
                "cp \"$dir/info_after_flash\" \"$dir/info\"\n"
                "echo 'flash ended' >> \"$dir/calls\"\n");
  auto [one, two] = KilledRunFirst(RunTwoTogether(dir_));
  // The other run began only after the flash had ended, and found the device
  // as the flash left it.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + "flash ended\n" + kQueryCalls);
  EXPECT_EQ(two.out, "All have been update to the latest verison.");
  EXPECT_EQ(two.exit_status, 0);
  // Said once, naming what holds the lock: not the killed program, which is
  // gone, but its keeper, which ends with the flash. The user is root in the
  // scenario's namespace.
  std::string keeper = ReadFile(dir_ + "/keeper");
  if (!keeper.empty() && keeper.back() == '\n') keeper.pop_back();
  EXPECT_GT(std::atoi(keeper.c_str()), 1) << keeper;
  EXPECT_NE(keeper + "\n", ReadFile(dir_ + "/killed"));
  EXPECT_EQ(two.err, std::string(kRunLockWaitNotice) + " (process " + keeper + ", user root).\n");
  EXPECT_EQ(one.err, "");
}

TEST_F(TwoRunsTest, WaitNoticeBetweenCommandsNamesTheRunNotItsEndedKeeper) {
  // The first -bw3 notes the program that runs it; the device then takes 5 s
  // to reach bootloader mode, so the other run's notice, 3 s after it
  // started, falls while that program polls, its -bw3's keeper gone.
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/boot_delay", "5");
  WriteFile(dir_ + "/on_bw3",
            "if [ ! -e \"$dir/killed\" ]; then\n" + kFindTheProgram + "fi\n"
            "change_mode 2301 boot_delay\n");
  const auto [one, two] = RunTwoTogether(dir_);
  EXPECT_EQ(one.out, "All have been update to the latest verison.");
  EXPECT_EQ(two.out, "All have been update to the latest verison.");
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_EQ(two.exit_status, 0);
  std::string program = ReadFile(dir_ + "/killed");  // not killed: only found
  if (!program.empty() && program.back() == '\n') program.pop_back();
  EXPECT_GT(std::atoi(program.c_str()), 1) << program;
  EXPECT_EQ(one.err + two.err,
            std::string(kRunLockWaitNotice) + " (process " + program + ", user root).\n");
}

TEST_F(TwoRunsTest, RunKilledBetweenCommandsHoldsUpNothing) {
  // The run that gets the device first is killed while it polls after -bw3,
  // with no command under way; the device stays in controller mode. What the
  // tool left running stays on until the other run has ended, as an orphaned
  // tool's child might, and says so if it ends first.
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/on_bw3",
            "if [ -e \"$dir/killed\" ]; then change_mode 2301 boot_delay; return; fi\n" +
                kFindTheProgram +
                "(\n" +
                AwaitInHook("grep -q '^korrind_bootloader_update ' \"$dir/pauses\"") +
                "kill -KILL \"$program\"\n" +
                AwaitInHook("[ -e \"$dir/status1\" ] && [ -e \"$dir/status2\" ]") +
                "[ -e \"$dir/status1\" ] && [ -e \"$dir/status2\" ] ||"
                " echo 'the tool ended before the waiting run' >> \"$dir/calls\"\n"
                ") > /dev/null 2>&1 < /dev/null &\n");
  auto [one, two] = KilledRunFirst(RunTwoTogether(dir_));
  // The other run went on while the tool's child still ran, and made its
  // whole run on the device.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "-bw3\n" + kQueryCalls);
  EXPECT_EQ(two.out, "All have been update to the latest verison.");
  EXPECT_EQ(two.exit_status, 0);
  const std::vector<unsigned> pauses = ProgramPauses(dir_ + "/pauses");
  EXPECT_FALSE(pauses.empty());
  EXPECT_EQ(pauses, std::vector<unsigned>(pauses.size(), 1000u));
}

TEST_F(ProgramTest, RunGoesOnWhenTheLockCannotBeMade) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/flash", "flashed");
  ASSERT_EQ(setenv("LD_PRELOAD", (std::string(PAUSE_LOG_LIBRARY) + ":" + REFUSE_SOCKETS_LIBRARY).c_str(), 1), 0);
  ASSERT_EQ(setenv("REFUSED_SOCKETS_LOG", (dir_ + "/refused").c_str(), 1), 0);
  const ProgramRun run = RunProgram(dir_, true);
  ASSERT_EQ(unsetenv("REFUSED_SOCKETS_LOG"), 0);
  EXPECT_NE(ReadFile(dir_ + "/refused"), "");
  EXPECT_EQ(run.out, "flashed\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A run started with one of its standard descriptors closed, as some agents
// and init scripts start programs, is killed as its flash starts; a second
// run is started only then. The closed descriptor's number must not end up
// on the run lock, which the flasher's keeper would then not hold.
struct ClosedDescriptor {
  const char* name;
  const char* redirections;  // of the first run, in the shell; $1 is the folder
};
void PrintTo(const ClosedDescriptor& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptorTest : public ScenarioTest<ClosedDescriptor> {};

TEST_P(ClosedDescriptorTest, KilledRunStillHoldsOffTheNextUntilTheFlashEnds) {
  const ClosedDescriptor& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/info_after_flash", kInfoBanner + kInfoHardware + kInfoLatest);
  // The flash ends once the second run has said that it waits, or has
  // ended without waiting.
  WriteFile(dir_ + "/on_flash",
            "if [ -e \"$dir/killed\" ]; then echo 'flashed twice'; return; fi\n" + kFindTheProgram +
                "kill -KILL \"$program\"\n" +
                AwaitInHook("grep -q 'Waiting for another run' \"$dir/stderr2\" 2>/dev/null ||"
                            " [ -e \"$dir/status2\" ]") +
                "cp \"$dir/info_after_flash\" \"$dir/info\"\n"
                "echo 'flash ended' >> \"$dir/calls\"\n");
  const std::string script =
      std::string("\"$0\" ") + c.redirections + " & first=$!\n" +
      "i=0; until [ -e \"$1/killed\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "( exec \"$0\" > \"$1/stdout2\" 2> \"$1/stderr2\" ); echo $? > \"$1/status2\"\n"
      "wait $first; echo $? > \"$1/status1\"\n";
  SpawnAndWait(IsolatedUnderTestbed(DescribeTestbed(dir_, true),
                                    {"/bin/sh", "-c", script, PROGRAM_PATH, dir_}),
               dir_ + "/stdout", dir_ + "/stderr");
  EXPECT_EQ(ReadFile(dir_ + "/status1"), std::to_string(128 + SIGKILL) + "\n");
  // The second run began only after the flash had ended, and found the
  // device as the flash left it.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + "flash ended\n" + kQueryCalls);
  EXPECT_EQ(ReadFile(dir_ + "/stdout2"), "All have been update to the latest verison.");
  EXPECT_EQ(ReadFile(dir_ + "/status2"), "0\n");
}

const ClosedDescriptor kClosedDescriptors[] = {
    {"stdin_closed", "<&- > \"$1/stdout1\" 2> \"$1/stderr1\""},
    {"stdout_closed", ">&- 2> \"$1/stderr1\""},
    {"stderr_closed", "> \"$1/stdout1\" 2>&-"},
};

INSTANTIATE_TEST_SUITE_P(KilledDuringTheFlash, ClosedDescriptorTest,
                         testing::ValuesIn(kClosedDescriptors),
                         [](const auto& info) { return std::string(info.param.name); });

// A run killed during its flash by the program's name, as an administrator
// types it, not by its process ID; then a second run is started. The
// scenario has a process namespace of its own, so that the commands see its
// processes only, and the program's path is passed in the environment, so
// that no process but the runs carries the name in its command line.
struct KillByName {
  const char* name;
  std::string command;  // shell, run by the flasher
};
void PrintTo(const KillByName& c, std::ostream* os) { *os << c.name; }

class KillByNameTest : public ScenarioTest<KillByName> {};

TEST_P(KillByNameTest, EndsTheProgramAndTheNextRunWaitsForTheFlash) {
  const KillByName& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/info_after_flash", kInfoBanner + kInfoHardware + kInfoLatest);
  // The flasher notes what ps shows for the process between the program and
  // the tool, kills by name, then ends only once the second run has said
  // that it waits, or has ended without waiting.
  WriteFile(dir_ + "/on_flash",
            "if [ -e \"$dir/killed\" ]; then echo 'flashed twice'; return; fi\n"
            "pid=$$; child=; keeper=\n"
            "while [ \"$pid\" -gt 1 ]; do\n"
            "  [ \"$(cat /proc/$pid/comm)\" = korrind_bootloa ] && keeper=$child\n"
            "  child=$pid; pid=$(cut -d' ' -f4 /proc/$pid/stat)\n"
            "done\n"
            "ps -o comm=,args= -p \"$keeper\" > \"$dir/keeper\"\n" +
                c.command + " > \"$dir/kill_output\" 2>&1\n"
                ": > \"$dir/killed\"\n" +
                AwaitInHook("grep -q 'Waiting for another run' \"$dir/stderr2\" 2>/dev/null ||"
                            " [ -e \"$dir/status2\" ]") +
                "cp \"$dir/info_after_flash\" \"$dir/info\"\n"
                "echo 'flash ended' >> \"$dir/calls\"\n");
  const std::string script =
      "\"$KORRIND_PROGRAM\" > \"$1/stdout1\" 2> \"$1/stderr1\" & first=$!\n"
      "i=0; until [ -e \"$1/killed\" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "( exec \"$KORRIND_PROGRAM\" > \"$1/stdout2\" 2> \"$1/stderr2\" ); echo $? > \"$1/status2\"\n"
      "wait $first; echo $? > \"$1/status1\"\n";
  ASSERT_EQ(setenv("KORRIND_PROGRAM", PROGRAM_PATH, 1), 0);
  std::vector<std::string> args = {UNSHARE};
  if (geteuid() != 0) args.push_back("--map-root-user");
  args.insert(args.end(), {"--net", "--pid", "--fork", "--mount-proc", "--", UMOCKDEV_RUN, "-d",
                           DescribeTestbed(dir_, true), "--", "/bin/sh", "-c", script, "sh", dir_});
  SpawnAndWait(args, dir_ + "/stdout", dir_ + "/stderr");
  ASSERT_EQ(unsetenv("KORRIND_PROGRAM"), 0);
  EXPECT_EQ(ReadFile(dir_ + "/status1"), std::to_string(128 + SIGKILL) + "\n")
      << ReadFile(dir_ + "/kill_output");
  EXPECT_EQ(ReadFile(dir_ + "/stdout1"), "");
  // The second run began only after the flash had ended, said that it
  // waited, and found the device as the flash left it.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + "flash ended\n" + kQueryCalls);
  EXPECT_EQ(ReadFile(dir_ + "/stdout2"), "All have been update to the latest verison.");
  EXPECT_EQ(ReadFile(dir_ + "/status2"), "0\n");
  EXPECT_EQ(ReadFile(dir_ + "/stderr2").rfind(kRunLockWaitNotice, 0), 0u) << ReadFile(dir_ + "/stderr2");
  // What ps shows for the process that holds the guards says what it is.
  EXPECT_EQ(ReadFile(dir_ + "/keeper"), "updater-keeper  updater-keeper\n");
}

const KillByName kKillsByName[] = {
    {"pkill_full_command_line", std::string(PKILL) + " -9 -f korrind_bootloader_update"},
    {"killall", std::string(KILLALL) + " -9 korrind_bootloader_update"},
    // The name as the kernel keeps it, cut to 15 characters.
    {"pkill_process_name", std::string(PKILL) + " -9 korrind_bootloa"},
    {"kill_pidof", "kill -9 $(" + std::string(PIDOF) + " korrind_bootloader_update)"},
};

INSTANTIATE_TEST_SUITE_P(DuringTheFlash, KillByNameTest, testing::ValuesIn(kKillsByName),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits, for at most `seconds`, for the file to exist.
bool AwaitFile(const std::string& path, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!FileExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits, for at most `seconds`, for pid to end; false when it runs on.
bool AwaitEnd(pid_t pid, int& status, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(ProgramTest, PkillEndsAHungToolAndTheRunGoesOn) {
  // The info query hangs in the tool's own process, waiting for a child
  // that holds none of its output. (Not in an open(): under umockdev's
  // preload, signals wait until that returns.)
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/on_aw3",
            "sleep 600 > /dev/null 2>&1 < /dev/null & echo $! > \"$dir/sleeper\"\n"
            ": > \"$dir/hanging\"\n"
            "wait $!\n");
  const pid_t runner = StartProgram(dir_, true);
  ASSERT_NE(runner, 0);
  ASSERT_TRUE(AwaitFile(dir_ + "/hanging")) << ReadFile(dir_ + "/stderr");
  // As an administrator would, with SIGTERM, by the command line; only in
  // the scenario's own network namespace, where the runner is.
  EXPECT_EQ(SpawnAndWait({PKILL, "--ns", std::to_string(runner), "--nslist", "net", "-f",
                          "lighthouse_watchman_update.exe -aw3"},
                         dir_ + "/pkill_stdout", dir_ + "/pkill_stderr"),
            0)
      << ReadFile(dir_ + "/pkill_stderr");
  int status = 0;
  const bool ended = AwaitEnd(runner, status, 30);
  // The tool's child is the tool's to end, or, when the tool ignored the
  // stop, its end lets the tool go, so that the run can end.
  const pid_t sleeper = std::atoi(ReadFile(dir_ + "/sleeper").c_str());
  if (sleeper > 1) kill(sleeper, SIGKILL);
  EXPECT_TRUE(ended) << "the hung tool outlived pkill";
  if (!ended) waitpid(runner, &status, 0);
  // As when the tool fails: no info, the device brought back, the verdict.
  if (ended) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(ReadFile(dir_ + "/stdout"), kOnly);
  }
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls);
}

// Reads fd into seen until its end or for at most `seconds`; true at its end.
bool ReadUntilTheEnd(int fd, std::string& seen, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

struct ReaderCase {
  const char* name;
  bool with_standard_error;  // the program's standard error on the reader's pipe too
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTest : public ScenarioTest<ReaderCase> {};

// A reader of the program's output (a pipe to tee, a deployment agent), and
// the program SIGKILLed during a flash that goes on until the test ends it.
TEST_P(ReaderTest, SeesTheEndOfTheOutputOfAProgramKilledDuringTheFlash) {
  const ReaderCase& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/on_flash",
            "echo flashed\n"
            "echo \"$PPID\" > \"$dir/flasher_parent\"\n" +
                AwaitInHook("[ -e \"$dir/test_done\" ]", 400) +
                "echo 'flash ended' >> \"$dir/calls\"\n");
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const pid_t runner = StartProgram(dir_, true, ends[1], c.with_standard_error ? ends[1] : -1);
  close(ends[1]);
  ASSERT_NE(runner, 0);
  const std::string parent_file = dir_ + "/flasher_parent";
  ASSERT_TRUE(AwaitFile(parent_file)) << ReadFile(dir_ + "/stderr");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line written whole
  const pid_t program = ProgramAncestor(std::atoi(ReadFile(parent_file).c_str()));
  ASSERT_GT(program, 1);
  EXPECT_EQ(kill(program, SIGKILL), 0);
  std::string seen;
  if (c.with_standard_error) {
    // The tool writes to the program's standard error, so that stream ends
    // only with the tool: no end while the flash goes on, then the end.
    EXPECT_FALSE(ReadUntilTheEnd(ends[0], seen, 2));
    EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
    WriteFile(dir_ + "/test_done", "");
    EXPECT_TRUE(ReadUntilTheEnd(ends[0], seen, 20)) << "no end once the flash had ended";
  } else {
    // The end of the data, while the flasher still runs.
    EXPECT_TRUE(ReadUntilTheEnd(ends[0], seen, 20)) << "the reader saw no end within 20 s";
    EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall) << "the flash had ended first";
    WriteFile(dir_ + "/test_done", "");
  }
  EXPECT_EQ(seen, "");  // the flash's output is printed when the flash ends
  close(ends[0]);
  FinishProgram(dir_, runner);
}

const ReaderCase kReaderCases[] = {
    {"of_standard_output", false},
    {"of_standard_output_and_error", true},
};

INSTANTIATE_TEST_SUITE_P(KilledDuringTheFlash, ReaderTest, testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ALockNameHeldByAnotherProgramIsWaitedForWithPauses) {
  // For 3 s the name is held by a socket that accepts and at once closes.
  // A run that retried without a pause would connect many thousands of
  // times; with its pauses it connects about ten times a second.
  constexpr long kSquatMs = 3000;
  constexpr long kMostConnections = 100;
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  const ProgramRun run = FinishProgram(
      dir_, Spawn(IsolatedUnderTestbed(DescribeTestbed(dir_, true),
                                       {SQUAT_RUN_LOCK, std::to_string(kSquatMs),
                                        dir_ + "/connections", PROGRAM_PATH}),
                  dir_ + "/stdout", dir_ + "/stderr"));
  const std::string counted = ReadFile(dir_ + "/connections");
  ASSERT_FALSE(counted.empty()) << run.err;
  const long connections = std::atol(counted.c_str());
  EXPECT_GE(connections, 1) << "the run never tried the name";
  EXPECT_LE(connections, kMostConnections);
  // Once the name was free, the run took it and ran to its end.
  EXPECT_EQ(run.out, "All have been update to the latest verison.");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls);
}

// An environment variable set for one scenario, whatever way it ends.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (setenv(name, value.c_str(), 1) != 0) ADD_FAILURE() << "cannot set " << name;
  }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// The program at a console: on a pseudo-terminal of its own, the foreground
// job of the terminal's session (tests/tools/console_session.cpp), under
// umockdev-run in a network namespace of its own. Its standard input and
// output are the terminal, its standard error the file stderr in the
// scenario's folder, and how it ended is written to the file session there.
class ConsoleRun {
 public:
  ConsoleRun(const std::string& dir, bool device_attached) : dir_(dir) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      ADD_FAILURE() << "cannot open the terminal's slave";
      return;
    }
    // The keys as at a console; no echo and no output processing, so that
    // what is read is the program's bytes.
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_lflag |= ISIG;
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_cc[VINTR] = '\x03';
    settings.c_cc[VQUIT] = '\x1c';
    settings.c_cc[VSUSP] = '\x1a';
    tcsetattr(slave, TCSANOW, &settings);

    const std::string description = DescribeTestbed(dir, device_attached);
    std::vector<std::string> args = IsolatedUnderTestbed(
        description, {CONSOLE_SESSION, dir + "/session", PROGRAM_PATH});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&runner_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      runner_ = 0;
      ADD_FAILURE() << "cannot start " << argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
  }

  ~ConsoleRun() {
    if (runner_ > 0) {
      KillTheJob();
      kill(runner_, SIGKILL);
      waitpid(runner_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool Started() const { return runner_ > 0 && master_ >= 0; }

  // Reads the terminal until done() holds or the run ends, for at most
  // `seconds`; returns done().
  bool Await(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = Deadline(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!Running()) return done();
      Pump(20);
    }
    return done();
  }

  bool AwaitFile(const std::string& name) {
    return Await([&] { return FileExists(dir_ + "/" + name); });
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The terminal goes away, as when its window is closed or the line drops.
  void HangUp() {
    close(master_);
    master_ = -1;
  }

  pid_t ForegroundGroup() const { return tcgetpgrp(master_); }

  // Waits, for at most `seconds`, for the run to end, reading the terminal
  // on; returns the session's report of the job's end ("exit N", "signal N",
  // "stopped N"), or "" when it did not end.
  std::string Finish(double seconds = 45) {
    const auto deadline = Deadline(seconds);
    while (Running() && std::chrono::steady_clock::now() < deadline) Pump(20);
    if (Running()) {
      ADD_FAILURE() << "the run did not end; the terminal got: " << output;
      return "";
    }
    while (master_ >= 0 && Pump(0)) {
    }
    std::string report = ReadFile(dir_ + "/session");
    if (!report.empty() && report.back() == '\n') report.pop_back();
    return report;
  }

  std::string output;  // what the terminal got

 private:
  static std::chrono::steady_clock::time_point Deadline(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }

  bool Running() {
    if (runner_ <= 0) return false;
    if (waitpid(runner_, nullptr, WNOHANG) != runner_) return true;
    runner_ = 0;
    return false;
  }

  // Reads what is there within timeout_ms; false when nothing more came.
  bool Pump(int timeout_ms) {
    if (master_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return false;
    }
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0 || (ready.revents & POLLIN) == 0) {
      // A terminal nobody holds any more reports a hang-up without end.
      if (ready.revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return false;
    }
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void KillTheJob() {
    const pid_t group = master_ >= 0 ? tcgetpgrp(master_) : -1;
    if (group > 1) kill(-group, SIGKILL);
  }

  std::string dir_;
  int master_ = -1;
  pid_t runner_ = 0;
};

// A flasher that prints, then waits for the program to say that it was
// asked to stop (for at most 20 s), prints again and records its end.
const std::string kFlasherThatOutlastsTheStop =
    "echo 'Writing...'\n"
    ": > \"$dir/flash_started\"\n" +
    AwaitInHook("grep -q 'Stop requested' \"$dir/stderr\"", 200) +
    "echo 'Done'\n"
    "echo 'flash ended' >> \"$dir/calls\"\n";

enum class StopBy { kKeys, kHangUp, kTermToTheGroup };

struct ConsoleStop {
  const char* name;
  StopBy by;
  const char* keys;
};
void PrintTo(const ConsoleStop& c, std::ostream* os) { *os << c.name; }

class StopDuringTheFlashTest : public ScenarioTest<ConsoleStop> {};

TEST_P(StopDuringTheFlashTest, TheFlashRunsToItsEndAndTheRunEndsWell) {
  const ConsoleStop& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/on_flash", kFlasherThatOutlastsTheStop);
  ConsoleRun console(dir_, true);
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(console.AwaitFile("flash_started")) << ReadFile(dir_ + "/stderr");
  switch (c.by) {
    case StopBy::kKeys:
      console.Type(c.keys);
      break;
    case StopBy::kHangUp:
      console.HangUp();
      break;
    case StopBy::kTermToTheGroup: {
      const pid_t group = console.ForegroundGroup();
      ASSERT_GT(group, 1);
      EXPECT_EQ(kill(-group, SIGTERM), 0);
      break;
    }
  }
  EXPECT_EQ(console.Finish(), "exit 0");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + "flash ended\n");
  // With the terminal gone, the program's writes to it fail: only the
  // status tells.
  if (c.by != StopBy::kHangUp) {
    EXPECT_EQ(console.output, "Writing...\nDone\n\n");
  }
  // Said once, however many signals the stop sent.
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), kStopDuringFlashNotice);
}

const ConsoleStop kStopsDuringTheFlash[] = {
    {"ctrl_c", StopBy::kKeys, "\x03"},
    {"ctrl_backslash", StopBy::kKeys, "\x1c"},
    // A ^Z pauses nothing: the ^C after it is acted on at once.
    {"ctrl_z_then_ctrl_c", StopBy::kKeys, "\x1a\x03"},
    {"hang_up", StopBy::kHangUp, nullptr},
    {"sigterm_to_the_process_group", StopBy::kTermToTheGroup, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Console, StopDuringTheFlashTest, testing::ValuesIn(kStopsDuringTheFlash),
                         [](const auto& info) { return std::string(info.param.name); });

struct EarlyCtrlC {
  const char* name;
  bool device_attached;
  std::string hook_file;
  std::string hook;
  std::function<bool(const std::string& dir)> moment;  // when ^C is typed
  std::string session;
  std::string calls;
  std::string err;
};
void PrintTo(const EarlyCtrlC& c, std::ostream* os) { *os << c.name; }

class CtrlCBeforeTheFlashTest : public ScenarioTest<EarlyCtrlC> {};

TEST_P(CtrlCBeforeTheFlashTest, NoFlashIsStarted) {
  const EarlyCtrlC& c = GetParam();
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  if (!c.hook_file.empty()) WriteFile(dir_ + "/" + c.hook_file, c.hook);
  ConsoleRun console(dir_, c.device_attached);
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(console.Await([&] { return c.moment(dir_); })) << ReadFile(dir_ + "/stderr");
  console.Type("\x03");
  EXPECT_EQ(console.Finish(), c.session);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), c.calls);
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), c.err);
}

const EarlyCtrlC kEarlyCtrlCs[] = {
    // Before the first switch the program ends at once, as any console
    // program does.
    {"during_the_first_poll", false, "", "",
     [](const std::string& dir) {
       return !ProgramPauses(dir + "/pauses").empty();
     },
     "signal " + std::to_string(SIGINT), "", ""},
    // After it, the info query under way ends, the device is brought back,
    // and the run fails without a flash.
    {"during_the_info_query", true, "on_aw3",
     ": > \"$dir/aw3_started\"\n" + AwaitInHook("grep -q 'Stop requested' \"$dir/stderr\"", 200) +
         "cat \"$dir/info\"\n",
     [](const std::string& dir) { return FileExists(dir + "/aw3_started"); }, "exit 255",
     kQueryCalls, kStopBeforeFlashNotice},
};

INSTANTIATE_TEST_SUITE_P(Console, CtrlCBeforeTheFlashTest, testing::ValuesIn(kEarlyCtrlCs),
                         [](const auto& info) { return std::string(info.param.name); });

// A system bus of the scenario's own, on a socket file in its folder (a
// network namespace does not hide it), with logind mocked by dbusmock's
// template when asked for, and its Inhibit replaced by inhibit_code (Python,
// in dbusmock's terms: args, ret) when one is given.
class PrivateSystemBus {
 public:
  PrivateSystemBus(const std::string& dir, bool with_logind, const std::string& inhibit_code = "")
      : address_("unix:path=" + dir + "/system_bus") {
    const std::string config = dir + "/system_bus.conf";
    WriteFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <listen>" + address_ + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\"/>\n"
              "    <allow receive_sender=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    daemon_ = Spawn({DBUS_DAEMON, "--config-file=" + config, "--nofork", "--nopidfile"},
                    dir + "/bus_stdout", dir + "/bus_stderr");
    if (!AwaitUp([&] { return FileExists(dir + "/system_bus"); })) {
      ADD_FAILURE() << "no bus: " << ReadFile(dir + "/bus_stderr");
      return;
    }
    if (!with_logind) return;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    logind_ = Spawn({PYTHON3, "-m", "dbusmock", "--system", "--template", "logind"},
                    dir + "/logind_stdout", dir + "/logind_stderr");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::vector<Inhibitor> none;
    if (!AwaitUp([&] { return ListInhibitors(none); })) {
      ADD_FAILURE() << "no logind on the bus: " << ReadFile(dir + "/logind_stderr");
      return;
    }
    if (!inhibit_code.empty() &&
        !Call("org.freedesktop.DBus.Mock", "AddMethod", "sssss", "org.freedesktop.login1.Manager",
              "Inhibit", "ssss", "h", inhibit_code.c_str())) {
      ADD_FAILURE() << "cannot replace logind's Inhibit: " << ReadFile(dir + "/logind_stderr");
    }
  }

  ~PrivateSystemBus() {
    for (const pid_t pid : {logind_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }

  struct Inhibitor {
    std::string what, who, why, mode;
  };

  // logind's inhibitor list; false when it cannot be had.
  bool ListInhibitors(std::vector<Inhibitor>& inhibitors) const {
    inhibitors.clear();
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool listed = false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply,
                           "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
      const char* fields[4] = {};
      std::uint32_t uid = 0;
      std::uint32_t pid = 0;
      int got;
      while ((got = sd_bus_message_read(reply, "(ssssuu)", &fields[0], &fields[1], &fields[2],
                                        &fields[3], &uid, &pid)) > 0) {
        inhibitors.push_back({fields[0], fields[1], fields[2], fields[3]});
      }
      listed = got == 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return listed;
  }

  // Calls a method without a reply on logind's object; true when it succeeded.
  template <typename... Args>
  bool Call(const char* interface, const char* method, const char* signature,
            Args... args) const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool called =
        sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", interface,
                           method, &error, nullptr, signature, args...) >= 0;
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return called;
  }

  // Waits, for at most 10 s, until logind lists no inhibitor.
  bool AwaitNoInhibitor() const {
    std::vector<Inhibitor> inhibitors;
    return AwaitUp([&] { return ListInhibitors(inhibitors) && inhibitors.empty(); }, 10);
  }

 private:
  static bool AwaitUp(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string address_;
  pid_t daemon_ = 0;
  pid_t logind_ = 0;
};

bool Blocks(const std::string& what, const std::string& kind) {
  std::istringstream kinds(what);
  std::string each;
  while (std::getline(kinds, each, ':')) {
    if (each == kind) return true;
  }
  return false;
}

// Python for the mock logind's Inhibit: logs each request ("what mode") to
// inhibit_requests in dir, does what `first` adds, then takes the lock as
// dbusmock's own Inhibit does.
std::string MockInhibit(const std::string& dir, const std::string& first) {
  return "import dbusmock.templates.logind as logind\n"
         "with open('" + dir + "/inhibit_requests', 'a') as log:\n"
         "    log.write(args[0] + ' ' + args[3] + '\\n')\n" +
         first + "ret = logind.Inhibit(self, *args)\n";
}

// logind's default policy outside an active local session: no block on
// sleep or shutdown.
const std::string kRefuseBlockOnSleep =
    "if args[3] == 'block' and {'sleep', 'shutdown'} & set(args[0].split(':')):\n"
    "    raise dbus.exceptions.DBusException('Access denied',\n"
    "        name='org.freedesktop.DBus.Error.AccessDenied')\n";
// A logind that, for a remote session, refuses the delays of sleep and of
// shutdown asked as one request, and grants each asked on its own.
const std::string kRefuseCombinedDelay =
    kRefuseBlockOnSleep +
    "if args[3] == 'delay' and {'sleep', 'shutdown'} <= set(args[0].split(':')):\n"
    "    raise dbus.exceptions.DBusException('Access denied',\n"
    "        name='org.freedesktop.DBus.Error.AccessDenied')\n";
// A logind that lets this caller hold off neither sleep nor shutdown at all.
const std::string kRefuseEveryLockOnSleep =
    "if {'sleep', 'shutdown'} & set(args[0].split(':')):\n"
    "    raise dbus.exceptions.DBusException('Access denied',\n"
    "        name='org.freedesktop.DBus.Error.AccessDenied')\n";

// A logind that grants the delay of only one of sleep and shutdown, asked on
// its own, and refuses the other's, as a rule of the machine's may.
const std::string kRefuseShutdownDelay =
    kRefuseBlockOnSleep +
    "if args[3] == 'delay' and 'shutdown' in args[0].split(':'):\n"
    "    raise dbus.exceptions.DBusException('Access denied',\n"
    "        name='org.freedesktop.DBus.Error.AccessDenied')\n";
const std::string kRefuseSleepDelay =
    kRefuseBlockOnSleep +
    "if args[3] == 'delay' and 'sleep' in args[0].split(':'):\n"
    "    raise dbus.exceptions.DBusException('Access denied',\n"
    "        name='org.freedesktop.DBus.Error.AccessDenied')\n";

// The first request is answered only after `seconds` (a logind waiting on
// polkit, say); the mock answers nothing else meanwhile.
std::string DelayFirstRequest(const std::string& dir, const std::string& seconds) {
  return "import os, time\n"
         "if not os.path.exists('" + dir + "/inhibit_delayed'):\n"
         "    open('" + dir + "/inhibit_delayed', 'w').close()\n"
         "    time.sleep(" + seconds + ")\n";
}

struct InhibitorCase {
  const char* name;
  // During the flash: none, by its process ID, or by its name as pkill
  // matches it (only in the scenario's own network namespace).
  enum Kill { kNone, kByProcessId, kByName } kill_the_program;
  const std::string* logind_refuses;  // Python for the mock's Inhibit, or none
  // The locks held during the flash ("what mode"), in the order asked; none
  // for the one widest block.
  std::vector<std::string> narrow_locks;
  const char* notice;
};
void PrintTo(const InhibitorCase& c, std::ostream* os) { *os << c.name; }

class SleepInhibitorTest : public ScenarioTest<InhibitorCase> {};

// A flasher that records its parent, leaves a child of its own running until
// the test says done (as a tool may), then waits for the test to have looked
// at logind's list before it ends.
const std::string kFlasherThatAwaitsTheTest =
    "echo flashed\n"
    "echo \"$PPID\" > \"$dir/flasher_parent\"\n"
    "(" + AwaitInHook("[ -e \"$dir/test_done\" ]", 400) + ") > /dev/null 2>&1 < /dev/null &\n" +
    AwaitInHook("[ -e \"$dir/inhibitors_seen\" ]", 400) +
    "echo 'flash ended' >> \"$dir/calls\"\n";

// Starts a run, on bus's logind, whose flash awaits the test; 0 when it
// could not be started. The run keeps the bus address it was started with.
pid_t StartFlashThatAwaitsTheTest(const std::string& dir, const PrivateSystemBus& bus) {
  const ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  WriteFile(dir + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir + "/on_flash", kFlasherThatAwaitsTheTest);
  return StartProgram(dir, true);
}

TEST_P(SleepInhibitorTest, SleepIsBlockedUntilTheFlashHasEnded) {
  const InhibitorCase& c = GetParam();
  PrivateSystemBus bus(dir_, true,
                       MockInhibit(dir_, c.logind_refuses ? *c.logind_refuses : ""));
  ASSERT_FALSE(HasFailure());
  const pid_t runner = StartFlashThatAwaitsTheTest(dir_, bus);
  ASSERT_NE(runner, 0);
  const auto started = [&] {
    const std::string parent = ReadFile(dir_ + "/flasher_parent");
    return !parent.empty() && parent.back() == '\n';
  };
  for (int i = 0; i < 1500 && !started() && waitpid(runner, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started()) << ReadFile(dir_ + "/stderr");

  std::vector<PrivateSystemBus::Inhibitor> inhibitors;
  EXPECT_TRUE(bus.ListInhibitors(inhibitors));
  const std::size_t locks = c.narrow_locks.empty() ? 1 : c.narrow_locks.size();
  for (const PrivateSystemBus::Inhibitor& each : inhibitors) {
    EXPECT_EQ(each.who, kSleepInhibitorWho);
    EXPECT_EQ(each.why, kSleepInhibitorWhy);
  }
  if (!c.narrow_locks.empty()) {
    // What logind grants this caller, asked for after the two wide requests
    // were refused.
    std::vector<std::string> held;
    for (const PrivateSystemBus::Inhibitor& each : inhibitors) {
      held.push_back(each.what + " " + each.mode);
    }
    EXPECT_EQ(held, c.narrow_locks);
    std::istringstream requests(ReadFile(dir_ + "/inhibit_requests"));
    std::vector<std::string> asked;
    std::string what;
    std::string mode;
    while (requests >> what >> mode) {
      if (asked.size() < 2) {
        EXPECT_TRUE(Blocks(what, "sleep")) << what;
        EXPECT_EQ(mode, "block");
      }
      asked.push_back(what + " " + mode);
    }
    ASSERT_GE(asked.size(), 2u);
    // No narrow request is asked for twice, and none is left out.
    const std::vector<std::string> narrow(asked.begin() + 2, asked.end());
    for (const std::string& lock : c.narrow_locks) {
      EXPECT_EQ(std::count(narrow.begin(), narrow.end(), lock), 1) << lock;
    }
  } else {
    ASSERT_EQ(inhibitors.size(), locks);
    EXPECT_EQ(inhibitors[0].mode, "block");
    for (const char* kind : {"sleep", "shutdown", "idle"}) {
      EXPECT_TRUE(Blocks(inhibitors[0].what, kind)) << kind << " not in " << inhibitors[0].what;
    }
  }

  ProgramRun run;
  if (c.kill_the_program == InhibitorCase::kByProcessId) {
    const pid_t program = ProgramAncestor(std::atoi(ReadFile(dir_ + "/flasher_parent").c_str()));
    ASSERT_GT(program, 1);
    EXPECT_EQ(kill(program, SIGKILL), 0);
  } else if (c.kill_the_program == InhibitorCase::kByName) {
    EXPECT_EQ(SpawnAndWait({PKILL, "--ns", std::to_string(runner), "--nslist", "net", "-9",
                            "korrind_bootloa"},
                           dir_ + "/pkill_stdout", dir_ + "/pkill_stderr"),
              0)
        << ReadFile(dir_ + "/pkill_stderr");
  }
  if (c.kill_the_program != InhibitorCase::kNone) {
    run = FinishProgram(dir_, runner);
    EXPECT_EQ(run.exit_status, -1000);  // umockdev-run ends by the program's SIGKILL
    // Its descriptors are closed with it; the keeper's copy holds the block.
    EXPECT_TRUE(bus.ListInhibitors(inhibitors));
    EXPECT_EQ(inhibitors.size(), locks);
    WriteFile(dir_ + "/inhibitors_seen", "");
  } else {
    WriteFile(dir_ + "/inhibitors_seen", "");
    run = FinishProgram(dir_, runner);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "flashed\n\n");
    EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall + "flash ended\n");
  }
  // Gone once the flasher has ended, though its child runs on.
  const auto flash_ended = [&] {
    return ReadFile(dir_ + "/calls").find("flash ended") != std::string::npos;
  };
  for (int i = 0; i < 1500 && !flash_ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(flash_ended());
  EXPECT_TRUE(bus.AwaitNoInhibitor());
  // The flasher's child then ends within a tenth of a second.
  WriteFile(dir_ + "/test_done", "");
  // Said once, so that an administrator knows the machine can sleep under
  // a flash.
  EXPECT_EQ(run.err, c.notice);
}

const InhibitorCase kInhibitorCases[] = {
    {"run_to_its_end", InhibitorCase::kNone, nullptr, {}, ""},
    // The keeper of the command holds it on.
    {"program_killed_during_the_flash", InhibitorCase::kByProcessId, nullptr, {}, ""},
    // And is not taken for the program.
    {"program_killed_by_name_during_the_flash", InhibitorCase::kByName, nullptr, {}, ""},
    // An ssh or cron run: logind's default policy refuses it a block on sleep.
    {"block_on_sleep_refused", InhibitorCase::kNone, &kRefuseBlockOnSleep,
     {"idle block", "sleep:shutdown delay"}, kSleepNotBlockedNotice},
    {"block_on_sleep_refused_program_killed", InhibitorCase::kByProcessId, &kRefuseBlockOnSleep,
     {"idle block", "sleep:shutdown delay"}, kSleepNotBlockedNotice},
    // The two delays then asked one by one: both held, so the same notice.
    {"delays_refused_together", InhibitorCase::kNone, &kRefuseCombinedDelay,
     {"idle block", "sleep delay", "shutdown delay"}, kSleepNotBlockedNotice},
    {"delays_refused_together_program_killed", InhibitorCase::kByProcessId, &kRefuseCombinedDelay,
     {"idle block", "sleep delay", "shutdown delay"}, kSleepNotBlockedNotice},
    // Only idle held: the run must not claim to delay sleep.
    {"every_lock_on_sleep_refused", InhibitorCase::kNone, &kRefuseEveryLockOnSleep, {"idle block"},
     kSleepNotHeldOffNotice},
    // One delay granted, the other refused: the notice says which is held off.
    {"delay_of_shutdown_refused", InhibitorCase::kNone, &kRefuseShutdownDelay,
     {"idle block", "sleep delay"}, kSleepOnlyDelayedNotice},
    {"delay_of_shutdown_refused_program_killed", InhibitorCase::kByProcessId,
     &kRefuseShutdownDelay, {"idle block", "sleep delay"}, kSleepOnlyDelayedNotice},
    {"delay_of_sleep_refused", InhibitorCase::kNone, &kRefuseSleepDelay,
     {"idle block", "shutdown delay"}, kShutdownOnlyDelayedNotice},
};

INSTANTIATE_TEST_SUITE_P(Logind, SleepInhibitorTest, testing::ValuesIn(kInhibitorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// logind hung on the first request: a ^C must not wait for it. A run that
// waited would say that logind did not answer before the stop's notice.
TEST_F(ProgramTest, CtrlCWhileLogindIsAskedEndsTheRunWithNothingSent) {
  PrivateSystemBus bus(dir_, true, MockInhibit(dir_, DelayFirstRequest(dir_, "30")));
  ASSERT_FALSE(HasFailure());
  const ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  ConsoleRun console(dir_, true);
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(console.AwaitFile("inhibit_delayed")) << ReadFile(dir_ + "/stderr");
  console.Type("\x03");
  EXPECT_EQ(console.Finish(), "exit 255");
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "");
  EXPECT_EQ(console.output, "");
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), kStopBeforeSwitchNotice);
}

// As the run takes the guards: stops held, then the request to logind, in a
// child of the test. A ^C while logind has not answered ends the wait (the
// run then ends before the first switch), whether the library's blocking
// call would give up on the signal (libsystemd before 253) or not; and
// logind's late grant is not kept.
TEST_F(ProgramTest, CtrlCDuringTheLogindRequestEndsTheWaitAndHoldsNothing) {
  PrivateSystemBus bus(dir_, true, MockInhibit(dir_, DelayFirstRequest(dir_, "6")));
  ASSERT_FALSE(HasFailure());
  const ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  int result[2];
  int release[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    close(release[1]);
    const int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(1);
    HoldStopsUntilTheDeviceIsSafe();
    const char taken = InhibitSleepAndShutdown() ? 'y' : 'n';
    char done = 0;
    if (write(result[1], &taken, 1) != 1 || read(release[0], &done, 1) < 0) _exit(1);
    _exit(0);
  }
  close(result[1]);
  close(release[0]);
  for (int i = 0; i < 1500 && !FileExists(dir_ + "/inhibit_delayed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(FileExists(dir_ + "/inhibit_delayed"));
  EXPECT_EQ(kill(child, SIGINT), 0);
  // Well before logind's answer, 6 s after the request.
  pollfd answer{result[0], POLLIN, 0};
  char taken = 0;
  if (poll(&answer, 1, 4000) == 1) {
    EXPECT_EQ(read(result[0], &taken, 1), 1);
  }
  EXPECT_EQ(taken, 'n');
  // The child is still there, its bus closed: logind answers the list once
  // it has answered the request, and a lock granted then would be listed.
  EXPECT_TRUE(bus.AwaitNoInhibitor());
  close(release[1]);
  close(result[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(dir_ + "/stderr"), kStopBeforeSwitchNotice);
}

// logind there but not answering one of the requests in time, whichever it
// is: the run goes on, and says that logind did not answer, never that it
// refused. A request answered after the run's patience (25 s) is as good as
// none; a logind that goes from the bus without a reply answers none.
struct UnansweredCase {
  const char* name;
  std::string logind;    // Python for the mock's Inhibit
  double least_seconds;  // the run's patience, when it must be waited out
};
void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.name; }

class UnansweredLogindTest : public ScenarioTest<UnansweredCase> {};

TEST_P(UnansweredLogindTest, IsSaidAndTheRunGoesOn) {
  const UnansweredCase& c = GetParam();
  PrivateSystemBus bus(dir_, true, MockInhibit(dir_, c.logind));
  ASSERT_FALSE(HasFailure());
  const ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/flash", "flashed");
  const ProgramRun run = RunProgram(dir_, true);
  EXPECT_EQ(run.out, "flashed\n");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
  EXPECT_EQ(run.err, kSleepNotAnsweredNotice);
  EXPECT_GE(run.seconds, c.least_seconds);
  // An upper bound against a hang, not a speed goal.
  EXPECT_LT(run.seconds, 50.0);
}

// The delay's request, once the blocks have been refused.
const std::string kAtTheDelay = "if args[3] == 'delay':\n";

const UnansweredCase kUnansweredCases[] = {
    {"first_request_answered_late", "import time\ntime.sleep(60)\n", 25.0},
    {"delay_answered_late", kRefuseBlockOnSleep + kAtTheDelay + "    import time\n"
     "    time.sleep(60)\n", 25.0},
    {"logind_gone_at_the_delay", kRefuseBlockOnSleep + kAtTheDelay + "    import os\n"
     "    os._exit(0)\n", 0.0},
    {"logind_gone_at_the_delay_of_shutdown", kRefuseCombinedDelay +
     "if args[0] == 'shutdown':\n    import os\n    os._exit(0)\n", 0.0},
};

INSTANTIATE_TEST_SUITE_P(Logind, UnansweredLogindTest, testing::ValuesIn(kUnansweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A logind slow to answer, as on a busy machine, is waited for: the run
// holds the widest lock and says nothing.
TEST_F(ProgramTest, SlowLogindIsWaitedFor) {
  PrivateSystemBus bus(dir_, true, MockInhibit(dir_, DelayFirstRequest(dir_, "8")));
  ASSERT_FALSE(HasFailure());
  const pid_t runner = StartFlashThatAwaitsTheTest(dir_, bus);
  ASSERT_NE(runner, 0);
  // Not reaped here: FinishProgram takes its status.
  const auto ended = [runner] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(runner), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
  };
  for (int i = 0; i < 1500 && !FileExists(dir_ + "/flasher_parent") && !ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FileExists(dir_ + "/flasher_parent")) << ReadFile(dir_ + "/stderr");
  std::vector<PrivateSystemBus::Inhibitor> inhibitors;
  // The first list comes once logind has answered the request; a grant to a
  // run that stopped waiting is dropped moments later, so look again.
  EXPECT_TRUE(bus.ListInhibitors(inhibitors));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(bus.ListInhibitors(inhibitors));
  ASSERT_EQ(inhibitors.size(), 1u);
  EXPECT_EQ(inhibitors[0].mode, "block");
  EXPECT_TRUE(Blocks(inhibitors[0].what, "sleep")) << inhibitors[0].what;
  WriteFile(dir_ + "/inhibitors_seen", "");
  const ProgramRun run = FinishProgram(dir_, runner);
  WriteFile(dir_ + "/test_done", "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramTest, RunGoesOnWithoutLogind) {
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoOlder);
  WriteFile(dir_ + "/flash", "flashed");
  for (const bool bus_up : {true, false}) {
    SCOPED_TRACE(bus_up ? "a bus without logind" : "no bus at all");
    std::remove((dir_ + "/calls").c_str());
    std::remove((dir_ + "/system_bus").c_str());
    std::unique_ptr<PrivateSystemBus> bus;
    if (bus_up) bus = std::make_unique<PrivateSystemBus>(dir_, false);
    const ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ + "/system_bus");
    const ProgramRun run = RunProgram(dir_, true);
    EXPECT_EQ(run.out, "flashed\n");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(ReadFile(dir_ + "/calls"), kQueryCalls + kFlashCall);
  }
}

// These wait out a whole 60-attempt poll.
const Case kSlowCases[] = {
    {"cannot_change_mode", true, {{"boot_delay", "never"}}, "Cannot change the mode.\n", 255,
     "-bw3\n", 60.0, 60},
    {"cannot_resume", true, {{"info", kInfoBanner + kInfoHardware + kInfoLatest}, {"on_rw3", "set_product none\n"}},
     "Cannot resume the device. Please re-plug USB again.\n", 255, kQueryCalls, 60.0, 60},
};

INSTANTIATE_TEST_SUITE_P(SlowScenarios, ProgramTest, testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace