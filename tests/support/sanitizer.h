// Whether the suite runs under the address or the thread sanitizer, which
// slow every access several times and keep shadows of their own: suites
// make smaller crowds and fewer rounds there, and skip what the runtimes
// cannot take (fork with threads running).
#ifndef QO_TESTS_SUPPORT_SANITIZER_H_
#define QO_TESTS_SUPPORT_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QO_TEST_SANITIZED 1
#endif
#endif

namespace qo_test {

#if defined(QO_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_SANITIZER_H_
