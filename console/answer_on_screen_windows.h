// The Windows layer under KeepAnswerOnScreen, for tests that watch the real
// calls on a console.
#pragma once

#include <chrono>

#include "answer_on_screen.h"

// Reads the facts from the console this process is attached to.
ConsoleFacts ReadConsoleFacts();

enum class KeyWait { kKeyPressed, kLimitReached, kNoConsoleInput };

// Drops the keys typed so far, then waits up to limit for a key to go down
// on standard input, which must be a console.
KeyWait WaitForKeyOnConsole(std::chrono::milliseconds limit);
