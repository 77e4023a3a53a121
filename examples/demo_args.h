// The demo host's command line: what a run is asked to do, and its parsing.
// A bad command line ends the process with kExitUsage and a one-line reason
// on standard error; --help prints the usage and ends it with kExitOk.
#ifndef QO_EXAMPLES_DEMO_ARGS_H_
#define QO_EXAMPLES_DEMO_ARGS_H_

#include <cstdint>
#include <string>

namespace demo {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kProgram[] = "qo_demo_host";

// Which threads this process runs.
enum class Mode { kBoth, kProduce, kConsume };

struct Options {
  int producers = 4;
  int consumers = 4;
  double seconds = 3.0;
  std::uint32_t depth = 1000;  // 0: no limit
  std::string library;         // empty: beside the executable
  std::string className = "CMsgQueueStl";
  std::string connect;         // Open's connect text
  std::string name;            // Open's queue name; empty: made from the id
  Mode mode = Mode::kBoth;
};

// Accepts "--name value" and "--name=value".
Options ParseOptions(int argc, char** argv);

}  // namespace demo

#endif  // QO_EXAMPLES_DEMO_ARGS_H_
