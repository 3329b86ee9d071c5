// Test-only lighthouse_watchman_update.exe for the Windows end-to-end tests,
// the twin of tests/standin/lighthouse_watchman_update.exe. It logs each
// command line, moves the emulated device between controller (2300) and
// bootloader (2301) mode and prints chosen output, all from files in the
// testbed folder beside it:
//   info, flash        printed on -aw3 and on --target=bootloader, byte for byte
//   boot_delay, resume_delay   "never": the mode does not change (else at once)
//   aw3_delay          milliseconds -aw3 waits before it prints
//   info_after_flash   copied over info by a flash: the device's new bootloader
//   kill_caller        -aw3 (or the flash, when the file says "flash") removes
//                      it and terminates the program that ran the tool, as a
//                      user or a crash might stop a run mid-way; -aw3 then
//                      ends, the flash goes on. "flash by name": the flash
//                      has taskkill /f /im end every process of the
//                      program's image name, as an administrator would
//   stop_at            "aw3" or "flash": that command makes the file stop_now
//                      and waits (10 s at most) for the test to delete it
//                      once it has sent the program a stop, then goes on
//   flash_ms           the flash takes this long, then logs "flash ended" in
//                      calls: a flash cut short never logs it
//   leave_child        -bw3 removes it and starts a child of its own that it
//                      does not wait for, as a tool may leave a service
//                      running: the child holds none of the tool's standard
//                      handles, inherits everything else inheritable, lives
//                      60 s and then logs "child ended" in calls
//   record_console     each call appends to consoles the programs attached to
//                      its console, by name, sorted ("none" without one)
//   calls              written by it: one line per call, the arguments it got
//   product            written by it: the product ID it set last
// A mode change rewrites the IDs of every testbed\devices file that names the
// device in either mode and keeps the rest of its text.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin_testbed.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace {
const std::wstring kFolder = standin::TestbedFolder();

void WriteWholeFile(const std::wstring& path, const std::string& text) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

void AppendCall(const std::string& arguments) {
  std::string calls = standin::ReadWholeFile(kFolder + L"calls");
  WriteWholeFile(kFolder + L"calls", calls + arguments + "\n");
}

void SetProduct(const char* product) {
  WriteWholeFile(kFolder + L"product", std::string(product) + "\n");
  const std::wstring devices = kFolder + L"devices\\";
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((devices + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring path = devices + entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    std::string text = standin::ReadWholeFile(path);
    if (text.compare(0, 9, "28DE 2300") == 0 || text.compare(0, 9, "28DE 2301") == 0) {
      WriteWholeFile(path, "28DE " + std::string(product) + text.substr(9));
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

void ChangeMode(const char* product, const wchar_t* delay_file) {
  const std::string delay = standin::ReadWholeFile(kFolder + delay_file);
  if (delay.compare(0, 5, "never") == 0) return;
  SetProduct(product);
}

// The nearest ancestor that is the program under test, 0 when there is none.
DWORD CallerProcessId() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
  }
  CloseHandle(snapshot);
  DWORD id = GetCurrentProcessId();
  for (std::size_t step = 0; step < processes.size(); ++step) {
    const PROCESSENTRY32W* found = nullptr;
    for (const PROCESSENTRY32W& process : processes) {
      if (process.th32ProcessID == id) found = &process;
    }
    if (found == nullptr) return 0;
    if (step > 0 && _wcsicmp(found->szExeFile, L"korrind_bootloader_update.exe") == 0) return id;
    id = found->th32ParentProcessID;
  }
  return 0;
}

// The names of the programs on this process's console, sorted.
std::string ConsolePrograms() {
  DWORD ids[64];
  const DWORD count = GetConsoleProcessList(ids, 64);
  if (count == 0 || count > 64) return "none";
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  std::vector<std::string> names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (std::find(ids, ids + count, entry.th32ProcessID) == ids + count) continue;
    std::string name;
    for (const wchar_t* c = entry.szExeFile; *c != 0; ++c) name += static_cast<char>(*c);
    names.push_back(name);
  }
  CloseHandle(snapshot);
  std::sort(names.begin(), names.end());
  std::string line;
  for (const std::string& name : names) line += (line.empty() ? "" : " ") + name;
  return line;
}

// Starts this program again as a detached child that lingers, without waiting
// for it. Only the standard handles are kept from it, as a tool that starts a
// service would keep them.
void LeaveChild() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(path) + L"\" --linger";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(path, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                     &startup, &started) != FALSE) {
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
}

