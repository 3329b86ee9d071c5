// The Windows layer under KeepAnswerOnScreen, for tests that watch the real
// calls on a console.
#pragma once

#include <chrono>

#include "answer_on_screen.h"

// Reads the facts from the console this process is attached to.
ConsoleFacts ReadConsoleFacts();

enum class KeyWait { kKeyPressed, kStopKeyPressed, kLimitReached, kNoConsoleInput };

// Drops the keys typed so far, then waits up to limit for a key to go down
// on standard input, which must be a console. Ctrl-C and Ctrl-Break end the
// wait as a key does (kStopKeyPressed), and nothing more: the run they would
// have stopped is over.
KeyWait WaitForKeyOnConsole(std::chrono::milliseconds limit);
