#include "command_runner.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define OpenProcessPipe(command) _popen((command), "rb")
#define CloseProcessPipe _pclose
#define ReadDescriptor(fd, buffer, size) _read((fd), (buffer), static_cast<unsigned>(size))
#define DescriptorOf _fileno
#else
#include <csignal>
#include <unistd.h>
#define OpenProcessPipe(command) popen((command), "r")
#define CloseProcessPipe pclose
#define ReadDescriptor(fd, buffer, size) read((fd), (buffer), (size))
#define DescriptorOf fileno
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
  // the same text; reading the descriptor directly skips the stream's small
  // buffer.
  // Through the command interpreter by design: it finds the tool like any command.
  std::FILE* pipe = OpenProcessPipe(command_line.c_str());  // NOLINT(cert-env33-c)
  if (pipe == nullptr) return false;

  std::vector<char> buffer(kReadBufferSize);
  std::string dropped;  // one read's decoding when the output is not kept
  std::string& decoded = output != nullptr ? *output : dropped;
  const int fd = DescriptorOf(pipe);
  TextModeDecoder decoder;
  for (;;) {
    const auto got = ReadDescriptor(fd, buffer.data(), buffer.size());
    if (got <= 0) {
#if !defined(_WIN32)
      if (got < 0 && errno == EINTR) continue;
#endif
      break;
    }
    if (output == nullptr) dropped.clear();
    if (!DecodeTextModeChunk(decoder, buffer.data(), static_cast<std::size_t>(got), decoded)) {
      break;
    }
  }
  FinishTextModeDecoding(decoder, decoded);
  // Closes the reading end first, so a command still writing after a 0x1A
  // gets an error instead of blocking, then waits for it to end.
  CloseProcessPipe(pipe);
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
