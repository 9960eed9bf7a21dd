/*
 * Checks the TOML settings reader against Python's tomllib and against its own rules. Each
 * document is written to a temporary folder and converted by a Python script run through the
 * shell. It is then read by load_settings_toml or parse_settings_toml and turned into ordered JSON
 * by toml_to_json, so same_json can compare the two results member by member. Other tests cover
 * line-end detection, the stored path, refused inputs, the 2048-level nesting limit and the exact
 * wording of settings_error_text.
 */
#include "store/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace qel {
namespace {

using nlohmann::ordered_json;
using store_test::read_file;
using store_test::sh;
using store_test::TempDir;
using store_test::write_file;

// Python's tomllib as the reference reader. Dates and times are printed as their TOML text the
// way this system prints them; nan and infinities become null.
constexpr const char* kReference = R"PY(
import datetime, json, math, sys, tomllib

def frac(us):
    return "" if us == 0 else "." + f"{us:06d}".rstrip("0")

def hms(t):
    return f"{t.hour:02d}:{t.minute:02d}:{t.second:02d}" + frac(t.microsecond)

def conv(v):
    if isinstance(v, dict):
        return {k: conv(x) for k, x in v.items()}
    if isinstance(v, list):
        return [conv(x) for x in v]
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, datetime.datetime):
        s = f"{v.year:04d}-{v.month:02d}-{v.day:02d}T" + hms(v)
        if v.tzinfo is not None:
            off = int(v.utcoffset().total_seconds() // 60)
            s += "Z" if off == 0 else ("-" if off < 0 else "+") + f"{abs(off) // 60:02d}:{abs(off) % 60:02d}"
        return s
    if isinstance(v, datetime.date):
        return f"{v.year:04d}-{v.month:02d}-{v.day:02d}"
    if isinstance(v, datetime.time):
        return hms(v)
    return v

for name in sys.argv[1:]:
    with open(name, "rb") as f:
        doc = tomllib.load(f)
    with open(name + ".json", "w") as f:
        json.dump(conv(doc), f)
)PY";

// Same kinds (an integer is not a float), same members in the same order, same values.
::testing::AssertionResult same_json(const ordered_json& a, const ordered_json& b, const std::string& at = "$") {
  // Floats and integers get separate kinds because nlohmann's equality treats 1 and 1.0 as equal.
  // Every other type is offset past those two kinds so none can collide with them.
  auto kind = [](const ordered_json& v) {
    if (v.is_number_float()) return 1;
    // ordered_json::parse stores a non-negative integer as unsigned, so 250 from the reference
    // file must match 250 of either signedness.
    if (v.is_number_integer()) return 2;  // signed and unsigned alike
    return 10 + static_cast<int>(v.type());
  };
  if (kind(a) != kind(b)) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
  if (a.is_object()) {
    // Sizes are checked first because the paired walk below advances both iterators together and
    // would run past b's end if b were shorter.
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      // Order matters, not just the key set: {"b":1,"a":2} against {"a":2,"b":1} fails here at the
      // first member.
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << at << ": member " << ia.key() << " where " << ib.key() << " belongs";
      if (auto r = same_json(ia.value(), ib.value(), at + "." + ia.key()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = same_json(a[i], b[i], fmt::format("{}[{}]", at, i)); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << at << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

TEST(Settings, JsonFormMatchesTomllibInDocumentOrder) {
  const std::vector<std::string> docs = {
      // Sections out of alphabetical order, a later section extending an implicit table.
      R"(zeta = 1
alpha = "first after zeta"

[chart]
server_refresh_ms = 250
footprint = true

[safety.limits]
max = 3

[entry]
b = 2
a = 1

[safety]
mode = "paper"
)",
      // Dotted keys, inline tables, arrays of tables, mixed arrays and strings with escapes.
      R"(title = "tab\there \"quoted\" \u00e9"
literal = 'C:\path'
multi = """
line one
line two"""
site.name = "x"
site.owner.first = "a"
site.owner.last = "b"
point = { y = 2, x = 1, nested = { b = true, a = false } }
numbers = [3, 1, 2]
mixed = [1, "two", 3.5, [4, 5], { k = "v" }]
big = 9_223_372_036_854_775_807
small = -9223372036854775808
hex = 0xff
float = 6.5e-3
neg_zero = -0.0

[[fruit]]
name = "pear"
[fruit.physical]
shape = "round"
color = "green"
[[fruit.variety]]
name = "conference"

[[fruit]]
name = "apple"
)",
      // Dates and times, and the non-finite floats.
      R"(odt = 1979-05-27T07:32:00Z
odt_offset = 1979-05-27T00:32:00.999-07:00
odt_space = 1979-05-27 07:32:00+05:30
ldt = 1979-05-27T07:32:00.5
ld = 1979-05-27
lt = 07:32:00
lt_frac = 00:32:00.123456
nan = nan
pinf = +inf
ninf = -inf
finite = 1.0
)",
      "",
  };
  // All documents share one folder so a single Python run converts them all, writing
  // docN.toml.json beside each docN.toml.
  TempDir dir;
  write_file(dir / "ref.py", kReference);
  std::string names;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    write_file(dir / fmt::format("doc{}.toml", i), docs[i]);
    names += fmt::format(" doc{}.toml", i);
  }
  // Fails when the command exits non-zero, for example when python3 or its tomllib module cannot
  // be found.
  ASSERT_TRUE(sh(dir.path(), "python3 ref.py" + names));
  // The last document is empty, so its expected JSON is {} and the reader must load an empty file
  // too.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string name = fmt::format("doc{}.toml", i);
    ordered_json expect = ordered_json::parse(read_file(dir / (name + ".json")));
    auto file = load_settings_toml(dir / name);
    ASSERT_TRUE(file) << settings_error_text(file.error());
    EXPECT_TRUE(same_json(toml_to_json(file->doc), expect)) << docs[i];
  }
}

