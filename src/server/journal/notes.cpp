/*
 * Reads markdown trade notes from two outcome folders, turns each into a JournalNote, then renders
 * the list as JSON. The facts come from four places: the file name split on '-' (date, side,
 * fallback entry price), the first "# " heading, bold values in pipe-table rows, and an entry
 * clock time. That time is found by three ordered text rules and added to the date's UTC midnight.
 * scan_trade_journal walks the folders, parse_journal_entry does the work for each file, and
 * journal_answer writes the result.
 */
#include "server/journal/notes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <memory>

#include "core/civil_time.h"
#include "core/text.h"
#include "json/writer.h"
#include "store/file_io.h"

namespace qel::journal {
namespace {

// Targets are pushed in this order, each one only when its row reads as a number.
constexpr std::string_view kTargetLabels[] = {"First target", "Main target", "Second target", "Target"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lines at "\n"; a "\r" right before it goes with it; a last line without "\n" is kept whole.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    // For "a\r\nb" this yields "a" and "b". A "\r" at the end of a last line that has no "\n" is
    // kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Always returns at least one part: an empty string gives one empty part, and "a||b" split on '|'
// gives "a", "", "b".
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      break;
    }
    parts.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
  return parts;
}

// The usual decimal text of a float: sign, digits with an optional point and fraction, an
// optional exponent, or inf / infinity / nan in any case. Nothing else may be in the text.
std::optional<double> read_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // Only one sign is stripped, and it is applied after parsing, so strtod only ever sees unsigned
  // text.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return neg ? -NAN : NAN;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "" and "." fail, while ".5" and "5."
  // read.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod reads exactly this grammar (hex forms were excluded above); it rounds correctly and
  // gives infinity or zero beyond the range.
  std::string copy(body);
  double v = std::strtod(copy.c_str(), nullptr);
  return neg ? -v : v;
}

