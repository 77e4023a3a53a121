// Replays fuzz inputs as a regression suite: every file named on the command
// line, or found in a directory named there, runs through the fuzz target.
//
//   fuzz_queue_replay <file or directory>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_queue.h"

namespace fs = std::filesystem;

// Exit status: 0 when no input mismatched, 1 after at least one mismatch, 2 when a name is neither
// a file nor a directory or no input was found.
int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code error;
    if (fs::is_directory(arg, error)) {
      // Not recursive: files in subdirectories are not replayed.
      for (const fs::directory_entry& entry :
           fs::directory_iterator(arg, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else if (fs::is_regular_file(arg, error)) {
      files.push_back(arg);
    } else {
      std::printf("no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  // Directory iteration has no defined order; sorting gives the same replay order on every run.
  std::sort(files.begin(), files.end());
  // An empty corpus fails, so a run that tested nothing cannot pass.
  if (files.empty()) {
    std::printf("no inputs to replay\n");
    return 2;
  }

  long operations = 0;
  int mismatches = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    const qo_fuzz::Outcome outcome = qo_fuzz::RunInput(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    operations += outcome.operations;
    // The replay goes on after a mismatch, so one run names every failing input.
    if (outcome.mismatch) {
      ++mismatches;
      std::printf("  in %s\n", file.filename().string().c_str());
    }
  }
  std::printf("fuzz corpus: %zu inputs, %ld operations, %d mismatches\n",
              files.size(), operations, mismatches);
  return mismatches == 0 ? 0 : 1;
}
