// CException, its argument list, the debugger line and the status table.
#include "framework/exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "qo/status.h"
#include "support/debug_capture.h"

namespace qo {
namespace {

// An argument list built from texts (null entries are arguments whose text
// is null), linked in order.
class ArgList {
 public:
  // Each text is held by pointer, not copied, so the strings must outlive the list. The tests pass
  // literals, which do.
  explicit ArgList(const std::vector<const char*>& texts) {
    for (const char* text : texts) {
      nodes_.push_back(std::make_unique<ErrArg>(text));
      // The node before the new one sits at size - 2 and receives the link. The first node has no
      // predecessor, so the check also keeps that index from wrapping below zero.
      if (nodes_.size() > 1) nodes_[nodes_.size() - 2]->next = nodes_.back().get();
    }
  }
  // An empty list is a null head. The pointer is borrowed and dies with the ArgList.
  const ErrArg* head() const { return nodes_.empty() ? nullptr : nodes_.front().get(); }

 private:
  // Each node is allocated on its own, so its address stays the same when the vector grows. With
  // the nodes stored by value, growth would leave the next links dangling.
  std::vector<std::unique_ptr<ErrArg>> nodes_;
};

// ---------------------------------------------------------------------------
// Filling templates

struct FillCase {
  const char* name;
  const char* templ;
  // Entry i, counted from 1, belongs to placeholder {@i}.
  std::vector<const char*> args;
  const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, TextIsTheFilledTemplate) {
  const FillCase& c = GetParam();
  const ArgList args(c.args);
  // The template is passed in directly, so one code serves every case: it is merely carried along
  // and has no part in the filling.
  const CException e(args.head(), kQueueFull, c.templ);
  EXPECT_EQ(e.GetCode(), kQueueFull);
  EXPECT_STREQ(e.What(), c.expected);
}

// The expected texts fix the algorithm: arguments are taken in list order, and each replaces the
// first match in the text as filled so far. "{@1}-{@2}" with "{@2}" and "b" becomes "{@2}-{@2}",
// then "b-{@2}". "{@2}{@1}" with "A" and "{@1}" becomes "{@2}A", then "{@1}A", as argument 1 has
// had its turn. In "{@10}{@1}" the closing brace keeps argument 1 from matching inside {@10}.
INSTANTIATE_TEST_SUITE_P(
    Templates, FillTest,
    ::testing::Values(
        FillCase{"InListOrder", "queue {@1} fulled, max depth {@2}", {"3", "2"},
                 "queue 3 fulled, max depth 2"},
        FillCase{"PlaceholdersOutOfOrder", "{@2}{@1}", {"x", "y"}, "yx"},
        FillCase{"OnlyFirstOccurrence", "{@1} and {@1}", {"x"}, "x and {@1}"},
        FillCase{"NullTextFillsNothing", "a{@1}b{@2}", {nullptr, "c"}, "abc"},
        FillCase{"ExtraArgumentsIgnored", "[{@1}]", {"x", "y", "z"}, "[x]"},
        FillCase{"MissingArgumentsLeavePlaceholders", "{@1} {@2} {@3}", {"a"},
                 "a {@2} {@3}"},
        FillCase{"NoArguments", "x {@1}", {}, "x {@1}"},
        FillCase{"AbsentPlaceholderStillCounts", "<{@2}>", {"a", "b"}, "<b>"},
        FillCase{"NullTemplate", nullptr, {"a"}, ""},
        FillCase{"EmptyTemplate", "", {"a"}, ""},
        FillCase{"ReplacementHoldsLaterPlaceholder", "{@1}-{@2}", {"{@2}", "b"},
                 "b-{@2}"},
        FillCase{"ReplacementHoldsEarlierPlaceholder", "{@2}{@1}", {"A", "{@1}"},
                 "{@1}A"},
        FillCase{"TwoDigitPlaceholder", "{@10}{@1}",
                 {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "ja"}),
    [](const ::testing::TestParamInfo<FillCase>& info) {
      // The name becomes part of the test's name, so it must be unique among the cases and use
      // only letters, digits and underscores.
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// ErrArg

TEST(ErrArgTest, NumbersAreFormattedIntoTheirOwnBuffer) {
  // INT32_MIN is the edge case: its magnitude does not fit in an int32_t, so formatting by plain
  // negation would overflow.
  const struct {
    std::int32_t value;
    const char* text;
  } kSigned[] = {{0, "0"}, {-3, "-3"}, {2147483647, "2147483647"},
                 {INT32_MIN, "-2147483648"}};
  for (const auto& c : kSigned) {
    const ErrArg arg(c.value);
    EXPECT_EQ(arg.text, arg.buf);
    EXPECT_STREQ(arg.text, c.text);
    EXPECT_EQ(arg.next, nullptr);
  }
  // 2147483648 is one above the signed maximum and would come out negative if it were formatted as
  // a signed number.
  const struct {
    std::uint32_t value;
    const char* text;
  } kUnsigned[] = {{0u, "0"}, {2147483648u, "2147483648"},
                   {4294967295u, "4294967295"}};
  for (const auto& c : kUnsigned) {
    const ErrArg arg(c.value);
    EXPECT_EQ(arg.text, arg.buf);
    EXPECT_STREQ(arg.text, c.text);
    EXPECT_EQ(arg.next, nullptr);
  }
}

TEST(ErrArgTest, TextIsReferencedNotCopied) {
  static const char kName[] = "queue";
  const ErrArg named(kName);
  // EXPECT_EQ on two char pointers compares the addresses, which is what proves the text was not
  // copied. EXPECT_STREQ would accept a copy too.
  EXPECT_EQ(named.text, kName);
  EXPECT_EQ(named.next, nullptr);
  const ErrArg none(static_cast<const char*>(nullptr));
  EXPECT_EQ(none.text, nullptr);
}

// ---------------------------------------------------------------------------
// CException

static_assert(!std::is_base_of<std::exception, CException>::value,
              "CException stands on its own");

TEST(CExceptionTest, RaiseThrowsTheCodeWithItsFilledTemplate) {
  try {
    // No template is given here, so the text shows which one Raise finds for the code. The null
    // fourth argument fills {@4} with nothing, which leaves the blank after "but" at the end. The
    // ErrArg temporaries are gone by the time the handler reads What(), so the exception must hold
    // its own filled text.
    Raise(kInvalidParam, ErrArg("msg"), ErrArg("Put"), ErrArg("non-null"),
          ErrArg(static_cast<const char*>(nullptr)));
    FAIL() << "Raise returned";
  } catch (const CException& e) {
    EXPECT_EQ(e.GetCode(), kInvalidParam);
    EXPECT_STREQ(e.What(),
                 "invalid parameter msg of function Put, expect non-null but ");
  }
  try {
    Raise(kQueueFull, ErrArg("q7"), ErrArg(std::uint32_t{2}));
    FAIL() << "Raise returned";
  } catch (const CException& e) {
    EXPECT_EQ(e.GetCode(), kQueueFull);
    EXPECT_STREQ(e.What(), "queue q7 fulled, max depth 2");
  }
}

TEST(CExceptionTest, CopiesOwnTheirTextAndWriteNoLine) {
  const ArgList args({"mutex", "-1"});
  // The capture has to start before the first construction. The two lines expected below come from
  // original and assigned; the copy and the assignment add none.
  DebugCapture capture;
  auto original = std::make_unique<CException>(
      args.head(), kCreateResourceFailed, "create resource {@1} failed, return {@2}");
  CException assigned(nullptr, kFailed, "other");
  const CException copy(*original);
  assigned = *original;
  EXPECT_EQ(capture.Lines().size(), 2u) << "only construction writes a line";

  // With the source destroyed, a copy that merely shared its text would now point at freed memory.
  original.reset();
  // The cast gives both list elements one type, which the braced list needs: copy is const and
  // assigned is not.
  for (const CException* e : {&copy, static_cast<const CException*>(&assigned)}) {
    EXPECT_EQ(e->GetCode(), kCreateResourceFailed);
    EXPECT_STREQ(e->What(), "create resource mutex failed, return -1");
  }
}

// ---------------------------------------------------------------------------
// The debugger line

// printf's "% <width>d": the sign (a blank for non-negative numbers) and the
// digits, right-aligned in width places.
std::string SignedField(long long value, std::size_t width) {
  // The blank or minus counts towards the width: 7 in six places is five blanks and the digit.
  // Negating as long long keeps INT32_MIN in range.
  std::string s = (value < 0 ? "-" : " ") +
                  std::to_string(value < 0 ? -value : value);
  // A number wider than the field is kept whole: 123456 in five places gives " 123456", seven
  // characters.
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Zero-padded fields, largest unit first, give 17 digits whose string order is also their time
// order. ExpectStamp relies on this when it compares stamps as strings.
std::string Stamp(const platform::LocalTime& t) {
  char s[32];
  std::snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.milliseconds);
  return s;
}

// What follows the time stamp: "[pid-tid][code] [text]\n".
std::string LineTail(const std::string& code, const std::string& text) {
  // The ids are read at the time of this call, so it must run in the process and on the thread
  // that built the exception. The code arrives already padded: ids 42 and 7 with "  521" and "x"
  // give "[    42-     7][  521] [x]" and a line feed. The cast makes a thread id above the signed
  // 32-bit maximum appear as a negative number.
  return "[" + SignedField(platform::ProcessId(), 6) + "-" +
         SignedField(static_cast<std::int32_t>(platform::ThreadId()), 6) +
         "][" + code + "] [" + text + "]\n";
}

// The first bracket pair takes 1 + 8 + 1 + 6 + 1 = 17 characters, the second 1 + 12 + 1 = 14.
constexpr std::size_t kStampSize = 31;  // "[YYYYMMDD-hhmmss][millis]"

struct Captured {
  std::vector<std::string> lines;
  std::string what;
  std::string before, after;  // Stamp() around the construction
};

// Builds the exception without throwing it, since construction alone writes the line. args is used
// only during the call, so callers may pass the head of a temporary ArgList, which lives until the
// full expression ends.
Captured RaiseCaptured(std::int32_t code, const char* templ,
                       const ErrArg* args = nullptr) {
  Captured c;
  DebugCapture capture;
  c.before = Stamp(platform::CurrentLocalTime());
  {
    const CException e(args, code, templ);
    // Copied out because the exception ends with this block.
    c.what = e.What();
  }
  c.after = Stamp(platform::CurrentLocalTime());
  c.lines = capture.Lines();
  return c;
}

// Checks the time stamp at the start of line: the local time of the
// construction as one block of digits, then the milliseconds right-aligned
// in twelve places.
void ExpectStamp(const Captured& c, const std::string& line) {
  // Group 1 is the date, 2 the time, 3 the milliseconds with their padding and 4 their digits
  // alone.
  static const std::regex kStamp(R"(^\[(\d{8})-(\d{6})\]\[( *(\d{1,3}))\])");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, kStamp)) << line;
  ASSERT_EQ(static_cast<std::size_t>(m.length(0)), kStampSize) << line;
  const int millis = std::stoi(m[4].str());
  EXPECT_EQ(m[3].str(), SignedField(millis, 12));
  // The line pads milliseconds with blanks but Stamp uses zeros, so 7 must become "007" before the
  // two can be compared.
  char ms[4];
  std::snprintf(ms, sizeof ms, "%03d", millis);
  const std::string stamp = m[1].str() + m[2].str() + ms;
  // Equal stamps are allowed, as the whole construction may fall within one millisecond.
  EXPECT_LE(c.before, stamp);
  EXPECT_LE(stamp, c.after);
}

TEST(DebugLineTest, OneLineWithTimeIdsCodeAndText) {
  const Captured c = RaiseCaptured(kQueueFull, "queue {@1} fulled, max depth {@2}",
                                   ArgList({"3", "2"}).head());
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  ExpectStamp(c, line);
  EXPECT_EQ(line.substr(kStampSize),
            LineTail("  521", "queue 3 fulled, max depth 2"));
}

// The sign place counts among the five, so 521 gets one blank for its sign and one for padding.
// The last two codes are too long and widen the field instead of being cut.
TEST(DebugLineTest, CodeIsRightAlignedInFivePlaces) {
  const struct {
    std::int32_t code;
    const char* field;
  } kCases[] = {{-3, "   -3"}, {0, "    0"}, {521, "  521"},
                {-12345, "-12345"}, {123456, " 123456"}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.code);
    const Captured c = RaiseCaptured(k.code, "x");
    ASSERT_EQ(c.lines.size(), 1u);
    // substr throws when its start lies past the end, so a short line has to stop the test here.
    ASSERT_GE(c.lines[0].size(), kStampSize);
    EXPECT_EQ(c.lines[0].substr(kStampSize), LineTail(k.field, "x"));
  }
}

TEST(DebugLineTest, NullOrEmptyTemplateEndsInEmptyBrackets) {
  for (const char* templ : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(templ == nullptr ? "null" : "empty");
    // The argument has no placeholder to fill, so it must leave no trace in the text or the line.
    const Captured c = RaiseCaptured(kInvalidParam, templ, ArgList({"a"}).head());
    EXPECT_EQ(c.what, "");
    ASSERT_EQ(c.lines.size(), 1u);
    ExpectStamp(c, c.lines[0]);
    ASSERT_GE(c.lines[0].size(), kStampSize);
    EXPECT_EQ(c.lines[0].substr(kStampSize), LineTail("   -3", ""));
  }
}

TEST(DebugLineTest, LineIsCutAt511CharactersButTextIsWhole) {
  // Measured at run time because long process or thread ids widen their fields. With ids of up to
  // five digits it is 31 + 26 = 57, so a whole length of 511 leaves 454 characters of text.
  const std::size_t fixed = kStampSize + LineTail("  504", "").size();
  // Whole lengths of the line: fits exactly; one over (loses its line feed);
  // two over (loses the closing bracket too); far over.
  for (std::size_t whole : {std::size_t{511}, std::size_t{512}, std::size_t{513},
                            std::size_t{1200}}) {
    SCOPED_TRACE(whole);
    std::string text;
    for (std::size_t i = 0; text.size() < whole - fixed; ++i) {
      // Cycling through the alphabet makes a dropped or shifted character visible, which a run of
      // one letter would hide.
      text += static_cast<char>('a' + i % 26);
    }
    const Captured c = RaiseCaptured(kCreateResourceFailed, text.c_str());
    EXPECT_EQ(c.what, text);
    ASSERT_EQ(c.lines.size(), 1u);
    const std::string& line = c.lines[0];
    ExpectStamp(c, line);
    // The time cannot be predicted, so the stamp is taken from the line itself, after ExpectStamp
    // has checked it.
    const std::string expected = line.substr(0, kStampSize) + LineTail("  504", text);
    ASSERT_EQ(expected.size(), whole);
    EXPECT_EQ(line, expected.substr(0, 511));
  }
}

// ---------------------------------------------------------------------------
// The status table

struct StatusRow {
  const char* name;
  // The value the headers give the constant, set against the number written out in code.
  int constant;
  int code;
  // Null for a code that has no text.
  const char* templ;
};

// The codes and templates as the interface documents them, written out
// here rather than taken from QO_STATUS_TABLE, so that a changed row of the
// table shows.
const StatusRow kWritten[] = {
    {"kOk", kOk, 0, nullptr},
    {"kFailed", kFailed, -1, "fatal error"},
    {"kInvalidParam", kInvalidParam, -3,
     "invalid parameter {@1} of function {@2}, expect {@3} but {@4}"},
    {"kNoMessage", kNoMessage, 100, nullptr},
    {"kWaitTimedOut", kWaitTimedOut, 101, nullptr},
    {"kAlreadyExists", kAlreadyExists, 102, nullptr},
    {"kCallFailed", kCallFailed, 500,
     "{@1} call object {@2} function {@3} failed, return {@4}"},
    {"kCreateResourceFailed", kCreateResourceFailed, 504,
     "create resource {@1} failed, return {@2}"},
    {"kOptionReadOnly", kOptionReadOnly, 518, "{@1} option {@2} read only"},
    {"kOptionUnsupported", kOptionUnsupported, 519, "{@1} option {@2} unsupported"},
    {"kQueueFull", kQueueFull, 521, "queue {@1} fulled, max depth {@2}"},
    {"kServerUnreachable", kServerUnreachable, 530, "server {@1} unreachable: {@2}"},
    {"kServerLost", kServerLost, 531, "server {@1} connection lost during {@2}: {@3}"},
    {"kServerTimeout", kServerTimeout, 532,
     "server {@1} gave no answer to {@2} within {@3} ms"},
    {"kServerError", kServerError, 533, "server {@1} refused {@2}: {@3}"},
    {"kServerTryAgain", kServerTryAgain, 534,
     "server {@1} cannot serve {@2} now, try again: {@3}"},
    {"kNotARecord", kNotARecord, 540,
     "server {@1} held {@2} in queue {@3}, not an inline record: moved to the "
     "dead-letter list"},
};

// Every row of the table is a written-out row: its name, code and template.
TEST(StatusTableTest, EveryCodeAnswersWithItsTemplate) {
  struct TableRow {
    const char* name;
    int code;
    const char* templ;
  };
  // QO_STATUS_TABLE applies the row macro to each of its entries, and #name turns the constant's
  // name into the string used for the lookup below.
  const TableRow kTable[] = {
#define QO_STATUS_ROW(name, code, templ) {#name, code, templ},
      QO_STATUS_TABLE(QO_STATUS_ROW)
#undef QO_STATUS_ROW
  };
  for (const TableRow& row : kTable) {
    SCOPED_TRACE(row.name);
    const StatusRow* written = nullptr;
    for (const StatusRow& w : kWritten) {
      // The pointer stays valid after the loop because w refers to an element of the
      // namespace-level kWritten.
      if (std::string(w.name) == row.name) written = &w;
    }
    // Must be fatal, since the checks below dereference written.
    ASSERT_NE(written, nullptr) << "a code the written-out table lacks";
    EXPECT_EQ(row.code, written->code);
    if (written->templ == nullptr) {
      EXPECT_EQ(row.templ, nullptr);
    } else {
      EXPECT_STREQ(row.templ, written->templ);
    }
  }
}

// StatusTemplate answers each written-out code with its template, and codes
// outside the table with none.
TEST(StatusTableTest, CodesAndTemplatesAreTheDocumentedOnes) {
  std::vector<StatusRow> rows(std::begin(kWritten), std::end(kWritten));
  // Copying the rows into a vector lets these be added without touching kWritten. They lie beside
  // and beyond the known codes: -2 falls between -3 and -1. Their constant repeats the code, so
  // the comparison of the two below passes trivially.
  for (int unknown : {1, -2, 999}) rows.push_back({"unknown", unknown, unknown, nullptr});
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.constant, row.code);
    // Listed codes without a text, such as kNoMessage, get the same null answer as unknown codes.
    if (row.templ == nullptr) {
      EXPECT_EQ(StatusTemplate(row.code), nullptr);
    } else {
      EXPECT_STREQ(StatusTemplate(row.code), row.templ);
    }
  }
}

}  // namespace
}  // namespace qo