// A signed decimal integer as the standard integer reading takes it: one optional sign, then
// digits only.
template <class T>
std::optional<T> read_int(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', so '+' is stripped here by hand. "+-5" and "++5"
  // are then refused, since from_chars would otherwise take the '-'.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  // A byte of the form 10xxxxxx is a UTF-8 continuation byte. An index at or past the end counts
  // as a boundary.
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Midnight UTC of the date text's day, in ms; nothing when it does not read.
std::optional<std::int64_t> day_start_ms(std::string_view date) {
  // Expects "YYYY-MM-DD" in the first 10 bytes. The separator bytes at 4 and 7 are never checked.
  if (date.size() < 10) return std::nullopt;
  for (std::size_t cut : {0u, 4u, 5u, 7u, 8u, 10u}) {
    if (!is_char_boundary(date, cut)) return std::nullopt;
  }
  auto year = read_int<std::int64_t>(date.substr(0, 4));
  auto month = read_int<std::uint32_t>(date.substr(5, 2));
  auto day = read_int<std::int64_t>(date.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  // The day is not checked against the calendar: day 0 or -1 counts back from the 1st.
  const std::int64_t days = civil_to_days(*year, *month, 1) + (*day - 1);
  return days * 86'400'000;
}

std::string_view stem_of(std::string_view name) {
  while (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
  return name;
}

std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(what, pos);
    if (at == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, at - pos));
    pos = at + what.size();
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::int64_t> find_clock_time(std::string_view t, std::size_t start) {
  // In "at 9:05 or 14:30" the match is 14:30, which is 870 minutes: "9:05" lacks a second hour
  // digit. In "123:45" nothing matches, because "12" is followed by "3" and "23" is preceded by a
  // digit.
  for (std::size_t i = start; i + 5 <= t.size(); ++i) {
    if (!is_digit(t[i]) || !is_digit(t[i + 1])) continue;
    if (i > 0 && is_digit(t[i - 1])) continue;
    if (t[i + 2] != ':' || !is_digit(t[i + 3]) || !is_digit(t[i + 4])) continue;
    const int hour = (t[i] - '0') * 10 + (t[i + 1] - '0');
    const int minute = (t[i + 3] - '0') * 10 + (t[i + 4] - '0');
    if (hour > 23 || minute > 59) continue;
    return hour * 60 + minute;
  }
  return std::nullopt;
}

std::optional<EntryTime> find_entry_time(std::string_view text) {
  // Lines are located in text and read from lower at the same offsets, which relies on lower
  // having the same byte length as text.
  const std::string lower = ascii_lower(text);
  // 1. A line marked "<--" that says "entry".
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view lower_line(lower.data() + pos, end - pos);
    // The line needs "<--", "entry" in any case and a clock time; otherwise the next line is
    // tried.
    if (lower_line.find("<--") != std::string_view::npos && lower_line.find("entry") != std::string_view::npos) {
      if (auto m = find_clock_time(text.substr(pos, end - pos), 0)) return EntryTime{*m, kSourceMarkedBar};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // 2. The first "wick at", then the first clock time from there on.
  if (std::size_t at = lower.find("wick at"); at != std::string::npos) {
    // Only the first "wick at" is used, and the time may lie anywhere after it, even on a later
    // line.
    if (auto m = find_clock_time(text, at)) return EntryTime{*m, kSourceWick};
  }
  // 3. The first "stated ", with "entry" inside the 40 bytes from it.
  if (std::size_t at = lower.find("stated "); at != std::string::npos) {
    auto m = find_clock_time(text, at);
    // The time is searched from "stated " to the end of the text. "entry" must appear in a 40-byte
    // window from that point, and the window must fit in the text and start and end on character
    // boundaries.
    if (m && at + 40 <= text.size() && is_char_boundary(text, at) && is_char_boundary(text, at + 40) &&
        std::string_view(lower).substr(at, 40).find("entry") != std::string_view::npos) {
      return EntryTime{*m, kSourceStated};
    }
  }
  return std::nullopt;
}

std::optional<double> bold_row_value(std::string_view text, std::string_view label) {
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> cells = split_on(line, '|');
    if (cells.size() < 3) continue;
    // cells[0] is whatever precedes the first '|'. So in "| Entry | **1,234.5** |", cells[1] is
    // the label and cells[2] is the value.
    if (!ascii_iequals(trim_white_space(cells[1]), label)) continue;
    std::string_view value = trim_white_space(cells[2]);
    std::size_t open = value.find("**");
    if (open == std::string_view::npos) continue;
    std::size_t close = value.find("**", open + 2);
    if (close == std::string_view::npos) continue;
    // Thousands commas are dropped, so "**1,234.5**" gives 1234.5. A row whose bold text does not
    // read is skipped, and later rows are tried.
    const std::string bare = remove_all(value.substr(open + 2, close - open - 2), ",");
    if (auto v = read_float(trim_white_space(bare))) return v;
  }
  return std::nullopt;
}

JournalNote parse_journal_entry(std::string_view file_name, std::string_view outcome, std::string_view text) {
  JournalNote n;
  n.file = std::string(file_name);
  n.outcome = std::string(outcome);
  const std::string_view stem = stem_of(file_name);
  const std::vector<std::string_view> parts = split_on(stem, '-');
  // For "YYYY-MM-DD-long-61250.md" the stem gives the date "YYYY-MM-DD", the side "long" and a
  // fallback entry of 61250.
  if (parts.size() >= 3) n.date = std::string(parts[0]) + "-" + std::string(parts[1]) + "-" + std::string(parts[2]);
  if (parts.size() >= 4) n.side = std::string(parts[3]);
  std::optional<double> fallback_entry;
  if (parts.size() >= 5) fallback_entry = read_float(parts[4]);

  n.title = std::string(stem);
  for (std::string_view line : split_lines(text)) {
    // The first line starting with "# " gives the title with "**" removed; without one, the stem
    // stands.
    if (line.size() >= 2 && line[0] == '#' && line[1] == ' ') {
      n.title = remove_all(line.substr(2), "**");
      break;
    }
  }

  const auto start = day_start_ms(n.date);
  const auto entry = find_entry_time(text);
  if (start && entry) {
    // The minutes found are added to the day's UTC midnight: 09:30 gives start + 570 * 60000.
    n.entry_ms = *start + entry->minutes * 60'000;
    n.entry_source = std::string(entry->source);
  } else {
    // With no time found, noon (43,200,000 ms) is used and the source is marked as a guess. With
    // no readable date, entry_ms stays empty.
    if (start) n.entry_ms = *start + 43'200'000;
    n.entry_source = std::string(kSourceGuess);
  }

  for (std::string_view label : kTargetLabels) {
    if (auto v = bold_row_value(text, label)) n.targets.push_back(*v);
  }
  n.entry_price = bold_row_value(text, "Entry");
  // The Entry row wins over the price taken from the file name.
  if (!n.entry_price) n.entry_price = fallback_entry;
  n.stop_price = bold_row_value(text, "Initial stop");
  n.markdown = std::string(text);
  return n;
}

std::vector<JournalNote> scan_trade_journal(const std::filesystem::path& research_dir) {
  static constexpr std::pair<const char*, const char*> kFolders[] = {{"successful trade history", "win"},
                                                                     {"failed trade history", "loss"}};
  std::vector<JournalNote> notes;
  for (const auto& [folder, outcome] : kFolders) {
    const std::filesystem::path dir = research_dir / folder;
    // A missing or unreadable folder is skipped rather than failing the whole scan.
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) continue;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // Only names ending in ".md" in exactly that case are read, and "readme.md" in any case is
      // skipped.
      if (name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
      if (ascii_iequals(name, "readme.md")) continue;
      auto bytes = store_detail::read_whole_file(dir / std::string(name));
      // Files that fail to read, or that are not valid UTF-8, are left out without notice.
      if (!bytes || !is_utf8(*bytes)) continue;
      // A name that is not UTF-8 is written with U+FFFD in its place by the JSON writer.
      notes.push_back(parse_journal_entry(name, outcome, *bytes));
    }
  }
  // Dates compare as text, which orders "YYYY-MM-DD" correctly. Because the sort is stable, wins
  // come before losses on equal dates.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const JournalNote& a, const JournalNote& b) { return a.date > b.date; });
  return notes;
}

std::string journal_answer(const std::vector<JournalNote>& notes) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("available", true);
  w.key("entries");
  w.begin_array();
  for (const JournalNote& n : notes) {
    w.begin_object();
    w.field("file", n.file);
    w.field("outcome", n.outcome);
    w.field("title", n.title);
    w.field("date", n.date);
    w.field("side", n.side);
    w.field("entry_price", n.entry_price);
    w.field("stop_price", n.stop_price);
    w.field("targets", n.targets);
    w.field("entry_ms", n.entry_ms);
    w.field("entry_source", n.entry_source);
    w.field("markdown", n.markdown);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace qel::journal
