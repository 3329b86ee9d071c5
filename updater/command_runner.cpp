#include "command_runner.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "command_process.h"

#if !defined(_WIN32)
#include <csignal>
#endif

// The tool's command lines are printf formats; the format attribute on the
// declaration lets the compiler check every call.
std::string ComposeCommand(const char* format, ...) {  // NOLINT(cert-dcl50-cpp): see above
  char buffer[kCommandBufferSize] = {};
  va_list arguments;
  va_start(arguments, format);
  // A longer line is cut at the buffer's end: that is the contract, not an error.
  std::vsnprintf(buffer, sizeof buffer, format, arguments);  // NOLINT(cert-err33-c): see above
  va_end(arguments);
  return std::string(buffer);
}

std::string RunCommand(const std::string& command_line) {
  std::string output;
  CaptureCommandOutput(command_line, output);
  return output;
}

namespace {
// Runs command_line and decodes its output into output, or, when output is
// null, decodes it a read at a time and drops it. Returns false when the
// command could not be started.
bool ReadCommandOutput(const std::string& command_line, std::string* output) {
  // The pipe is read binary and decoded here, so that every platform delivers
  // the same text. Through the command interpreter by design: it finds the
  // tool like any command.
  CommandProcess process;
  if (!StartCommand(command_line, process)) return false;

  std::vector<char> buffer(kReadBufferSize);
  std::string dropped;  // one read's decoding when the output is not kept
  std::string& decoded = output != nullptr ? *output : dropped;
  TextModeDecoder decoder;
  for (;;) {
    const long got = ReadFromCommand(process, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (output == nullptr) dropped.clear();
    if (!DecodeTextModeChunk(decoder, buffer.data(), static_cast<std::size_t>(got), decoded)) {
      break;
    }
  }
  FinishTextModeDecoding(decoder, decoded);
  // A command still writing after a 0x1A gets an error instead of blocking.
  CloseOutputAndWait(process);
  return true;
}
}  // namespace

bool CaptureCommandOutput(const std::string& command_line, std::string& output) {
  output.clear();
  if (!ReadCommandOutput(command_line, &output)) {
    output = kRunCommandFailure;
    return false;
  }
  return true;
}

bool RunCommandDiscardingOutput(const std::string& command_line) {
  return ReadCommandOutput(command_line, nullptr);
}

void KeepWritersAliveOnClosedPipes() {
#if !defined(_WIN32)
  // An ignored signal stays ignored across exec: the interpreter and the tool
  // inherit it. Windows has no such signal; a write there only fails. It
  // fails only for an invalid signal number, which SIGPIPE is not.
  std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): see above
#endif
}
