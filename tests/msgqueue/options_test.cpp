// SetOptions and GetOptions: the value forms, what each option reads back,
// and the failures, which leave fields and caller buffers untouched.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/option_failures.h"
#include "support/queue_fixture.h"

namespace qo_test {
namespace {

using qo::CMsg;

// The refused calls of the option table are part of the contract
// (tests/contract), for every class.

struct IntegerCase {
  int option;
  std::uint32_t value;
  int setSize;  // never looked at
};

std::ostream& operator<<(std::ostream& out, const IntegerCase& c) {
  return out << "option " << c.option << " = " << c.value << ", size "
             << c.setSize;
}

class IntegerOptionTest : public QueueTestP<IntegerCase> {};

// The value goes in and comes out as four raw bytes, whatever size the setter is given. Sizes 0
// and -7 among the cases must work as well as 4.
TEST_P(IntegerOptionTest, ReadsBackItsBits) {
  const IntegerCase& c = GetParam();
  std::uint32_t v = c.value;
  ASSERT_EQ(q->SetOptions(c.option, &v, c.setSize), 0);
  EXPECT_EQ(q->GetErrorCode(), 0);

  // The buffer is larger than the value on purpose: GetOptions is told 16 bytes but may write only
  // the first 4, and the other 12 must keep their filler.
  unsigned char buf[16];
  std::memset(buf, kUntouched, sizeof buf);
  ASSERT_EQ(q->GetOptions(c.option, buf, sizeof buf), 0);
  std::uint32_t read;
  // Copied out rather than read through a cast pointer, since a byte array need not be aligned for
  // a 32-bit integer.
  std::memcpy(&read, buf, sizeof read);
  EXPECT_EQ(read, c.value);
  for (std::size_t i = 4; i < sizeof buf; ++i) ASSERT_EQ(buf[i], kUntouched);
}

// The value with all bits set shows that no option clamps or refuses large numbers.
INSTANTIATE_TEST_SUITE_P(
    Values, IntegerOptionTest,
    ::testing::Values(IntegerCase{qo::OPT_MSGQUEUE_PARAM, 9, 4},
                      IntegerCase{qo::OPT_MSGQUEUE_PARAM, 0xFFFFFFFFu, 4},
                      IntegerCase{qo::OPT_MSGQUEUE_MAX_DEPTH, 5, 4},
                      IntegerCase{qo::OPT_MSGQUEUE_MAX_DEPTH, 0xFFFFFFFFu, 4},
                      IntegerCase{qo::OPT_MSGQUEUE_TIMEOUT, 250, 0},
                      IntegerCase{qo::OPT_MSGQUEUE_TIMEOUT, 0xFFFFFFFFu, -7}));

// The expected bytes include the terminator and the zeros after it, so comparing them checks the
// padding too.
struct TextCase {
  int option;
  int size;
  std::string want;  // exactly size bytes
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) {
  return out << "option " << c.option << ", size " << c.size;
}

class TextOptionTest : public QueueTestP<TextCase> {};

// Unlike an integer, a text fills the whole size it is given: as much as fits in size - 1 bytes,
// then zeros to the end. Nothing beyond size may change.
TEST_P(TextOptionTest, FillsExactlySizeBytes) {
  const TextCase& c = GetParam();
  ASSERT_EQ(q->Open(1, "queue-name", 0, "connect"), 0);
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>("hello"),
                          0),
            0);
  // Larger than the biggest size among the cases, 30, so there are bytes left behind the text to
  // check every time.
  char buf[32];
  std::memset(buf, kUntouched, sizeof buf);
  ASSERT_EQ(q->GetOptions(c.option, buf, c.size), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(c.size)), c.want);
  for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof buf; ++i) {
    ASSERT_EQ(static_cast<unsigned char>(buf[i]), kUntouched) << i;
  }
}

// Builds the expected bytes by filling up with zeros. The resize would also cut a longer text, so
// callers pass one already shortened to size - 1 characters or fewer.
std::string Padded(const char* text, std::size_t size) {
  std::string bytes(text);
  bytes.resize(size, '\0');
  return bytes;
}

