// Runs a fuzz target without libFuzzer, for compilers and builds without it:
// every regression case and seed first, then a bounded number of inputs made
// from them by random cuts, flips and splices, and fully random ones. The
// seed comes from ZELK_TEST_SEED when set and is printed.
//   replay <directory>... [--runs=N]
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Pools the files of the given directories in memory, runs the linked target over each unchanged,
// then over inputs that Mutate derives from the pool. Generated inputs are dropped after their run
// and never join the pool. A target that traps ends the process, so the closing "done" line
// appears only when no input did.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

// A directory that can't be opened adds nothing, and a file that can't be opened adds an empty
// input.
void LoadDirectory(const std::string& path, std::vector<Input>& out) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(path + "/" + entry->d_name, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ::closedir(dir);
}

Input Mutate(const std::vector<Input>& inputs, std::mt19937_64& random) {
  Input in;
  // Testing for an empty pool first also keeps the modulo below from dividing by zero.
  if (inputs.empty() || random() % 8 == 0) {
    in.resize(random() % 4096);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());
    return in;
  }
  in = inputs[random() % inputs.size()];
  const int edits = 1 + static_cast<int>(random() % 8);
  // A cut at 0 empties the input, which ends the edits before the next modulo by its size.
  for (int e = 0; e < edits && !in.empty(); ++e) {
    const std::size_t at = random() % in.size();
    switch (random() % 5) {
      case 0: in.resize(at); break;                                              // cut
      case 1: in[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;  // flip
      case 2: in[at] = static_cast<std::uint8_t>(random()); break;               // replace
      case 3: in.insert(in.begin() + static_cast<long>(at), static_cast<std::uint8_t>(random())); break;
      default: {  // splice
        // Inserts the other's tail without overwriting: 10 bytes plus a 6-byte input from offset 2
        // gives 14.
        const Input& other = inputs[random() % inputs.size()];
        if (!other.empty()) {
          const std::size_t from = random() % other.size();
          in.insert(in.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from), other.end());
        }
        break;
      }
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 2000;
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
    } else {
      LoadDirectory(argv[i], inputs);
    }
  }
  std::uint64_t seed = std::random_device{}();
  if (const char* text = std::getenv("ZELK_TEST_SEED")) {
    // Base 0 accepts hex too: "0x10" is 16.
    if (*text != '\0') seed = std::strtoull(text, nullptr, 0);
  }
  std::printf("replay: %zu cases, %ld generated inputs, ZELK_TEST_SEED=%llu\n", inputs.size(), runs,
              static_cast<unsigned long long>(seed));
  // Flushed first because a trap would lose buffered output, and the seed with it.
  std::fflush(stdout);
  for (const Input& in : inputs) LLVMFuzzerTestOneInput(in.data(), in.size());
  // Mutate picks by index, so a seed repeats a run only with the same files loaded in the same
  // order.
  std::mt19937_64 random(seed);
  for (long r = 0; r < runs; ++r) {
    const Input in = Mutate(inputs, random);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("replay: done\n");
  return 0;
}
