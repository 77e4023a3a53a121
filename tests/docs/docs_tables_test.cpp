// The documentation against what it describes. The reference's tables of
// calls, status codes and options against the headers: the operations of
// qo/object.h and qo/msg_queue.h in their order, QO_STATUS_TABLE,
// QO_MSGQUEUE_OPTION_TABLE, and the texts the C++ layer gives codes that
// carry no template; every other status table (the Redis faults) against the
// same table; and every relative link of README.md and docs/ against the
// files and headings it names. A row that drifts from its header (a call
// added, a code renumbered, an option made read-only, a template reworded
// without its example) or a link left behind by a move fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qo/cpp.h"
#include "qo/msg_queue.h"
#include "qo/status.h"

namespace {

using Row = std::vector<std::string>;

struct Table {
  std::size_t line;      // of the header row, 1-based
  std::string heading;   // the last "#" heading above it
  Row header;
  std::vector<Row> rows;
};

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "| a | `b` | c |" -> {"a", "`b`", "c"}
Row Cells(const std::string& line) {
  Row cells;
  std::size_t start = 1;
  for (std::size_t bar = line.find('|', start); bar != std::string::npos;
       bar = line.find('|', start)) {
    cells.push_back(Trim(line.substr(start, bar - start)));
    start = bar + 1;
  }
  return cells;
}

// Every table of a Markdown text, with the heading it stands under.
std::vector<Table> ReadTables(std::istream& in) {
  std::vector<Table> tables;
  std::string heading;
  std::string line;
  bool inTable = false;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.rfind("#", 0) == 0) heading = line;
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (!inTable) {
      tables.push_back(Table{number, heading, Cells(line), {}});
      inTable = true;
    } else if (line.rfind("|-", 0) != 0 && line.rfind("|:", 0) != 0) {  // not "|---|"
      tables.back().rows.push_back(Cells(line));
    }
  }
  return tables;
}

namespace fs = std::filesystem;

const fs::path kSourceDir = QO_SOURCE_DIR;
const fs::path kReference = kSourceDir / "docs" / "reference.md";

std::vector<Table> TablesOf(const fs::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  return ReadTables(in);
}

