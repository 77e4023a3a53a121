/*
 * Decides by backtracking search whether the recorded operations of several threads fit one order
 * that a single queue would have answered alike. Check first refuses histories too large for the
 * memo's key and moves the start of refused waiting Puts, then hands the copy to Search.
 * Search::From advances one thread by one operation, lets Apply compare its result with a copy of
 * the Model, and recurses until no thread has operations left. Describe prints the history as the
 * caller recorded it.
 */
#include "support/history_check.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace qo_test {
namespace history {
namespace {

constexpr int kOk = 0;
constexpr int kNoMessage = 100;
constexpr int kQueueFull = 521;

struct Model {
  std::vector<std::uint32_t> stored;
  std::uint32_t maxDepth;
  std::uint32_t inputCount;
  std::uint32_t outputCount;
};

// Applies op to the model; false when the queue alone would have answered
// otherwise than the history says.
bool Apply(const Op& op, Model& m) {
  switch (op.kind) {
    case OpKind::kPut:
    case OpKind::kPutWait:
      // With maxDepth 2 and two tags stored, only code 521 matches and the model stays unchanged;
      // with one tag stored, only code 0 does.
      if (m.maxDepth != 0 && m.stored.size() >= m.maxDepth) {
        return op.code == kQueueFull;
      }
      if (op.code != kOk) return false;
      m.stored.push_back(op.tag);
      // Puts raise outputCount and Gets raise inputCount; Clear leaves both as they are.
      ++m.outputCount;
      return true;
    case OpKind::kGet:
      if (m.stored.empty()) return op.code == kNoMessage;
      // A Get that reported kWrongBytes fails here, as long as no stored message carries that tag.
      if (op.code != kOk || op.value != m.stored.front()) return false;
      m.stored.erase(m.stored.begin());
      ++m.inputCount;
      return true;
    case OpKind::kGetCount:
      // GetCount and IsEmpty return no status, so their code is not compared.
      return op.value == m.stored.size();
    case OpKind::kIsEmpty:
      return op.value == (m.stored.empty() ? 1u : 0u);
    case OpKind::kClear:
      m.stored.clear();
      return op.code == kOk;
    case OpKind::kInputCount:
      return op.code == kOk && op.value == m.inputCount;
    case OpKind::kOutputCount:
      return op.code == kOk && op.value == m.outputCount;
  }
  return false;
}

class Search {
 public:
  Search(const History& history, std::size_t limit)
      : history_(history), limit_(limit), at_(history.size(), 0) {}

  bool From(const Model& model) {
    // The earliest end among the threads' next operations. With A [0, 10], B [5, 20] and C [12,
    // 15] it is 10: A and B may come next, C may not, since A ended before it began.
    std::int64_t minEnd = std::numeric_limits<std::int64_t>::max();
    bool pending = false;
    for (std::size_t t = 0; t < history_.size(); ++t) {
      if (at_[t] < history_[t].size()) {
        pending = true;
        minEnd = std::min(minEnd, history_[t][at_[t]].end);
      }
    }
    if (!pending) return true;
    // Counted before the memo is asked, so a state met again also uses up the limit.
    if (++visited >= limit_) {
      undecided = true;
      return false;
    }
    const std::string key = Key(model);
    if (failed_.count(key) != 0) return false;
    // Only an operation that no pending one ended before may come next
    // (equal times count as overlapping); the one that ends first is tried
    // first, since it must come early in any order.
    std::size_t order[256];
    // At most one entry per thread; Check's bound of 256 threads keeps this inside the array.
    std::size_t n = 0;
    for (std::size_t t = 0; t < history_.size(); ++t) {
      if (at_[t] < history_[t].size() && history_[t][at_[t]].start <= minEnd) {
        order[n++] = t;
      }
    }
    std::sort(order, order + n, [&](std::size_t a, std::size_t b) {
      return history_[a][at_[a]].end < history_[b][at_[b]].end;
    });
    for (std::size_t i = 0; i < n && !undecided; ++i) {
      const std::size_t t = order[i];
      const Op& op = history_[t][at_[t]];
      // Each branch works on its own copy, because Apply may have changed the model by the time it
      // returns false, as Clear does.
      Model next = model;
      if (!Apply(op, next)) continue;
      ++at_[t];
      const bool found = From(next);
      // at_ is shared by the whole recursion, so the step is undone whatever the outcome.
      --at_[t];
      if (found) return true;
    }
    // Only a fully explored failure is remembered; a state cut off by the limit might still have
    // an order.
    if (!undecided) failed_.insert(key);
    return false;
  }

