// The real console control handler, given each event in each state of a run,
// in a child run of this test program per case, since the state lasts the
// process's life: what the commit then answers, and the exact standard error.
// Wine delivers none of the window's close, a logoff or a shutdown, so the
// handler is called as the system's control thread would call it.
#include "stop_requests_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "stop_requests.h"

namespace {

constexpr char kChildTest[] = "StopHandlingChild.DISABLED_RunsTheScript";
constexpr char kScriptVariable[] = "KORRIND_TEST_STOP_SCRIPT";
constexpr char kResultPrefix[] = "result:";

// The child: each word of the script is an event for the handler or one of
// the two commits (to the first switch, to the flash); it says what each answered on one line of
// standard output.
TEST(StopHandlingChild, DISABLED_RunsTheScript) {
  const char* script = std::getenv(kScriptVariable);
  ASSERT_NE(script, nullptr);
  std::istringstream words(script);
  std::string word;
  std::string results;
  while (words >> word) {
    if (word == "switch") {
      results += " switch=" + std::to_string(CommitToTheFirstSwitch() ? 1 : 0);
      continue;
    }
    if (word == "commit") {
      results += " commit=" + std::to_string(CommitToTheFlash() ? 1 : 0);
      continue;
    }
    unsigned long event = 99;
    if (word == "c") event = CTRL_C_EVENT;
    if (word == "break") event = CTRL_BREAK_EVENT;
    if (word == "close") event = CTRL_CLOSE_EVENT;
    if (word == "logoff") event = CTRL_LOGOFF_EVENT;
    if (word == "shutdown") event = CTRL_SHUTDOWN_EVENT;
    results += " " + word + "=" + std::to_string(OnConsoleControl(event) != 0 ? 1 : 0);
  }
  results += " stopped=" + std::to_string(StopWasRequested() ? 1 : 0);
  std::printf("\n%s%s\n", kResultPrefix, results.c_str());
  std::fflush(stdout);
}

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    text.append(buffer, got);
  }
  return text;
}

struct Outcome {
  std::string results;  // the child's result line, past its prefix
  std::string error;    // its whole standard error
};

// The child's outputs, through pipes large enough that neither fills and stalls it.
Outcome RunChild(const std::string& script) {
  SetEnvironmentVariableA(kScriptVariable, script.c_str());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  Outcome outcome;
  if (CreatePipe(&out_read, &out_write, &inheritable, 1 << 20) == FALSE) return outcome;
  if (CreatePipe(&err_read, &err_write, &inheritable, 1 << 20) == FALSE) return outcome;
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  std::string path(4096, '\0');
  path.resize(GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size())));
  std::string line =
      "\"" + path + "\" --gtest_also_run_disabled_tests --gtest_filter=" + kChildTest;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &started);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (made != FALSE) {
    CloseHandle(started.hThread);
    const std::string output = ReadAll(out_read);
    outcome.error = ReadAll(err_read);
    WaitForSingleObject(started.hProcess, 60000);
    CloseHandle(started.hProcess);
    const std::size_t at = output.find(kResultPrefix);
    if (at != std::string::npos) {
      const std::size_t from = at + sizeof kResultPrefix - 1;
      outcome.results = output.substr(from, output.find_first_of("\r\n", from) - from);
    }
  }
  CloseHandle(out_read);
  CloseHandle(err_read);
  return outcome;
}

// The notices as they reach standard error, written out here.
constexpr char kBeforeSwitch[] =
    "Stop requested: the device has not been switched and is left as it was; the run ends.\r\n";
constexpr char kBefore[] =
    "Stop requested: no flash will be started. The device is brought back to controller mode "
    "first; then the run ends.\r\n";
constexpr char kDuring[] =
    "Stop requested: the flash under way is left to run to its end; then the run ends.\r\n";
constexpr char kClosing[] =
    "The console window is closing: Windows ends this program now. The updater tool's command "
    "under way goes on to its end; the device may be left in bootloader mode (the README says "
    "what to do then).\r\n";
constexpr char kShutdown[] =
    "Windows is shutting down: it ends this program now, and the updater tool's command under "
    "way with it; the device may be left in bootloader mode (the README says what to do "
    "then).\r\n";

struct StopCase {
  const char* script;
  const char* results;
  std::string error;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << '"' << c.script << '"'; }

const StopCase kStopCases[] = {
    // No stop: the switch and the flash are committed to.
    {"switch commit", " switch=1 commit=1 stopped=0", ""},
    // A stop after the switch and before the commit makes the commit refuse;
    // after it, the flash is left be.
    {"switch c commit", " switch=1 c=1 commit=0 stopped=1", kBefore},
    {"switch commit c", " switch=1 commit=1 c=1 stopped=1", kDuring},
    {"switch break commit", " switch=1 break=1 commit=0 stopped=1", kBefore},
    {"switch commit break c", " switch=1 commit=1 break=1 c=1 stopped=1", kDuring},
    // Only a service gets a logoff, and lives on: a stop like the others.
    {"switch logoff commit", " switch=1 logoff=1 commit=0 stopped=1", kBefore},
    // From the switch on, the window's close and a shutdown say the program is
    // ended, also after an earlier stop's notice, once; no flash starts in the
    // seconds left.
    {"switch close commit", " switch=1 close=1 commit=0 stopped=1", kClosing},
    {"switch c close close", " switch=1 c=1 close=1 close=1 stopped=1",
     std::string(kBefore) + kClosing},
    {"switch commit shutdown close c", " switch=1 commit=1 shutdown=1 close=1 c=1 stopped=1",
     kShutdown},
    // Before the switch the device is untouched, and the stop's notice says so.
    {"close switch commit", " close=1 switch=0 commit=0 stopped=1", kBeforeSwitch},
    {"break shutdown switch", " break=1 shutdown=1 switch=0 stopped=1", kBeforeSwitch},
    // An event it does not know is passed on, and is no stop.
    {"other switch commit", " other=0 switch=1 commit=1 stopped=0", ""},
};

class StopHandling : public testing::TestWithParam<StopCase> {};

TEST_P(StopHandling, AnswersAndSaysWhatWillHappen) {
  const Outcome outcome = RunChild(GetParam().script);
  EXPECT_EQ(outcome.results, GetParam().results);
  EXPECT_EQ(outcome.error, GetParam().error);
}

// Named by the script, for a failure that says which events in which order.
INSTANTIATE_TEST_SUITE_P(Table, StopHandling, testing::ValuesIn(kStopCases), [](const auto& info) {
  std::string name = info.param.script;
  for (char& c : name) c = c == ' ' ? '_' : c;
  return name;
});

}  // namespace
