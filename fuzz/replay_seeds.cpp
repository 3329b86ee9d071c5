// Feeds one or more saved inputs to a fuzz target's entry point, so that an
// ordinary build runs the target's checks over its seeds. A failed check
// aborts; the input's name is printed first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: replay_seeds INPUT...\n", stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", argv[i]);
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