  std::size_t visited = 0;
  bool undecided = false;

 private:
  // The positions and the stored tags; the counters follow from the
  // positions, since every operation applied matched its own result.
  std::string Key(const Model& m) const {
    std::string key;
    key.reserve(at_.size() * sizeof(std::uint32_t) +
                m.stored.size() * sizeof(std::uint32_t) + 1);
    // One byte per thread, always the same number of them, then four bytes per tag: different
    // states cannot give the same key.
    for (std::size_t p : at_) key.push_back(static_cast<char>(p));
    key.push_back('|');
    for (std::uint32_t tag : m.stored) {
      key.append(reinterpret_cast<const char*>(&tag), sizeof tag);
    }
    return key;
  }

  const History& history_;
  const std::size_t limit_;
  // Index of each thread's next operation; equal to its history's size once the thread is
  // finished.
  std::vector<std::size_t> at_;
  std::unordered_set<std::string> failed_;
};

const char* Name(OpKind kind) {
  switch (kind) {
    case OpKind::kPut: return "Put";
    case OpKind::kGet: return "Get";
    case OpKind::kGetCount: return "GetCount";
    case OpKind::kIsEmpty: return "IsEmpty";
    case OpKind::kClear: return "Clear";
    case OpKind::kInputCount: return "InputCount";
    case OpKind::kOutputCount: return "OutputCount";
    case OpKind::kPutWait: return "PutWait";
  }
  return "?";
}

}  // namespace

Verdict Check(const QueueState& initial, const History& history,
              std::size_t stateLimit) {
  // Positions are kept in one byte of the memo's key.
  if (history.size() > 256) return Verdict{false, true, 0};
  for (const auto& ops : history) {
    // A finished thread's position equals its operation count, so 255 is the largest count that
    // fits a byte.
    if (ops.size() > 255) return Verdict{false, true, 0};
  }
  // A waiting Put's refusal is placed no sooner than its timeout allows
  // (one that came sooner finds no place at all).
  History shifted = history;
  for (auto& ops : shifted) {
    for (Op& op : ops) {
      if (op.kind == OpKind::kPutWait && op.code == kQueueFull) {
        // Milliseconds to nanoseconds: a refusal with timeout 3 that started at 500 now starts at
        // 3000500. Had it ended at 2900000, its own end would keep minEnd below its start, and it
        // could never be chosen.
        op.start += std::int64_t{1000000} * op.value;
      }
    }
  }
  Search search(shifted, stateLimit);
  const Model model{initial.stored, initial.maxDepth, initial.inputCount,
                    initial.outputCount};
  Verdict verdict;
  verdict.linearizable = search.From(model);
  // When this is set, linearizable is false without meaning a violation, so callers must look at
  // undecided first.
  verdict.undecided = search.undecided;
  verdict.visited = search.visited;
  return verdict;
}

std::string Describe(const QueueState& initial, const History& history) {
  std::string text = "stored before:";
  for (std::uint32_t tag : initial.stored) text += " " + std::to_string(tag);
  text += "; depth limit " + std::to_string(initial.maxDepth) +
          "; input count " + std::to_string(initial.inputCount) +
          ", output count " + std::to_string(initial.outputCount) + "\n";
  // Times are printed relative to the earliest start, which keeps the columns short.
  std::int64_t origin = std::numeric_limits<std::int64_t>::max();
  for (const auto& ops : history) {
    for (const Op& op : ops) origin = std::min(origin, op.start);
  }
  for (std::size_t t = 0; t < history.size(); ++t) {
    for (const Op& op : history[t]) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "  thread %zu [%8lld, %8lld] ns %-11s tag %u -> code %d "
                    "value %u\n",
                    t, static_cast<long long>(op.start - origin),
                    static_cast<long long>(op.end - origin), Name(op.kind),
                    op.tag, op.code, op.value);
      text += line;
    }
  }
  return text;
}

}  // namespace history
}  // namespace qo_test