void KillCaller() {
  const HANDLE caller = OpenProcess(PROCESS_TERMINATE, FALSE, CallerProcessId());
  if (caller == nullptr) return;
  TerminateProcess(caller, 9);
  CloseHandle(caller);
}

// As an administrator ends the program by its image name; waits for taskkill.
void KillProgramsByName() {
  wchar_t line[] = L"taskkill.exe /f /im korrind_bootloader_update.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &started) == FALSE) {
    return;
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

// Lets the test stop the program at the command named in stop_at.
void PauseForStop(const std::string& command) {
  if (standin::ReadWholeFile(kFolder + L"stop_at").compare(0, command.size(), command) != 0) return;
  const std::wstring marker = kFolder + L"stop_now";
  WriteWholeFile(marker, "");
  for (int waited = 0; waited < 1000 && standin::FileExists(marker); ++waited) Sleep(10);
}

unsigned ReadMilliseconds(const wchar_t* file) {
  return static_cast<unsigned>(std::strtoul(standin::ReadWholeFile(kFolder + file).c_str(), nullptr, 10));
}

void Print(const wchar_t* file) {
  const std::string text = standin::ReadWholeFile(kFolder + file);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // the chosen bytes, unchanged
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += (i > 1 ? " " : "") + std::string(argv[i]);
  if (arguments == "--linger") {
    Sleep(60000);
    AppendCall("child ended");
    return 0;
  }
  AppendCall(arguments);
  if (standin::FileExists(kFolder + L"record_console")) {
    WriteWholeFile(kFolder + L"consoles",
                   standin::ReadWholeFile(kFolder + L"consoles") + ConsolePrograms() + "\n");
  }

  if (arguments == "-bw3") {
    if (DeleteFileW((kFolder + L"leave_child").c_str())) LeaveChild();
    ChangeMode("2301", L"boot_delay");
  } else if (arguments == "-Rw3") {
    ChangeMode("2300", L"resume_delay");
  } else if (arguments == "-aw3") {
    // Only one run removes the file, so only one is killed.
    if (standin::ReadWholeFile(kFolder + L"kill_caller").empty() &&
        DeleteFileW((kFolder + L"kill_caller").c_str())) {
      KillCaller();
      return 0;
    }
    PauseForStop("aw3");
    Sleep(ReadMilliseconds(L"aw3_delay"));
    Print(L"info");
  } else if (arguments == "--target=bootloader zandor_korrind_bootloader.fw") {
    const std::string kill = standin::ReadWholeFile(kFolder + L"kill_caller");
    if (kill.compare(0, 5, "flash") == 0 && DeleteFileW((kFolder + L"kill_caller").c_str())) {
      if (kill.compare(0, 13, "flash by name") == 0) {
        KillProgramsByName();
      } else {
        KillCaller();
      }
    }
    PauseForStop("flash");
    const bool timed = standin::FileExists(kFolder + L"flash_ms");
    Sleep(ReadMilliseconds(L"flash_ms"));
    Print(L"flash");
    if (standin::FileExists(kFolder + L"info_after_flash")) {
      WriteWholeFile(kFolder + L"info", standin::ReadWholeFile(kFolder + L"info_after_flash"));
    }
    if (timed) AppendCall("flash ended");
  } else {
    std::fprintf(stderr, "stand-in: unexpected arguments: %s\n", arguments.c_str());
    return 2;
  }
  return 0;
}