TEST(Settings, ItemsAndAbsentKeys) {
  auto file = parse_settings_toml("[chart]\nserver_refresh_ms = 250\nnan_value = nan\n", "weights.toml");
  ASSERT_TRUE(file);
  EXPECT_EQ(toml_to_json(file->doc["chart"]["server_refresh_ms"]), ordered_json(250));
  EXPECT_TRUE(toml_to_json(file->doc["chart"]["nan_value"]).is_null());
  // Absent keys read as null, even under an absent table, rather than failing.
  EXPECT_TRUE(toml_to_json(file->doc["chart"]["missing"]).is_null());
  EXPECT_TRUE(toml_to_json(file->doc["nowhere"]["missing"]).is_null());
  EXPECT_EQ(toml_to_json(file->doc["chart"]).dump(), R"({"server_refresh_ms":250,"nan_value":null})");
}

TEST(Settings, LoadRecordsPathAndLineEnds) {
  struct Case {
    std::string text;
    bool crlf;
  };
  // Any line ending in \r\n makes the file CRLF, as the mixed third case shows. An escaped \r\n
  // inside a string is only text, and an empty file is not CRLF.
  const std::vector<Case> cases = {
      {"a = 1\r\nb = 2\r\n", true},
      {"a = 1\nb = 2\n", false},
      {"a = 1\nb = \"x\"\r\n", true},
      {"a = \"\\r\\n is only an escape\"\n", false},
      {"", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "weights.toml", c.text);
    auto file = load_settings_toml(dir / "weights.toml");
    ASSERT_TRUE(file) << settings_error_text(file.error());
    EXPECT_EQ(file->crlf, c.crlf) << c.text;
    EXPECT_EQ(file->path, dir / "weights.toml");
  }
  // The loop leaves weights.toml empty from its last case, so this load shows an empty file reads
  // as an empty table.
  auto empty = load_settings_toml(std::filesystem::path(dir / "weights.toml"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(toml_to_json(empty->doc).dump(), "{}");
}

TEST(Settings, LoadFailures) {
  TempDir dir;
  // A missing file is an Io error carrying the errno, and its text is only the io message.
  auto missing = load_settings_toml(dir / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SettingsError::Kind::Io);
  EXPECT_EQ(missing.error().io.code, ENOENT);
  EXPECT_EQ(settings_error_text(missing.error()), missing.error().io.message);

  // A lone 0xe9 byte followed by a quote is not valid UTF-8, and the reader reports it as Io
  // rather than InvalidToml.
  write_file(dir / "latin1.toml", "name = \"caf\xe9\"\n");
  auto latin1 = load_settings_toml(dir / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, SettingsError::Kind::Io);

  // What is not a regular file is refused without being opened: a FIFO nobody writes to would
  // hold the reader for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir.toml");
  for (const char* name : {"fifo.toml", "dir.toml"}) {
    // The load runs on its own thread so that a blocking open shows up as a timeout instead of
    // hanging the test.
    auto loading = std::async(std::launch::async, [&] { return load_settings_toml(dir / name); });
    // A load still running after ten seconds is taken as stuck in open. Opening the write end
    // releases it, so get() returns and the failure is reported.
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << name << " was opened and waited on";
    }
    auto r = loading.get();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
    EXPECT_EQ(settings_error_text(r.error()), "not a regular file");
  }

  // The four inputs are a missing value, an unclosed header, a duplicate key and a month of 13.
  // Each must give InvalidToml with a message that starts with the prefix and names a line.
  for (const char* bad : {"a = \n", "[chart\nx = 1\n", "a = 1\na = 2\n", "x = 1979-13-01\n"}) {
    write_file(dir / "bad.toml", bad);
    auto r = load_settings_toml(dir / "bad.toml");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, SettingsError::Kind::InvalidToml);
    std::string text = settings_error_text(r.error());
    EXPECT_EQ(text.rfind("invalid TOML: ", 0), 0u) << text;
    EXPECT_NE(text.find("line "), std::string::npos) << text;
  }
}

