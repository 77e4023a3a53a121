// The library's version as a class record's version text: three groups of
// three digits, "002.000.000" for 2.0.0.
#ifndef QO_FRAMEWORK_VERSION_TEXT_H_
#define QO_FRAMEWORK_VERSION_TEXT_H_

#include "qo/version.h"

namespace qo {

struct VersionText {
  char text[12];  // "MMM.mmm.ppp" and its NUL
};

constexpr VersionText MakeVersionText(int major, int minor, int patch) {
  VersionText v{};
  const int parts[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    v.text[i * 4] = static_cast<char>('0' + parts[i] / 100 % 10);
    v.text[i * 4 + 1] = static_cast<char>('0' + parts[i] / 10 % 10);
    v.text[i * 4 + 2] = static_cast<char>('0' + parts[i] % 10);
    v.text[i * 4 + 3] = i < 2 ? '.' : '\0';
  }
  return v;
}

static_assert(QO_MSGQUEUESTL_VERSION_MAJOR < 1000 && QO_MSGQUEUESTL_VERSION_MINOR < 1000 &&
                  QO_MSGQUEUESTL_VERSION_PATCH < 1000,
              "a version text holds three digits per number");

// For classes whose text follows the library's version (CMsgQueueRedis);
// CMsgQueueStl keeps the text its hosts compare.
inline constexpr VersionText kLibraryVersionText = MakeVersionText(
    QO_MSGQUEUESTL_VERSION_MAJOR, QO_MSGQUEUESTL_VERSION_MINOR, QO_MSGQUEUESTL_VERSION_PATCH);

}  // namespace qo

#endif  // QO_FRAMEWORK_VERSION_TEXT_H_