// README.md and every page of docs/, README first.
std::vector<fs::path> DocPages() {
  std::vector<fs::path> pages;
  for (const fs::directory_entry& e : fs::directory_iterator(kSourceDir / "docs")) {
    if (e.path().extension() == ".md") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  pages.insert(pages.begin(), kSourceDir / "README.md");
  return pages;
}

std::string Where(const fs::path& page, std::size_t line) {
  return fs::relative(page, kSourceDir).generic_string() + ":" + std::to_string(line);
}

std::string Unquoted(const std::string& cell, char mark) {
  if (cell.size() >= 2 && cell.front() == mark && cell.back() == mark) {
    return cell.substr(1, cell.size() - 2);
  }
  return cell;
}

// Whether text could have been made from tmpl: each "{@N}" stands for a
// non-empty argument, everything else must be there as it stands.
bool Fills(const std::string& tmpl, std::size_t t, const std::string& text, std::size_t x) {
  if (t == tmpl.size()) return x == text.size();
  if (tmpl.compare(t, 2, "{@") == 0) {
    const std::size_t close = tmpl.find('}', t);
    if (close == std::string::npos) return false;
    for (std::size_t end = x + 1; end <= text.size(); ++end) {
      if (Fills(tmpl, close + 1, text, end)) return true;
    }
    return false;
  }
  return x < text.size() && tmpl[t] == text[x] && Fills(tmpl, t + 1, text, x + 1);
}

struct Status {
  const char* name;
  int code;
  const char* tmpl;  // null: returned without a text
};

const Status kStatuses[] = {
#define QO_TEST_STATUS(name, code, tmpl) {#name, code, tmpl},
    QO_STATUS_TABLE(QO_TEST_STATUS)
#undef QO_TEST_STATUS
};

const Status* FindStatus(const std::string& codeCell) {
  for (const Status& s : kStatuses) {
    if (std::to_string(s.code) == codeCell) return &s;
  }
  return nullptr;
}

bool IsStatusTable(const Table& t) {
  return t.header.size() >= 3 && t.header[0] == "code" && t.header[1] == "name";
}

// A row of a status table: its code and name as the header's table has
// them, and its example text (the last cell) made from the template, or
// "unchanged"/"—" for a code without one.
void ExpectStatusRow(const fs::path& page, const Table& table, const Row& row) {
  SCOPED_TRACE(Where(page, table.line) + " row " + row.at(0));
  ASSERT_EQ(row.size(), table.header.size());
  const Status* s = FindStatus(row[0]);
  ASSERT_NE(s, nullptr) << "no such code in QO_STATUS_TABLE";
  EXPECT_EQ(row[1], std::string("`") + s->name + "`");
  const std::string& text = row.back();
  if (s->tmpl == nullptr) {
    EXPECT_TRUE(text == "unchanged" || text == "—") << text;
  } else {
    EXPECT_TRUE(Fills(s->tmpl, 0, Unquoted(text, '"'), 0))
        << text << " is not made from \"" << s->tmpl << "\"";
  }
}

TEST(DocsTables, StatusCodesListTheTableInItsOrder) {
  const std::vector<Table> tables = TablesOf(kReference);
  const Table* main = nullptr;
  for (const Table& t : tables) {
    if (t.heading == "## Status codes" && IsStatusTable(t)) main = &t;
  }
  ASSERT_NE(main, nullptr) << "no status table under \"## Status codes\" in " << kReference;
  ASSERT_EQ(main->header, (Row{"code", "name", "meaning", "text (`GetErrorText`)"}));
  ASSERT_EQ(main->rows.size(), sizeof kStatuses / sizeof kStatuses[0]);
  for (std::size_t i = 0; i < main->rows.size(); ++i) {
    const Row& row = main->rows[i];
    EXPECT_EQ(row.at(0), std::to_string(kStatuses[i].code)) << "row " << i;
    ExpectStatusRow(kReference, *main, row);
    // A code without a template: the meaning says what the C++ layer's
    // StatusText says of it.
    if (kStatuses[i].tmpl == nullptr) {
      EXPECT_NE(row.at(2).find(qo::StatusText(kStatuses[i].code)), std::string::npos)
          << Where(kReference, main->line) << ": the meaning of " << kStatuses[i].name
          << " does not say \"" << qo::StatusText(kStatuses[i].code) << "\"";
    }
  }
}

TEST(DocsTables, EveryOtherStatusTableAgreesWithTheTable) {
  int checked = 0;
  for (const fs::path& page : DocPages()) {
    for (const Table& t : TablesOf(page)) {
      if (!IsStatusTable(t) || (page == kReference && t.heading == "## Status codes")) continue;
      for (const Row& row : t.rows) ExpectStatusRow(page, t, row);
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "no status table besides the main one (the Redis faults)";
}

struct Option {
  const char* name;
  int number;
  const char* value;
  const char* set;
  const char* get;
};

const Option kOptions[] = {
#define QO_TEST_OPTION(name, number, value, set, get) \
  {"OPT_MSGQUEUE_" #name, number, #value, #set, #get},
    QO_MSGQUEUE_OPTION_TABLE(QO_TEST_OPTION)
#undef QO_TEST_OPTION
};

// How the README writes an access of the table: ReadOnly and Unsupported
// with their codes; Yes as anything that does not read like those two
// (it may add what the value means).
void ExpectAccess(const std::string& access, const std::string& cell) {
  const std::string readOnly = "read only (" + std::to_string(qo::kOptionReadOnly) + ")";
  const std::string unsupported = "unsupported (" + std::to_string(qo::kOptionUnsupported) + ")";
  if (access == "ReadOnly") {
    EXPECT_EQ(cell, readOnly);
  } else if (access == "Unsupported") {
    EXPECT_EQ(cell, unsupported);
  } else {
    EXPECT_EQ(cell.find("read only"), std::string::npos) << cell;
    EXPECT_EQ(cell.find("unsupported"), std::string::npos) << cell;
  }
}

TEST(DocsTables, OptionsListTheTableInItsOrder) {
  const Table* options = nullptr;
  const std::vector<Table> tables = TablesOf(kReference);
  for (const Table& t : tables) {
    if (t.heading == "## Options" && !t.header.empty() && t.header[0] == "number") {
      options = &t;
    }
  }
  ASSERT_NE(options, nullptr) << "no option table under \"## Options\" in " << kReference;
  ASSERT_EQ(options->header,
            (Row{"number", "name", "value", "`SetOptions`", "`GetOptions`"}));
  ASSERT_EQ(options->rows.size(), sizeof kOptions / sizeof kOptions[0]);
  for (std::size_t i = 0; i < options->rows.size(); ++i) {
    const Row& row = options->rows[i];
    const Option& o = kOptions[i];
    SCOPED_TRACE(Where(kReference, options->line) + " " + o.name);
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], std::to_string(o.number));
    EXPECT_EQ(row[1], std::string("`") + o.name + "`");
    EXPECT_EQ(row[2], std::string(o.value) == "Integer" ? "integer" : "text");
    ExpectAccess(o.set, row[3]);
    ExpectAccess(o.get, row[4]);
  }
}

// The reader itself, on a small text: a table, its heading, separators and
// cells; and the template match, both ways.
TEST(DocsTables, ReaderAndTemplateMatch) {
  std::istringstream in(
      "## A\n| x | y |\n|---|---:|\n| 1 | `b` |\ntext\n### B\n| z |\n|:--|\n| 2 |\n");
  const std::vector<Table> tables = ReadTables(in);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].heading, "## A");
  EXPECT_EQ(tables[0].header, (Row{"x", "y"}));
  ASSERT_EQ(tables[0].rows.size(), 1u);
  EXPECT_EQ(tables[0].rows[0], (Row{"1", "`b`"}));
  EXPECT_EQ(tables[1].heading, "### B");
  EXPECT_EQ(tables[1].rows, (std::vector<Row>{{"2"}}));

  const std::string full = "queue {@1} fulled, max depth {@2}";
  EXPECT_TRUE(Fills(full, 0, "queue 7 fulled, max depth 2", 0));
  EXPECT_TRUE(Fills(full, 0, "queue a b fulled, max depth 10", 0));
  EXPECT_FALSE(Fills(full, 0, "queue 7 full, max depth 2", 0));
  EXPECT_FALSE(Fills(full, 0, "queue  fulled, max depth 2", 0));   // empty argument
  EXPECT_FALSE(Fills(full, 0, "queue 7 fulled, max depth", 0));
  EXPECT_FALSE(Fills("fatal error", 0, "fatal error!", 0));
}