// A short buffer is no error, the text is just cut: "mem" needs 4 bytes, with 3 it reads "me", and
// with 1 only the terminator is left.
INSTANTIATE_TEST_SUITE_P(
    Values, TextOptionTest,
    ::testing::Values(TextCase{qo::OPT_MSGQUEUE_KIND, 16, Padded("mem", 16)},
                      TextCase{qo::OPT_MSGQUEUE_KIND, 4, Padded("mem", 4)},
                      TextCase{qo::OPT_MSGQUEUE_KIND, 3, Padded("me", 3)},
                      TextCase{qo::OPT_MSGQUEUE_KIND, 1, Padded("", 1)},
                      TextCase{qo::OPT_MSGQUEUE_USERSTR, 8, Padded("hello", 8)},
                      TextCase{qo::OPT_MSGQUEUE_USERSTR, 4, Padded("hel", 4)},
                      TextCase{qo::OPT_MSGQUEUE_NAME, 6, Padded("queue", 6)},
                      TextCase{qo::OPT_MSGQUEUE_NAME, 11,
                               Padded("queue-name", 11)},
                      TextCase{qo::OPT_MSGQUEUE_CONNECTSTR, 30,
                               Padded("connect", 30)}));

using OptionsTest = QueueTest;

// The size passed is 0 for a text of 1000 characters, so the length comes from the terminator. An
// empty text replaces the old one instead of being ignored.
TEST_F(OptionsTest, TextsAreStoredWhole) {
  const std::string longText(1000, 'u');
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_USERSTR,
                          const_cast<char*>(longText.c_str()), 0),
            0);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), longText);
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_USERSTR, const_cast<char*>(""), 0),
            0);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), "");
}

TEST_F(OptionsTest, AuxTextCanBeSetButNotRead) {
  ASSERT_EQ(q->SetOptions(qo::OPT_MSGQUEUE_AUXSTR, const_cast<char*>("aux"), 0),
            0);
  char buf[16] = {};
  EXPECT_EQ(q->GetOptions(qo::OPT_MSGQUEUE_AUXSTR, buf, sizeof buf), 519);
  EXPECT_EQ(q->GetErrorText(), UnsupportedText(6));
  // The auxiliary text has a place of its own and does not show up as the user text.
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_USERSTR), "");
}

// Three Puts and one Get leave 2 stored. The failure in between shows that reading a counter
// resets the error code but keeps the text.
TEST_F(OptionsTest, CountersAndFill) {
  CMsg msg = Inline(1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->Put(&msg), 0);
  ASSERT_EQ(q->Get(&msg), 0);
  FailReadOnly(*q);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_COUNT), 2u);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_INPUT_COUNT), 1u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_OUTPUT_COUNT), 3u);
}

// Param is set by Open (42), replaced by SetOptions (9) and set back to 0 by Close. Initialize
// leaves the 9 alone although it resets the id from 7 to 0.
TEST_F(OptionsTest, ParamFollowsOpenAndCloseNotInitialize) {
  ASSERT_EQ(q->Open(7, "q", 42, nullptr), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 42u);
  SetInt(*q, qo::OPT_MSGQUEUE_PARAM, 9);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 9u);
  ASSERT_EQ(q->Initialize(), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 9u);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_ID), 0u);
  ASSERT_EQ(q->Close(), 0);
  EXPECT_EQ(GetInt(*q, qo::OPT_MSGQUEUE_PARAM), 0u);
}

TEST_F(OptionsTest, SuccessKeepsEarlierFailureText) {
  FailReadOnly(*q);
  SetInt(*q, qo::OPT_MSGQUEUE_MAX_DEPTH, 1);
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
  // Fails once more, because the successful set above has already reset the code; only then does
  // the 0 below show that a read resets it too.
  FailReadOnly(*q);
  EXPECT_EQ(GetText(*q, qo::OPT_MSGQUEUE_KIND), "mem");
  EXPECT_EQ(q->GetErrorCode(), 0);
  EXPECT_STREQ(q->GetErrorText(), kReadOnlyIdText);
}

}  // namespace
}  // namespace qo_test
