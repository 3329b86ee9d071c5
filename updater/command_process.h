// Starting one tool command through the system's command interpreter, out of
// reach of the program's terminal or console, with its standard output on a
// pipe to the program. One file per platform.
#pragma once

#include <cstddef>
#include <string>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

// A started command: the pipe's reading end and the process whose end is the
// command's end. On Linux that is the keeper, a fork of the program that
// waits for the interpreter; on Windows the interpreter itself.
#if defined(_WIN32)
struct CommandProcess {
  void* output = nullptr;       // a HANDLE
  void* interpreter = nullptr;  // a process HANDLE
};
#else
struct CommandProcess {
  int output_fd = -1;
  pid_t keeper_pid = 0;  // 0: none
};
#endif

// Starts command_line through the interpreter (/bin/sh -c; %ComSpec% /c) in a
// session or process group and console of its own, so that nothing done to
// the program's terminal or console reaches it. Standard input and error are
// the program's own, standard output the pipe. Returns false when the pipe or
// the interpreter cannot be started.
bool StartCommand(const std::string& command_line, CommandProcess& process);

// Reads up to size bytes of the command's output. Returns the count, 0 at
// the end of the data, -1 on an error; an interrupted read is retried.
long ReadFromCommand(const CommandProcess& process, char* buffer, std::size_t size);

// Closes the reading end, so that a command still writing gets an error
// instead of blocking, then waits, without a time limit, for it to end.
void CloseOutputAndWait(CommandProcess& process);
