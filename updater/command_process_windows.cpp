// A tool command through %ComSpec% /c, as _popen would start it, but in a
// process group and a hidden console of its own: Ctrl-C, Ctrl-Break and the
// closing of the program's console window never reach the interpreter or the
// tool, and a program run without a console shows no window anyone could close.
// The interpreter starts suspended, gets its copies of the run's held handles,
// then runs; a job ends it should the program end in between.
#include "command_process_windows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "command_process.h"
#include "held_with_commands.h"

namespace {

// The interpreter _popen runs: %ComSpec%, else cmd.exe. The fallback is named
// by its full path in the system folder, so that no cmd.exe in the current
// folder is taken for it.
std::string Interpreter() {
  const DWORD needed = GetEnvironmentVariableA("ComSpec", nullptr, 0);
  if (needed > 1) {
    std::string comspec(needed, '\0');
    const DWORD length = GetEnvironmentVariableA("ComSpec", comspec.data(), needed);
    if (length > 0 && length < needed) {
      comspec.resize(length);
      return comspec;
    }
  }
  char folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "cmd.exe";
  return std::string(folder, length) + "\\cmd.exe";
}

// An inheritable copy of one of the program's own standard handles, or null
// when it has none (a program started without them passes none on).
HANDLE InheritableCopy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS) == FALSE) {
    return nullptr;
  }
  return copy;
}

using InitializeList = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using UpdateList = BOOL(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T,
                                 PVOID, PSIZE_T);
using DeleteList = void(WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);

// A list that limits what the interpreter inherits to the given handles.
// Without it (before Vista, and Windows 7's refusal below) the interpreter
// inherits every inheritable handle of the program: those it makes for the
// command, and any its own caller passed on to it inheritable, which the
// program cannot tell from the rest.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr || handles_.empty()) return;
    const auto initialize = reinterpret_cast<InitializeList>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "InitializeProcThreadAttributeList")));
    const auto update = reinterpret_cast<UpdateList>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "UpdateProcThreadAttribute")));
    delete_ = reinterpret_cast<DeleteList>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "DeleteProcThreadAttributeList")));
    if (initialize == nullptr || update == nullptr || delete_ == nullptr) return;
    SIZE_T size = 0;
    initialize(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* made = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (initialize(made, 1, 0, &size) == FALSE) return;
    if (update(made, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
               handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
      delete_(made);
      return;
    }
    list_ = made;
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) delete_(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into it
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DeleteList delete_ = nullptr;
};

// What the interpreter gets as its standard input, output and error; null
// where the program has none to pass on.
struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

bool StartSuspended(const std::string& command_line, const StandardHandles& handles,
                    PROCESS_INFORMATION& started) {
  const HANDLE input = handles.input;
  const HANDLE output = handles.output;
  const HANDLE error = handles.error;
  const std::string interpreter = Interpreter();
  // The interpreter's own line as _popen composes it; the command follows /c
  // untouched, so that the interpreter parses it as it always has.
  std::string line = "\"" + interpreter + "\" /c " + command_line;

  std::vector<HANDLE> inherited{output};
  if (input != nullptr) inherited.push_back(input);
  if (error != nullptr && error != input) inherited.push_back(error);
  const InheritOnly only(inherited);

  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  // A group of its own: no Ctrl-C or Ctrl-Break for it. A console of its own
  // with no window: the program's console can close without ending it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (only.list() != nullptr) {
    startup.lpAttributeList = only.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (CreateProcessA(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                       nullptr, &startup.StartupInfo, &started) != FALSE) {
      return true;
    }
    // Windows 7 refuses a list holding a console's pseudo-handles: inherit
    // what is inheritable instead.
    flags &= ~static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT);
    startup.lpAttributeList = nullptr;
    line = "\"" + interpreter + "\" /c " + command_line;
  }
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  return CreateProcessA(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &started) != FALSE;
}

// A job that ends the interpreter if the program ends while it is suspended:
// a closed console window, End task or taskkill /f at that instant would
// otherwise leave a hidden, suspended cmd.exe holding the tools event and the
// power request until a reboot. Null when there is none to be had.
HANDLE KillOnCloseJob() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
      FALSE) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Gives the interpreter its copies of the held handles. They go to it alone,
// not inheritable: it lives exactly as long as the command, and nothing the
// tool leaves running holds them.
void CopyHeldHandlesInto(HANDLE interpreter) {
  for (void* const held : HandlesHeldWithEachCommand()) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), held, interpreter, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  }
}
}  // namespace

bool StartCommandUntilReleased(const std::string& command_line, CommandProcess& process,
                               CommandStart& start) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &inheritable, 0) == FALSE) return false;
  // Only the writing end goes to the command: a reading end it held would keep
  // the pipe open after the program's end.
  if (SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0) == FALSE) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    return false;
  }
  const HANDLE input = InheritableCopy(STD_INPUT_HANDLE);
  const HANDLE error = InheritableCopy(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const bool ok = StartSuspended(command_line, StandardHandles{input, write_end, error}, started);
  // The command holds its own copies now; the program's would keep the pipe
  // open past the command's end.
  CloseHandle(write_end);
  if (input != nullptr) CloseHandle(input);
  if (error != nullptr) CloseHandle(error);
  if (!ok) {
    CloseHandle(read_end);
    return false;
  }
  process.output = read_end;
  process.interpreter = started.hProcess;
  start.thread = started.hThread;
  start.job = KillOnCloseJob();
  if (start.job != nullptr && AssignProcessToJobObject(start.job, started.hProcess) == FALSE) {
    // Windows 7 puts no process in two jobs, and the program may be in its
    // caller's.
    CloseHandle(start.job);
    start.job = nullptr;
  }
  if (start.job == nullptr) {
    // Without the job the interpreter must never wait suspended: it runs at
    // once and gets its copies a moment later.
    ResumeThread(started.hThread);
    CopyHeldHandlesInto(started.hProcess);
    return true;
  }
  CopyHeldHandlesInto(started.hProcess);
  return true;
}

void ReleaseCommand(CommandStart& start) {
  if (start.job != nullptr) ResumeThread(start.thread);
  CloseHandle(start.thread);
  start.thread = nullptr;
  if (start.job == nullptr) return;
  // From now on the command outlives the program, as it must. A program ended
  // between the resume and this ends it too, before it can have started the
  // tool. What the tool starts may still break away into jobs of its own.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (SetInformationJobObject(start.job, JobObjectExtendedLimitInformation, &limits,
                              sizeof limits) != FALSE) {
    CloseHandle(start.job);
  }
  // Else the job is left open: closing it would end the command under way.
  start.job = nullptr;
}

bool StartCommand(const std::string& command_line, CommandProcess& process) {
  CommandStart start;
  if (!StartCommandUntilReleased(command_line, process, start)) return false;
  ReleaseCommand(start);
  return true;
}

long ReadFromCommand(const CommandProcess& process, char* buffer, std::size_t size) {
  const DWORD asked = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  for (;;) {
    DWORD got = 0;
    if (ReadFile(process.output, buffer, asked, &got, nullptr) == FALSE) {
      // Every writing end closed: the end of the data.
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    // A write of nothing reads as nothing; only a broken pipe is the end.
    if (got > 0) return static_cast<long>(got);
  }
}

void CloseOutputAndWait(CommandProcess& process) {
  if (process.output != nullptr) CloseHandle(process.output);
  process.output = nullptr;
  if (process.interpreter != nullptr) {
    WaitForSingleObject(process.interpreter, INFINITE);
    CloseHandle(process.interpreter);
  }
  process.interpreter = nullptr;
}
