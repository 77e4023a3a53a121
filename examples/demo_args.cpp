// The demo host's command line: the usage text and the parsing of each
// option, with the ranges it accepts.

#include "demo_args.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "library.h"

namespace demo {
namespace {

// ParseOptions walks argv once from left to right and fills an Options record that starts out with
// its defaults, so a repeated option overrides its earlier value. Numbers go through ParseInteger
// or ParseSeconds, which check the text and the range together; the mode is matched against its
// three words, and the other values are stored as text. Refusals go through UsageError, which does
// not return, so code after a check can rely on it having passed. The two limits below feed both
// the parsing and the usage text, which keeps them in agreement.
constexpr int kMaxThreads = 256;
constexpr double kMaxSeconds = 3600;

// The arguments must keep the order of the conversions in the text. Each %*s takes a width and an
// empty string: kProgram has 12 characters, so 12 spaces line the continuation up under the first
// option. The defaults are typed into the text, so a changed initialiser in Options has to be
// repeated here.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
      "usage: %s [--producers N] [--consumers N] [--seconds S] [--depth D]\n"
      "       %*s [--library PATH] [--class NAME] [--connect TEXT]\n"
      "       %*s [--name QUEUE] [--mode both|produce|consume] [--help]\n"
      "\n"
      "Loads the qoMsgQueueStl library at run time, creates a CMsgQueueStl\n"
      "queue and moves inline and external messages between producer and\n"
      "consumer threads, then checks that every message arrived exactly once\n"
      "and every external block was released exactly once.\n"
      "\n"
      "  --producers N   producer threads, 1 to %d (default 4)\n"
      "  --consumers N   consumer threads, 1 to %d (default 4)\n"
      "  --seconds S     how long the producers run, above 0 and up to %.0f\n"
      "                  (default 3; fractions allowed)\n"
      "  --depth D       the queue's depth limit; 0 means no limit, and the\n"
      "                  queue then grows while producers outrun consumers\n"
      "                  (default 1000)\n"
      "  --library PATH  the library file to load (default: %s beside\n"
      "                  this program)\n"
      "  --class NAME    the queue class to create (default CMsgQueueStl;\n"
      "                  CMsgQueueRedis in libqoMsgQueueRedis.so.1)\n"
      "  --connect TEXT  the connect text Open passes on, for CMsgQueueRedis\n"
      "                  redis://[[user]:password@]host[:port][/db]\n"
      "  --name QUEUE    the queue's name (default qoMQID.0001)\n"
      "  --mode MODE     both (default): producers and consumers here;\n"
      "                  produce: only the producers, for --seconds, then one\n"
      "                  closing record each; consume: only the consumers,\n"
      "                  until every producer's closing record and records\n"
      "                  arrived (--producers says how many producers there\n"
      "                  are). A queue whose kind is not \"mem\" carries\n"
      "                  inline messages only\n"
      "  --help          show this text and exit\n"
      "\n"
      "Exit status: 0 all checks passed, 1 a check or a call failed,\n"
      "2 bad command line.\n",
      kProgram, static_cast<int>(sizeof kProgram - 1), "",
      static_cast<int>(sizeof kProgram - 1), "", kMaxThreads,
      kMaxThreads, kMaxSeconds, demo::LibraryFileName());
}

// The arguments must match the printf format. Since it ends the process, callers need no return
// value or else branch after a refusal.
[[noreturn]] void UsageError(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
  std::exit(kExitUsage);
}

long ParseInteger(const std::string& option, const std::string& text, long low,
                  long high) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // An empty text converts to 0 with end at the terminator, so without its own test "--depth="
  // would pass as 0. "12x" stops at the x and is refused. The errno test matters where long has 32
  // bits: an overflowing depth comes back as LONG_MAX, which is within the range.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    UsageError("%s wants a whole number from %ld to %ld, not '%s'",
               option.c_str(), low, high, text.c_str());
  }
  return value;
}

double ParseSeconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value > 0) so that "nan", which strtod accepts, is refused too; value <= 0 would
  // be false for it. "inf" fails the upper limit.
  if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) ||
      value > kMaxSeconds) {
    UsageError("%s wants a number of seconds above 0 and up to %.0f, not '%s'",
               option.c_str(), kMaxSeconds, text.c_str());
  }
  return value;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--connect=a=b" gives the value "a=b".
    const std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.erase(eq);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      if (hasValue) UsageError("%s takes no value", arg.c_str());
      PrintUsage(stdout);
      std::exit(kExitOk);
    }
    const bool known = arg == "--producers" || arg == "--consumers" ||
                       arg == "--seconds" || arg == "--depth" ||
                       arg == "--library" || arg == "--class" ||
                       arg == "--connect" || arg == "--name" || arg == "--mode";
    // Tested before a value is fetched, so a misspelt last option is reported as unknown and not
    // as lacking a value. The message prints argv[i] because arg has already lost any "=value"
    // part.
    if (!known) {
      UsageError(arg.compare(0, 1, "-") == 0 ? "unknown option '%s'"
                                              : "unexpected argument '%s'",
                 argv[i]);
    }
    // hasValue, not an empty value, decides this: "--name=" gives an empty name, while "--name"
    // takes the next argument, even one that starts with dashes.
    if (!hasValue) {
      if (i + 1 >= argc) UsageError("%s needs a value", arg.c_str());
      value = argv[++i];
    }
    if (arg == "--producers") {
      options.producers = static_cast<int>(ParseInteger(arg, value, 1, kMaxThreads));
    } else if (arg == "--consumers") {
      options.consumers = static_cast<int>(ParseInteger(arg, value, 1, kMaxThreads));
    } else if (arg == "--seconds") {
      options.seconds = ParseSeconds(arg, value);
    } else if (arg == "--depth") {
      // The upper bound fits a long of 32 bits as well, and the cast to unsigned loses nothing
      // because negative numbers were refused.
      options.depth = static_cast<std::uint32_t>(ParseInteger(arg, value, 0, 0x7FFFFFFF));
    } else if (arg == "--class") {
      if (value.empty()) UsageError("%s needs a class name", arg.c_str());
      options.className = value;
    } else if (arg == "--connect") {
      options.connect = value;
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--mode") {
      if (value == "both") {
        options.mode = Mode::kBoth;
      } else if (value == "produce") {
        options.mode = Mode::kProduce;
      } else if (value == "consume") {
        options.mode = Mode::kConsume;
      } else {
        UsageError("%s wants both, produce or consume, not '%s'", arg.c_str(), value.c_str());
      }
    } else {
      // Only --library is left here, thanks to the test of known; a new option needs both an entry
      // there and a branch of its own. RunHost reads an empty library as "use the default", so an
      // explicit empty one is refused.
      if (value.empty()) UsageError("%s needs a file name", arg.c_str());
      options.library = value;
    }
  }
  return options;
}

}  // namespace demo
