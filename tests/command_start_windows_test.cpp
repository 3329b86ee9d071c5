// A program ended between the start of a command's interpreter and its
// release, as a closed console window, End task or taskkill /f may end it:
// the interpreter, suspended and holding the run's handles, must not outlive
// it. Once released, the command must outlive it. The program here is a child
// run of this test program, which the test terminates at that instant.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_process.h"
#include "command_process_windows.h"
#include "command_runner.h"
#include "held_with_commands.h"

namespace {

constexpr char kChildTest[] = "CommandStartChild.DISABLED_StartsACommandAndWaitsToBeEnded";
// What the child is told, in its environment.
constexpr char kCommandVariable[] = "KORRIND_TEST_COMMAND";
constexpr char kReleaseVariable[] = "KORRIND_TEST_RELEASE";
constexpr char kEventVariable[] = "KORRIND_TEST_HELD_EVENT";
constexpr char kInterpreterLine[] = "interpreter ";

std::string ProgramPath() {
  std::string path(4096, '\0');
  path.resize(GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size())));
  return path;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool EventExists(const std::string& name) {
  const HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

// The child: registers a held event, starts the command, releases it or not,
// says the interpreter's process ID and waits to be terminated.
TEST(CommandStartChild, DISABLED_StartsACommandAndWaitsToBeEnded) {
  const HANDLE held = CreateEventA(nullptr, TRUE, FALSE, Variable(kEventVariable).c_str());
  ASSERT_NE(held, nullptr);
  HoldWithEachCommand(held);
  CommandProcess process;
  CommandStart start;
  ASSERT_TRUE(StartCommandUntilReleased(Variable(kCommandVariable), process, start));
  if (Variable(kReleaseVariable) == "1") ReleaseCommand(start);
  std::printf("\n%s%lu\n", kInterpreterLine, GetProcessId(process.interpreter));
  std::fflush(stdout);
  Sleep(INFINITE);
}

// Runs the child with the command and returns a handle to its interpreter,
// taken before the child is terminated, so that its ID cannot be reused.
struct Child {
  HANDLE process = nullptr;
  HANDLE interpreter = nullptr;
};

Child StartChild(const std::string& command, bool release, const std::string& event) {
  SetEnvironmentVariableA(kCommandVariable, command.c_str());
  SetEnvironmentVariableA(kReleaseVariable, release ? "1" : "0");
  SetEnvironmentVariableA(kEventVariable, event.c_str());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &inheritable, 0) == FALSE) return {};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line =
      "\"" + ProgramPath() + "\" --gtest_also_run_disabled_tests --gtest_filter=" + kChildTest;
  PROCESS_INFORMATION started{};
  const BOOL made = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &started);
  CloseHandle(write_end);
  Child child;
  if (made == FALSE) {
    CloseHandle(read_end);
    return child;
  }
  CloseHandle(started.hThread);
  child.process = started.hProcess;
  std::string said;
  char buffer[256];
  DWORD got = 0;
  std::size_t at = std::string::npos;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    said.append(buffer, got);
    at = said.find(kInterpreterLine);
    if (at != std::string::npos && said.find('\n', at) != std::string::npos) break;
  }
  CloseHandle(read_end);
  if (at == std::string::npos) return child;
  const DWORD id = std::strtoul(said.c_str() + at + sizeof kInterpreterLine - 1, nullptr, 10);
  child.interpreter = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
  return child;
}

void TerminateAndClose(Child& child) {
  if (child.process != nullptr) {
    TerminateProcess(child.process, 9);
    WaitForSingleObject(child.process, 30000);
    CloseHandle(child.process);
  }
  child.process = nullptr;
}

std::string EmitBytes(const std::string& arguments) {
  const std::string program = ProgramPath();
  const std::string folder = program.substr(0, program.find_last_of("\\/") + 1);
  // cmd /c drops the first and the last quote of a line that starts with one.
  return "\"\"" + folder + "emit_bytes.exe\" " + arguments + "\"";
}

TEST(CommandStart, AProgramEndedBeforeTheReleaseLeavesNoInterpreterHoldingItsHandles) {
  const std::string mark = testing::TempDir() + "suspended_command_ran";
  std::remove(mark.c_str());
  const std::string event = "korrind_test_held." + std::to_string(GetCurrentProcessId()) + ".a";
  Child child = StartChild(EmitBytes("-t \"" + mark + "\""), false, event);
  ASSERT_NE(child.process, nullptr);
  ASSERT_NE(child.interpreter, nullptr) << "the child said no interpreter";
  TerminateAndClose(child);
  // Generous: only an upper bound against a hang on a loaded machine.
  EXPECT_EQ(WaitForSingleObject(child.interpreter, 20000), WAIT_OBJECT_0)
      << "the suspended interpreter outlived the program";
  TerminateProcess(child.interpreter, 1);  // nothing left behind, whatever the outcome
  CloseHandle(child.interpreter);
  EXPECT_FALSE(EventExists(event)) << "a copy of the held event outlived the program";
  EXPECT_FALSE(Exists(mark)) << "the command ran after its program had ended";
}

TEST(CommandStart, AReleasedCommandOutlivesItsProgramAndHoldsItsHandles) {
  const std::string mark = testing::TempDir() + "released_command_ran";
  std::remove(mark.c_str());
  const std::string event = "korrind_test_held." + std::to_string(GetCurrentProcessId()) + ".b";
  Child child = StartChild(EmitBytes("-s 3000 -t \"" + mark + "\""), true, event);
  ASSERT_NE(child.process, nullptr);
  ASSERT_NE(child.interpreter, nullptr) << "the child said no interpreter";
  TerminateAndClose(child);
  EXPECT_TRUE(EventExists(event)) << "the running command holds no copy of the held event";
  EXPECT_EQ(WaitForSingleObject(child.interpreter, 60000), WAIT_OBJECT_0);
  CloseHandle(child.interpreter);
  EXPECT_TRUE(Exists(mark)) << "the command was ended with its program";
  EXPECT_FALSE(EventExists(event)) << "the held event outlived the command";
}

TEST(StartCommand, WithoutComSpecACmdExeInTheCurrentFolderIsNeverStarted) {
  // The planted cmd.exe is emit_bytes, which answers "/c ..." with nothing on
  // standard output.
  const std::string program = ProgramPath();
  const std::string folder = testing::TempDir() + "planted_interpreter\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_NE(
      CopyFileA((program.substr(0, program.find_last_of("\\/") + 1) + "emit_bytes.exe").c_str(),
                (folder + "cmd.exe").c_str(), FALSE),
      FALSE);
  const std::string comspec = Variable("ComSpec");
  char previous[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, previous);
  SetEnvironmentVariableA("ComSpec", nullptr);
  ASSERT_NE(SetCurrentDirectoryA(folder.c_str()), FALSE);
  const std::string output = RunCommand("echo the system's interpreter");
  SetCurrentDirectoryA(previous);
  SetEnvironmentVariableA("ComSpec", comspec.c_str());
  EXPECT_EQ(output, "the system's interpreter\n");
}

}  // namespace
