// The table of refused option calls, for any queue class: each case, its
// code and text (with the class's name), and the check that a refused call
// reports itself and changes nothing, neither the queue's options nor the
// caller's buffer. The cases derive from the option table of
// qo/msg_queue.h.
#ifndef QO_TESTS_SUPPORT_OPTION_FAILURES_H_
#define QO_TESTS_SUPPORT_OPTION_FAILURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/failure_texts.h"
#include "support/queue_fixture.h"

namespace qo_test {

constexpr unsigned char kUntouched = 0xCD;

// The option table of qo/msg_queue.h as the cases see it.
struct Option {
  int number;
  std::string name;
  bool integer;
  std::string set;  // "Yes", "ReadOnly" or "Unsupported"
  std::string get;
};

inline const std::vector<Option>& Options() {
#define QO_TEST_OPTION(name, number, value, set, get) \
  {number, "OPT_MSGQUEUE_" #name, std::string(#value) == "Integer", #set, #get},
  static const std::vector<Option> options = {
      QO_MSGQUEUE_OPTION_TABLE(QO_TEST_OPTION)};
#undef QO_TEST_OPTION
  return options;
}

struct OptionFailure {
  bool set;
  int option;
  bool nullValue;
  int size;
  int code;
  std::string text;
};

inline std::ostream& operator<<(std::ostream& out, const OptionFailure& f) {
  return out << (f.set ? "SetOptions(" : "GetOptions(") << f.option << ", "
             << (f.nullValue ? "null" : "value") << ", " << f.size << ")";
}

inline std::vector<OptionFailure> OptionFailures(const std::string& className) {
  const std::string setNull =
      NullParamText("p_pvdValuePtr", className + "::SetOptions");
  const std::string getNull =
      NullParamText("p_pvdValuePtr/p_iValueSize", className + "::GetOptions");
  auto unsupported = [&](long long option) {
    return UnsupportedText(option, className);
  };
  std::vector<OptionFailure> cases = {
      {true, 13, false, 4, 519, unsupported(13)},
      {true, -1, false, 4, 519, unsupported(-1)},
      {true, -2147483647 - 1, false, 4, 519, unsupported(-2147483648LL)},
      // A null value is refused before the option number is looked at.
      {true, 7, true, 4, -3, setNull},
      {true, 13, true, 4, -3, setNull},
      {true, 0, true, 4, -3, setNull},
      {true, 3, true, 0, -3, setNull},
      {false, 1, false, 0, -3, getNull},
      {false, 1, false, -1, -3, getNull},
      {false, -1, true, 16, -3, getNull},
      {false, 6, false, 0, -3, getNull},
      {false, 3, true, 16, -3, getNull},
      {false, -1, false, 16, 519, unsupported(-1)},
      {false, 13, false, 16, 519, unsupported(13)},
  };
  for (const Option& o : Options()) {
    if (o.set == "ReadOnly") {
      cases.push_back(
          {true, o.number, false, 4, 518, ReadOnlyText(o.name, className)});
    } else if (o.set == "Unsupported") {
      cases.push_back({true, o.number, false, 4, 519, unsupported(o.number)});
    }
    if (o.get == "Unsupported") {
      cases.push_back({false, o.number, false, 16, 519, unsupported(o.number)});
    }
    // An integer needs 4 bytes: a smaller buffer is refused, its size
    // named.
    for (int size = 1; o.integer && size <= 3; ++size) {
      cases.push_back({false, o.number, false, size, -3,
                       SmallBufferText(className, size)});
    }
  }
  return cases;
}

// Every readable option, as its bytes.
inline std::vector<std::string> OptionSnapshot(qo::IMsgQueue& q) {
  std::vector<std::string> values;
  for (const Option& o : Options()) {
    if (o.get != "Yes") continue;
    values.push_back(o.integer ? std::to_string(GetInt(q, o.number))
                               : GetText(q, o.number));
  }
  return values;
}

// On an opened, empty queue: gives the options values of their own and
// stores one message, makes the refused call f and checks that it reported
// itself and changed nothing.
inline void ExpectOptionFailure(qo::IMsgQueue& q, const OptionFailure& f) {
  SetInt(q, qo::OPT_MSGQUEUE_MAX_DEPTH, 5);
  SetInt(q, qo::OPT_MSGQUEUE_TIMEOUT, 6);
  ASSERT_EQ(q.SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("user"), 0),
            0);
  qo::CMsg msg = Inline(1);
  ASSERT_EQ(q.Put(&msg), 0);
  ASSERT_EQ(q.Put(&msg), 0);
  ASSERT_EQ(q.Get(&msg), 0);
  const std::vector<std::string> before = OptionSnapshot(q);

  unsigned char buf[16];
  std::memset(buf, kUntouched, sizeof buf);
  std::uint32_t v = 0x01020304u;
  const int result =
      f.set ? q.SetOptions(f.option, f.nullValue ? nullptr : &v, f.size)
            : q.GetOptions(f.option, f.nullValue ? nullptr : buf, f.size);
  EXPECT_EQ(result, f.code);
  EXPECT_EQ(q.GetErrorCode(), f.code);
  EXPECT_EQ(q.GetErrorText(), f.text);
  for (unsigned char b : buf) ASSERT_EQ(b, kUntouched);
  EXPECT_EQ(OptionSnapshot(q), before);
}

}  // namespace qo_test

#endif  // QO_TESTS_SUPPORT_OPTION_FAILURES_H_
