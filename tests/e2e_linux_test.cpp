// The built program itself, run under umockdev-run against an emulated
// device, with the stand-in updater tool first on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "hidraw_testbed.h"
#include "standin_dir.h"
#include "standin_texts.h"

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
// stdout_fd when one is given) and stderr to err_path; returns its pid, or 0
// when it cannot start.
pid_t Spawn(std::vector<std::string> args, const std::string& out_path,
            const std::string& err_path, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
// with its output in dir, or its standard output on stdout_fd when one is
// given; returns the pid of the command that runs it, or 0.
pid_t StartProgram(const std::string& dir, bool device_attached, int stdout_fd = -1) {
  const std::string description = DescribeTestbed(dir, device_attached);
  return Spawn(IsolatedUnderTestbed(description, {PROGRAM_PATH}), dir + "/stdout",
               dir + "/stderr", stdout_fd);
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

class ProgramTest : public testing::TestWithParam<Case> {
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
  EXPECT_EQ(run.err.find("stand-in:"), std::string::npos) << run.err;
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
     255, kQueryCalls, 0, 0},
    {"flash_tool_killed_mid_output", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoOlder}, {"on_flash", "printf 'Writing 10%%'; kill -KILL $$\n"}},
     "Writing 10%\n", 0, kQueryCalls + kFlashCall, 0, 0},
    {"info_tool_closes_stdout_and_runs_on", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoLatest}, {"on_aw3", "cat \"$dir/info\"; exec >&-; sleep 3\n"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 3.0, 0},
    {"flash_output_ends_at_ctrl_z", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoOlder},
      {"on_flash", "printf 'Done\\032after'; head -c 10000000 /dev/zero | tr '\\0' y\n"}},
     "Done\n", 0, kQueryCalls + kFlashCall, 0, 0},
    {"tool_writes_to_stderr", true,
     {{"info", kInfoBanner + kInfoHardware + kInfoLatest},
      {"on_aw3", "echo 'warning: emulated' >&2; cat \"$dir/info\"; echo 'Bootloader version: 1' >&2\n"}},
     "All have been update to the latest verison.", 0, kQueryCalls, 0, 0},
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

// The first ancestor of pid (pid itself included) that runs the program; 0 if none.
pid_t ProgramAncestor(pid_t pid) {
  char program[PATH_MAX] = {};
  if (realpath(PROGRAM_PATH, program) == nullptr) return 0;
  while (pid > 1) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char exe[PATH_MAX] = {};
    if (readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) > 0 && std::string(exe) == program) {
      return pid;
    }
    // The parent is the fourth field of stat, after the name in parentheses.
    const std::string stat = ReadFile(proc + "/stat");
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) return 0;
    pid = parent;
  }
  return 0;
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
  const pid_t program = ProgramAncestor(static_cast<pid_t>(std::atol(parent_text.c_str())));
  EXPECT_NE(program, 0) << "no program above the flasher's parent " << parent_text;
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
      "\"$0\" > \"$1/stdout2\" 2> \"$1/stderr2\"; echo $? > \"$1/status2\"\n"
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

TEST_F(TwoRunsTest, HolderKilledMidRunHoldsUpNothing) {
  // The run that gets the device first is killed during the info query,
  // which leaves the device in bootloader mode. The tool it started stays on
  // until the other run has ended, as an orphaned tool might.
  WriteFile(dir_ + "/info", kInfoBanner + kInfoHardware + kInfoLatest);
  WriteFile(dir_ + "/on_aw3",
            "if [ -e \"$dir/killed\" ]; then cat \"$dir/info\"; return; fi\n"
            ": > \"$dir/killed\"\n"
            "pid=$$\n"
            "while [ \"$pid\" -gt 1 ] && [ \"$(cat /proc/$pid/comm)\" != korrind_bootloa ]; do\n"
            "  pid=$(cut -d' ' -f4 /proc/$pid/stat)\n"
            "done\n"
            "kill -KILL \"$pid\"\n"
            "i=0\n"
            "while [ ! -e \"$dir/status2\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "[ -e \"$dir/status2\" ] || echo 'the tool ended before the waiting run' >> \"$dir/calls\"\n");
  auto [one, two] = RunTwoTogether(dir_);
  if (one.exit_status != 128 + SIGKILL) std::swap(one, two);
  EXPECT_EQ(one.exit_status, 128 + SIGKILL);
  EXPECT_EQ(one.out, "");
  // The other run went on while the orphaned tool still ran, and found no
  // device in controller mode.
  EXPECT_EQ(ReadFile(dir_ + "/calls"), "-bw3\n-aw3\n");
  EXPECT_EQ(two.out, kOnly);
  EXPECT_EQ(two.exit_status, 255);
  EXPECT_EQ(ProgramPauses(dir_ + "/pauses"), std::vector<unsigned>(kFirstPresencePauses, 1000u));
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