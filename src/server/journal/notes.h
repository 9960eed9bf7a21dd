#pragma once
// The operator's markdown trade notes under "research": one note per past trade, filed by
// outcome, read (never written) and listed with the figures the note states.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::journal {

struct JournalNote {
  std::string file;
  std::string outcome;  // "win" or "loss"
  std::string title;
  std::string date;
  std::string side;
  std::optional<double> entry_price;
  std::optional<double> stop_price;
  std::vector<double> targets;
  std::optional<std::int64_t> entry_ms;
  std::string entry_source;
  std::string markdown;
};

inline constexpr std::string_view kSourceMarkedBar = "the bar marked as the entry";
inline constexpr std::string_view kSourceWick = "the wick time in the session line";
inline constexpr std::string_view kSourceStated = "the stated entry time";
inline constexpr std::string_view kSourceGuess = "guess";

// Minutes of the day of the first clock time "HH:MM" at or after `start` (bytes).
std::optional<std::int64_t> find_clock_time(std::string_view text, std::size_t start);

struct EntryTime {
  std::int64_t minutes = 0;
  std::string_view source;  // one of the first three sources
};
std::optional<EntryTime> find_entry_time(std::string_view text);

// The bold value of the first table row labelled `label` (A-Z case ignored) that reads as a
// number.
std::optional<double> bold_row_value(std::string_view text, std::string_view label);

JournalNote parse_journal_entry(std::string_view file_name, std::string_view outcome, std::string_view text);

// The notes of "successful trade history" and "failed trade history" in `research_dir`, sorted
// by date descending (stable).
std::vector<JournalNote> scan_trade_journal(const std::filesystem::path& research_dir);

// The notes as the answer of GET /api/journal: {"available": true, "entries": [...]}.
std::string journal_answer(const std::vector<JournalNote>& notes);

}  // namespace qel::journal