// The calls a header declares, in its order: the exports of extern "C",
// then the virtual operations of the class named, its destructor slot left
// out (reference.md names that slot in prose: the compilers lay it out
// apart).
std::vector<std::string> Declared(const fs::path& header, const std::string& cls) {
  std::ifstream in(header);
  EXPECT_TRUE(in) << "cannot read " << header;
  static const std::regex kExport(R"(^QO_API\s+\w+\s+(\w+)\()");
  static const std::regex kVirtual(R"(^\s*virtual\s+[^(~]*?\b(\w+)\()");
  std::vector<std::string> exports;
  std::vector<std::string> names;
  bool inClass = false;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kExport)) exports.push_back(m[1]);
    if (line.rfind("class " + cls + " ", 0) == 0) inClass = true;
    if (inClass && line.rfind("};", 0) == 0) inClass = false;
    if (inClass && std::regex_search(line, m, kVirtual) && m[1] != "DeletingDestructor") {
      names.push_back(m[1]);
    }
  }
  exports.insert(exports.end(), names.begin(), names.end());
  return exports;
}

TEST(DocsTables, CallsListTheHeadersInTheirOrder) {
  std::vector<std::string> declared = Declared(kSourceDir / "include/qo/object.h", "IObject");
  const std::vector<std::string> queue = Declared(kSourceDir / "include/qo/msg_queue.h", "IMsgQueue");
  declared.insert(declared.end(), queue.begin(), queue.end());
  ASSERT_GE(declared.size(), 4u + 5u + 12u) << "the headers' declarations were not found";

  const Table* calls = nullptr;
  const std::vector<Table> tables = TablesOf(kReference);
  for (const Table& t : tables) {
    if (t.heading == "## Calls" && !t.header.empty() && t.header[0] == "call") calls = &t;
  }
  ASSERT_NE(calls, nullptr) << "no call table under \"## Calls\" in " << kReference;
  ASSERT_EQ(calls->header, (Row{"call", "of", "returns", "what it does"}));
  std::vector<std::string> documented;
  for (const Row& row : calls->rows) documented.push_back(Unquoted(row.at(0), '`'));
  EXPECT_EQ(documented, declared) << Where(kReference, calls->line);
}

