#pragma once
// One raised alert and the sounds the page knows.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel {
class JsonWriter;
}

namespace qel::notify {

// The sounds of the page, in the order it lists them.
enum class AlarmSound : std::uint8_t {
  UpSideLevelHit,
  DownSideLevelHit,
  NightSound_Up,
  NightSound_Down,
  OrderFilled,
  TakeProfitHit,
  PartialStopLossHit,
  FullPosititionStoppedOut,  // the page's file name, spelling included
  AlertsAreBlind,
  StopMoved,
};

inline constexpr std::array<std::string_view, 10> kAlarmSoundNames = {
    "UpSideLevelHit", "DownSideLevelHit",   "NightSound_Up",           "NightSound_Down", "OrderFilled",
    "TakeProfitHit",  "PartialStopLossHit", "FullPosititionStoppedOut", "AlertsAreBlind",  "StopMoved",
};

constexpr std::string_view alarm_sound_name(AlarmSound s) { return kAlarmSoundNames[static_cast<std::size_t>(s)]; }

// The sound of the alarms that the test and confirmation routes send straight to one channel.
inline constexpr std::string_view kDirectAlarmSound = "alert";

struct Alarm {
  std::uint64_t id = 0;    // the feed's id, from 1; 0 until push_alarm gives one
  std::int64_t at_ms = 0;  // when the producer raised it, ms since 1970
  std::string kind;        // an alarm-kind id ("auto-risk")
  std::string sound;       // an AlarmSound name, or "alert"
  std::string title;
  std::string body;
  bool popup = false;
  bool play = false;
};

// {"id","at_ms","kind","sound","title","body","popup","play"}.
void write_json(JsonWriter& w, const Alarm& alarm);

// The text most senders carry: the title, plus a line feed and the body when the body is not
// empty.
std::string alarm_text(const Alarm& alarm);

}  // namespace qel::notify
