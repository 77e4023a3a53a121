// A library preloaded into the clock-jump test (LD_PRELOAD) that shifts what
// the process reads from the wall clock, so that the test can make the wall
// clock jump without touching the machine's clock.
//
// clock_gettime of the wall clocks, gettimeofday and time return the real
// time plus a shift that qo_clock_shift_set sets (found with dlsym); the
// other clocks pass through. Only calls that go through these symbols are
// shifted: the C library's own internal reads are not.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<long long> g_shiftNs{0};

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using ClockGettimeFn = int (*)(clockid_t, timespec*);
using GettimeofdayFn = int (*)(timeval*, void*);

bool IsWallClock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

void Shift(timespec* t) {
  constexpr long long kBillion = 1000000000LL;
  const long long ns = t->tv_sec * kBillion + t->tv_nsec +
                       g_shiftNs.load(std::memory_order_relaxed);
  long long sec = ns / kBillion;
  long long rest = ns % kBillion;
  if (rest < 0) {
    rest += kBillion;
    --sec;
  }
  t->tv_sec = static_cast<time_t>(sec);
  t->tv_nsec = static_cast<long>(rest);
}

}  // namespace

extern "C" {

// Shifts every later wall-clock read by ns nanoseconds (replacing the
// previous shift).
void qo_clock_shift_set(long long ns) {
  g_shiftNs.store(ns, std::memory_order_relaxed);
}

int clock_gettime(clockid_t id, timespec* t) noexcept {
  static const ClockGettimeFn real = Next<ClockGettimeFn>("clock_gettime");
  const int result = real(id, t);
  if (result == 0 && IsWallClock(id)) Shift(t);
  return result;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
  static const GettimeofdayFn real = Next<GettimeofdayFn>("gettimeofday");
  const int result = real(tv, tz);
  if (result == 0) {  // tv is declared non-null
    timespec t{tv->tv_sec, tv->tv_usec * 1000L};
    Shift(&t);
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(t.tv_nsec / 1000L);
  }
  return result;
}

time_t time(time_t* out) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out != nullptr) *out = t.tv_sec;
  return t.tv_sec;
}

}  // extern "C"
