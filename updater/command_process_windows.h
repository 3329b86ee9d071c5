// StartCommand on Windows in its two steps, apart for the tests that end a
// program between them.
#pragma once

#include <string>

#include "command_process.h"

// A started command not yet released: its interpreter's first thread, and the
// job that ends it should the program end first (null when it has none and
// already runs).
struct CommandStart {
  void* thread = nullptr;  // a HANDLE
  void* job = nullptr;     // a HANDLE
};

// Starts command_line as StartCommand does, but leaves the interpreter
// suspended, with its copies of the handles held with each command, in a job
// that ends it if the program ends before ReleaseCommand. Where no such job
// can be had, the interpreter runs at once. Returns false when the pipe or
// the interpreter cannot be started.
bool StartCommandUntilReleased(const std::string& command_line, CommandProcess& process,
                               CommandStart& start);

// Lets the interpreter run, and from then on outlive the program.
void ReleaseCommand(CommandStart& start);
