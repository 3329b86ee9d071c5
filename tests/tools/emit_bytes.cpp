// Test helper: writes chosen bytes, so that the command runner's tests need
// no shell utility and read the same on every platform. Operations run in
// order:
//   -o TEXT         TEXT to standard output
//   -e TEXT         TEXT to standard error
//   -r COUNT TEXT   TEXT COUNT times to standard output
//   -w SECONDS PATH zero bytes to standard output without end, until a write
//                   fails (the reader has gone) or SECONDS have passed; then
//                   writes to PATH how it ended: "write failed: EPIPE" (or the
//                   errno's number), or "no write failed"
//   -t PATH         creates PATH (a mark that the program got this far)
//   -s MS           sleeps MS milliseconds
// TEXT may hold \r, \n, \\ and \xHH. Output is binary: no byte is changed.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const char* text, std::string& bytes) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\') {
      bytes.push_back(*p);
      continue;
    }
    ++p;
    if (*p == 'r')
      bytes.push_back('\r');
    else if (*p == 'n')
      bytes.push_back('\n');
    else if (*p == '\\')
      bytes.push_back('\\');
    else if (*p == 'x' && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2])));
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool Write(std::FILE* stream, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
         std::fflush(stream) == 0;
}

// Writes until the reader goes away or the time is up; says which happened.
std::string WriteWithoutEnd(double seconds) {
  const std::string zeros(4096, '\0');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    errno = 0;
    if (!Write(stdout, zeros)) {
      return errno == EPIPE ? "write failed: EPIPE" : "write failed: " + std::to_string(errno);
    }
  }
  return "no write failed";
}

int Usage() {
  std::fputs(
      "usage: emit_bytes [-o TEXT | -e TEXT | -r COUNT TEXT | -w SECONDS PATH | -t PATH | -s "
      "MS]...\n",
      stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, not the end
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const int operands = option == "-r" || option == "-w" ? 2 : 1;
    if (i + operands >= argc) return Usage();
    std::string bytes;
    if (option == "-o" || option == "-e") {
      if (!Unescape(argv[++i], bytes)) return Usage();
      Write(option == "-o" ? stdout : stderr, bytes);
    } else if (option == "-r") {
      const unsigned long count = std::strtoul(argv[++i], nullptr, 10);
      if (!Unescape(argv[++i], bytes)) return Usage();
      std::string all;
      for (unsigned long n = 0; n < count; ++n) all += bytes;
      Write(stdout, all);
    } else if (option == "-w") {
      const std::string ending = WriteWithoutEnd(std::strtod(argv[++i], nullptr));
      std::FILE* record = std::fopen(argv[++i], "wb");
      if (record == nullptr || !Write(record, ending)) return 1;
      std::fclose(record);
    } else if (option == "-s") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10)));
    } else if (option == "-t") {
      std::FILE* mark = std::fopen(argv[++i], "wb");
      if (mark == nullptr) return 1;
      std::fclose(mark);
    } else {
      return Usage();
    }
  }
  return 0;
}