// Reading nests once per level of dotted key, table or array, so a file of a few hundred
// kilobytes of "a.a.a..." would run the stack out; such a file is refused like bad syntax. Dots
// in strings, comments and numbers are not nesting and never count.
TEST(Settings, NestingTooDeepIsRefusedNotACrash) {
  // The chain has 100001 parts and is tried as a key, a table header and an array-of-tables
  // header. The inline value nests 200 tables, each with a long dotted key. All four exceed the
  // limit with one message.
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += ".a";
  std::string inline_tables;
  for (int i = 0; i < 200; ++i) inline_tables += "{ k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k.k = ";
  inline_tables += "1" + std::string(200, '}');
  for (const std::string& deep : {chain + " = 1\n", "[" + chain + "]\nx = 1\n", "[[" + chain + "]]\n",
                                  "x = " + inline_tables + "\n"}) {
    auto r = parse_settings_toml(deep, "weights.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SettingsError::Kind::InvalidToml);
    EXPECT_EQ(settings_error_text(r.error()),
              "invalid TOML: dotted keys, tables and arrays are nested too deeply (the limit is 2048 levels)");
  }

  // The limit is the number of levels the message names: a dotted key of 2048 parts reads
  // whole, one part more is refused; the parts of a header and the keys below it add up, and so
  // do the arrays and inline tables of a value.
  std::string longest = "a";
  for (int i = 0; i < 2047; ++i) longest += ".a";
  auto at_limit = parse_settings_toml(longest + " = 1\n", "weights.toml");
  ASSERT_TRUE(at_limit) << settings_error_text(at_limit.error());
  // The dump nests {"a": ... } 2048 times, six characters per level, and the 1 in the middle makes
  // 2048 * 6 + 1 = 12289.
  EXPECT_EQ(toml_to_json(at_limit->doc).dump().size(), 2048 * 6 + 1);
  EXPECT_FALSE(parse_settings_toml(longest + ".a = 1\n", "weights.toml"));
  std::string half = "a";
  for (int i = 0; i < 1023; ++i) half += ".a";  // 1024 levels
  struct Case {
    std::string text;
    bool loads;
  };
  // half.substr(4) drops two parts, so b. plus it is 1023 parts; with 1024 header parts and one
  // level for the array that makes 2048. longest.substr(6) keeps 2045 parts and substr(4) keeps
  // 2046. The final case is 2048 key parts plus one inline table, and the shallow line before it
  // does not rescue it.
  const Case cases[] = {
      {"[" + half + "]\n" + half + " = 1\n", true},             // 2048 levels
      {"[" + half + "]\n" + half + ".b = 1\n", false},          // 2049
      {"[[" + half + "]]\n" + half + " = 1\n", false},          // the array of tables is a level
      {"[[" + half + "]]\nb." + half.substr(4) + " = 1\n", true},
      {half + " = [[{ b = 1 }]]\n" + half + "x.b.c.d = 2\n", true},  // 1024 + 3 and 1027
      {longest.substr(6) + " = [[{ b = 1 }]]\n", true},              // 2045 + 3
      {longest.substr(4) + " = [[{ b = 1 }]]\n", false},             // 2046 + 3
      {"x.y = 1\n" + longest + " = { a = 1 }\n", false},
  };
  for (const auto& c : cases) {
    auto r = parse_settings_toml(c.text, "weights.toml");
    EXPECT_EQ(static_cast<bool>(r), c.loads) << c.text.substr(0, 20) << "... "
                                             << (r ? "" : settings_error_text(r.error()));
  }

  // Twenty thousand dots in a comment, in strings and in floats must not count as levels, or this
  // file would be far over the limit.
  std::string dots(20000, '.');
  std::string floats = "[";
  for (int i = 0; i < 20000; ++i) floats += "0.5, ";
  floats += "1.5]";
  std::string fine = "# " + dots + "\n" + "[a.b.c]\n" + "basic = \"" + dots + "\\\"" + dots + "\"\n" +
                     "literal = '" + dots + "'\n" + "multi = \"\"\"\n" + dots + "\n\"\"" + dots + "\"\"\"\"\n" +
                     "multi_literal = '''" + dots + "\n" + dots + "''''\n" + "floats = " + floats + "\n" +
                     "d.e.f = { g.h = [[1.25, 2.5], [{ i.j = 3.75 }]] } # " + dots + "\n";
  auto ok = parse_settings_toml(fine, "weights.toml");
  ASSERT_TRUE(ok) << settings_error_text(ok.error());
  ordered_json json = toml_to_json(ok->doc);
  EXPECT_EQ(json["a"]["b"]["c"]["basic"], dots + "\"" + dots);
  // The opening newline is dropped, and four closing quotes leave one quote in the value before
  // the closing three.
  EXPECT_EQ(json["a"]["b"]["c"]["multi"], dots + "\n\"\"" + dots + "\"");
  // Four closing apostrophes likewise leave one in the value; there is no leading newline here to
  // drop.
  EXPECT_EQ(json["a"]["b"]["c"]["multi_literal"], dots + "\n" + dots + "'");
  EXPECT_EQ(json["a"]["b"]["c"]["floats"].size(), 20001u);
  // Reaching 3.75 shows that dotted keys inside inline tables within nested arrays become nested
  // tables.
  EXPECT_EQ(json["a"]["b"]["c"]["d"]["e"]["f"]["g"]["h"][1][0]["i"]["j"], 3.75);
}

TEST(Settings, ErrorTexts) {
  // The key in a type mismatch is quoted whole with its inner quotes escaped, and invalid_toml
  // adds the same prefix the load failures check for.
  EXPECT_EQ(settings_error_text(SettingsError::unknown_setting("chart.x")),
            "There is no setting called \"chart.x\". It was not created, because a typo would look saved but "
            "change nothing.");
  EXPECT_EQ(settings_error_text(SettingsError::type_mismatch("sizing.\"risk\"", "string", "float")),
            R"("sizing.\"risk\"" is string, not float)");
  EXPECT_EQ(settings_error_text(SettingsError::message("just this")), "just this");
  EXPECT_EQ(settings_error_text(SettingsError::invalid_toml("expected value")), "invalid TOML: expected value");
}

}  // namespace
}  // namespace qel
