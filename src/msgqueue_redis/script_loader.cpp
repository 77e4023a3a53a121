/*
 * Sends a script's digest first and its full text only after a NOSCRIPT reply, so the text seldom
 * travels. The digests are computed once from the same table that supplies the text, so the two
 * cannot disagree.
 */
#include "msgqueue_redis/script_loader.h"

#include <hiredis/hiredis.h>

#include <cstring>
#include <string>

#include "msgqueue_redis/queue_scripts.h"
#include "msgqueue_redis/redis_sha1.h"

namespace qo {
namespace redis {

namespace {

// In the order of Script.
const char* const kTexts[] = {kTakeLua, kCloseLua, kTakeOverLua, kClearLua,
                              kPutLua,  kCountLua, kPopLua};

// The digests in hex, as EVALSHA names them.
const std::vector<std::string>& Digests() {
  // Built on the first call; C++ makes that initialization thread-safe, and later calls only read.
  static const std::vector<std::string> digests = [] {
    std::vector<std::string> out;
    for (const char* text : kTexts) out.push_back(Sha1Hex(text, std::strlen(text)));
    return out;
  }();
  return digests;
}

}  // namespace

ReplyPtr RunScript(Connection& links, Script which, const char* what,
                   const std::vector<Arg>& keysAndArgs, int keys) {
  // Indexes both tables: kCount is 5, which selects kCountLua.
  const auto index = static_cast<std::size_t>(which);
  const char* text = kTexts[index];
  const std::string& digest = Digests()[index];
  static const char kEvalSha[] = "EVALSHA";
  static const char kEval[] = "EVAL";
  const std::string count = std::to_string(keys);
  std::vector<Arg> args = {{kEvalSha, sizeof kEvalSha - 1},
                           {digest.data(), digest.size()},
                           {count.data(), count.size()}};
  args.insert(args.end(), keysAndArgs.begin(), keysAndArgs.end());
  const bool harmless = which == Script::kCount;
  ReplyPtr reply = links.Run(what, args, 0, true, harmless);
  if (reply->type == REDIS_REPLY_ERROR && StartsWith(reply.get(), "NOSCRIPT")) {
    // NOSCRIPT means nothing ran, so sending again repeats no effect, even for scripts not
    // harmless to repeat. Only the command and script change; the key count, keys and arguments
    // stay.
    args[0] = {kEval, sizeof kEval - 1};
    args[1] = {text, std::strlen(text)};
    reply = links.Run(what, args, 0, true, harmless);
  }
  return reply;
}

}  // namespace redis
}  // namespace qo