// A heading's anchor as the usual Markdown renderers make it: lower case,
// spaces to "-", everything but letters, digits, "-" and "_" dropped.
std::string Anchor(const std::string& heading) {
  std::string anchor;
  for (char c : heading.substr(heading.find_first_not_of('#'))) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  const std::size_t first = anchor.find_first_not_of('-');
  return first == std::string::npos ? "" : anchor.substr(first);
}

struct Page {
  std::set<std::string> anchors;
  std::vector<std::pair<std::size_t, std::string>> links;  // line, target
};

// The headings and the links of a Markdown page, code blocks left out.
Page ReadPage(const fs::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  static const std::regex kLink(R"(\]\(([^)\s]+)\))");
  Page page;
  bool inCode = false;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (line.rfind("```", 0) == 0) inCode = !inCode;
    if (inCode) continue;
    if (line.rfind("#", 0) == 0) page.anchors.insert(Anchor(line));
    for (std::sregex_iterator it(line.begin(), line.end(), kLink), end; it != end; ++it) {
      page.links.emplace_back(number, (*it)[1]);
    }
  }
  return page;
}

TEST(DocsLinks, EveryRelativeLinkFindsItsFileAndHeading) {
  int checked = 0;
  for (const fs::path& page : DocPages()) {
    const Page here = ReadPage(page);
    for (const auto& [line, target] : here.links) {
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      SCOPED_TRACE(Where(page, line) + " -> " + target);
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path to = file.empty() ? page : page.parent_path() / file;
      if (!fs::exists(to)) {
        ADD_FAILURE() << "no such file";
        continue;
      }
      if (hash != std::string::npos) {
        const std::string anchor = target.substr(hash + 1);
        EXPECT_EQ(ReadPage(to).anchors.count(anchor), 1u) << "no heading #" << anchor;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 20) << "the pages' links were not found";
}

// The anchors themselves, on headings of the kinds the pages use.
TEST(DocsLinks, AnchorsOfHeadings) {
  EXPECT_EQ(Anchor("## The host environment: `SetEnv`"), "the-host-environment-setenv");
  EXPECT_EQ(Anchor("## The objects' tables"), "the-objects-tables");
  EXPECT_EQ(Anchor("### The Windows DLLs under wine (qo_portable_bench)"),
            "the-windows-dlls-under-wine-qo_portable_bench");
  EXPECT_EQ(Anchor("# [2.0.0] - 2027-01-03"), "200---2027-01-03");
}

}  // namespace
