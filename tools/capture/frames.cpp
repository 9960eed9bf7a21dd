// The venues' frame shapes, as the feeds send them (extra keys included), and the trades they
// carry, computed from the generator's own values.
#include <cmath>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "capture/capture.h"
#include "core/civil_time.h"
#include "core/fnv.h"

namespace qel::capture {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// A trade whose receive time trails its exchange time by more than this is marked not kept, except
// on BinanceUsdm.
constexpr std::int64_t kMaxLagNs = 60'000'000'000;

// One row as generated: the venue-neutral values every encoder writes in its own way.
struct Row {
  std::int64_t exchange_ms = 0;
  std::int64_t exchange_ns = 0;  // exchange_ms x 1e6, except phemex (finer, exactly a double)
  std::int64_t price10 = 0;      // price in tenths
  std::int64_t q4 = 0;           // BTC size in 0.0001 steps
  std::int64_t contracts = 0;    // contract count for contract venues
  std::int64_t amount_usd = 0;   // deribit amount
  Side side = Side::Buy;
  // Taken from next_id_, so it rises by one per row across all frames of one generator; most
  // venues use it as the numeric trade id.
  std::uint64_t seq = 0;
  // Filled only by the BybitLinear encoder.
  std::string id_text;           // text ids
};

std::string price_text(std::int64_t p10) {
  // Tenths become decimal text, and a zero tenth is dropped: 650123 gives "65012.3" and 650120
  // gives "65012".
  if (p10 % 10 == 0) return std::to_string(p10 / 10);
  return fmt::format("{}.{}", p10 / 10, p10 % 10);
}
// Always four decimals: 15 gives "0.0015" and 20000 gives "2.0000".
std::string q4_text(std::int64_t q4) { return fmt::format("{}.{:04}", q4 / 10000, q4 % 10000); }

// ISO-8601 text of a millisecond time; with an offset the clock is the local time there.
std::string iso_text(std::int64_t ms, int offset_minutes) {
  std::int64_t local = ms + offset_minutes * 60'000LL;
  // Floor division puts times before 1970 on the previous day with a rest that is not negative.
  // For example, local −1 ms gives day −1 and rest 86,399,999, which prints as 23:59:59.999.
  std::int64_t days = local >= 0 ? local / 86'400'000 : -((-local + 86'399'999) / 86'400'000);
  std::int64_t rest = local - days * 86'400'000;
  CivilDate d = days_to_civil(days);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", d.year, d.month, d.day,
                              rest / 3'600'000, rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
  if (offset_minutes == 0) return s + "Z";
  char sign = offset_minutes < 0 ? '-' : '+';
  int m = std::abs(offset_minutes);
  // An offset of 480 minutes gives the suffix "+08:00".
  return s + fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

bool single_row(Venue v) {
  // Venues whose trade frames carry exactly one row. next() also gives them a mean of 1 row per
  // frame in place of 2.5.
  return v == Venue::BinanceUsdm || v == Venue::KrakenFutures || v == Venue::Bitfinex;
}

double contract_size(Venue v) {
  // Multiplier from a contract count to the size written into the expected trade. It is 0 for
  // venues whose size is taken from q4 in place of contracts.
  switch (v) {
    case Venue::Okx: return 0.01;
    case Venue::Blofin: return 0.001;
    case Venue::GateFutures:
    case Venue::Mexc: return 0.0001;
    default: return 0;
  }
}

std::string_view trade_symbol(Venue v) {
  // Symbol passed to make_instrument for the expected trades.
  switch (v) {
    case Venue::BinanceUsdm: return "BTCUSDT";
    case Venue::GateFutures: return "BTC_USDT";
    case Venue::BybitLinear: return "BTCUSDT";
    case Venue::Hyperliquid: return "BTC";
    case Venue::Okx: return "BTC-USDT-SWAP";
    case Venue::HtxSwap: return "BTC-USDT";
    case Venue::Phemex: return "BTCUSDT";
    case Venue::Deribit: return "BTC-PERPETUAL";
    case Venue::KrakenFutures: return "PF_XBTUSD";
    case Venue::Blofin: return "BTC-USDT";
    case Venue::Bitunix: return "BTCUSDT";
    case Venue::Mexc: return "BTC_USDT";
    case Venue::Bitget: return "BTCUSDT";
    case Venue::Bingx: return "BTC-USDT";
    case Venue::CryptoCom: return "BTCUSD-PERP";
    case Venue::Bitfinex: return "tBTCF0:USTF0";
    default: return "BTC";
  }
}

const char* word(Side s, const char* buy, const char* sell) { return s == Side::Buy ? buy : sell; }

}  // namespace

// The state mixes the seed with the venue, so each venue draws its own stream and a given seed
// repeats the same output. Receive times start at start_ns and strictly grow from there.
FrameGenerator::FrameGenerator(const GeneratorConfig& config, std::int64_t start_ns)
    : config_(config),
      state_(config.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(config.venue) + 1),
      now_ns_(start_ns) {}

std::uint64_t FrameGenerator::random() {
  // splitmix64: the same sequence on every platform for a given seed.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The top 53 bits are scaled by 2^-53, giving a value in [0, 1) that never reaches 1. So 1 -
// uniform() in next() is never 0 and the log stays finite.
double FrameGenerator::uniform() { return static_cast<double>(random() >> 11) * 0x1.0p-53; }

void FrameGenerator::next(CaptureLine& line, std::vector<EncodedTrade>& trades) {
  // Receive gaps are exponential with a mean of rows_mean / rate seconds, so trades average the
  // configured rate. Multi-row frames carry 1 to 4 rows, a mean of 2.5. For example, rate 10 on a
  // multi-row venue gives a mean gap of 250,000,000 ns.
  double rows_mean = single_row(config_.venue) ? 1.0 : 2.5;
  // A rate that is not positive falls back to 1, so the mean gap stays finite.
  double rate = config_.trades_per_second > 0 ? config_.trades_per_second : 1;
  double mean_gap_ns = 1e9 * rows_mean / rate;
  std::int64_t gap = static_cast<std::int64_t>(-std::log(1 - uniform()) * mean_gap_ns);
  // A zero gap is raised to 1 ns so receive times strictly grow, which the hour-file loop of
  // write_capture depends on.
  now_ns_ += gap > 0 ? gap : 1;
  line.receive_ns = now_ns_;
  // Cleared first because every encoder appends to the frame.
  line.frame.clear();
  // A share of 0 never picks a non-trade frame, because uniform() is never below 0; a share of 1
  // always does.
  if (uniform() < config_.non_trade_share) {
    other_frame(line);
  } else {
    trade_frame(line, trades);
  }
}

void FrameGenerator::trade_frame(CaptureLine& line, std::vector<EncodedTrade>& trades) {
  const Venue v = config_.venue;
  const std::int64_t recv_ms = now_ns_ / kNsPerMs;
  // Every random() and uniform() call advances the one shared state. Adding, removing or
  // reordering a draw changes every later frame written for the same seed.
  int n = single_row(v) ? 1 : 1 + static_cast<int>(random() % 4);
  std::vector<Row> rows(static_cast<std::size_t>(n));
  // The base price moves with the receive second: 65000.0 plus 0 to 199.9 from the second modulo
  // 2000. Each row then varies by at most ±1.0 around it.
  const std::int64_t base_p10 = 650'000 + static_cast<std::int64_t>((now_ns_ / 1'000'000'000) % 2000);
  for (Row& r : rows) {
    double u = uniform();
    std::int64_t lag_ms;
    // Each row draws its own lag. With probability late_share the lag is 60.001 to 180.000 s,
    // which is beyond kMaxLagNs. Otherwise, 1% of rows get an exchange time 1 to 50 ms after
    // receive, and the rest lag 1 to 250 ms.
    if (u < config_.late_share) {
      lag_ms = 60'001 + static_cast<std::int64_t>(random() % 120'000);
    } else if (uniform() < 0.01) {
      lag_ms = -1 - static_cast<std::int64_t>(random() % 50);  // venue clock ahead of ours
    } else {
      lag_ms = 1 + static_cast<std::int64_t>(random() % 250);
    }
    r.exchange_ms = recv_ms - lag_ms;
    r.exchange_ns = r.exchange_ms * kNsPerMs;
    if (v == Venue::Phemex) {
      // Nanosecond times travel as floats: keep them exactly representable.
      r.exchange_ns = (r.exchange_ns + static_cast<std::int64_t>(random() % kNsPerMs)) & ~std::int64_t{255};
    }
    r.price10 = base_p10 + static_cast<std::int64_t>(random() % 21) - 10;
    r.q4 = 1 + static_cast<std::int64_t>(random() % 20'000);
    r.contracts = 1 + static_cast<std::int64_t>(random() % 500);
    r.amount_usd = 10 * (1 + static_cast<std::int64_t>(random() % 1000));
    r.side = random() % 2 ? Side::Sell : Side::Buy;
    r.seq = next_id_++;
  }

  // Appends to line.frame, so formatted pieces and += pieces interleave in call order.
  auto out = std::back_inserter(line.frame);
  // Records the trade a parser should produce from a row. Price and size are in billionths, so
  // price10 650123 becomes 65,012,300,000,000. The receive time is the frame's. kept is false when
  // the lag exceeds 60 s, except on BinanceUsdm, where every row is kept.
  auto expect = [&](const Row& r, std::int64_t size_units, std::uint64_t id) {
    EncodedTrade e;
    e.trade.exchange_ns = r.exchange_ns;
    e.trade.receive_ns = now_ns_;
    e.trade.price = Decimal{r.price10 * 100'000'000};
    e.trade.size = Decimal{size_units};
    e.trade.trade_id = id;
    e.trade.instrument = *make_instrument(v, trade_symbol(v));
    e.trade.side = r.side;
    std::int64_t lag = now_ns_ - r.exchange_ns;
    e.kept = v == Venue::BinanceUsdm || lag <= kMaxLagNs;
    trades.push_back(e);
  };
  auto contract_units = [&](const Row& r) {
    // Contracts times contract size, rounded to billionths. For example, Okx 37 contracts × 0.01
    // gives 370,000,000.
    return static_cast<std::int64_t>(std::llround((static_cast<double>(r.contracts) * contract_size(v)) * 1e9));
  };
  // A comma goes before every array element except the first.
  auto sep = [&](std::size_t i) { return i == 0 ? "" : ","; };

  switch (v) {
    case Venue::BinanceUsdm: {
      const Row& r = rows[0];
      fmt::format_to(out,
                     R"({{"e":"trade","E":{},"T":{},"s":"BTCUSDT","t":{},"p":"{}","q":"{}","X":"MARKET","m":{}}})",
                     recv_ms, r.exchange_ms, r.seq, price_text(r.price10), q4_text(r.q4),
                     r.side == Side::Sell ? "true" : "false");
      // The m flag is written true for sells. q4 ten-thousandths × 100,000 gives the size in
      // billionths.
      expect(r, r.q4 * 100'000, r.seq);
      break;
    }
    case Venue::BybitLinear: {
      fmt::format_to(out, R"({{"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":{},"data":[)", recv_ms);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        Row& r = rows[i];
        // The text id is built from four fresh draws in a UUID-like shape. Because it is not
        // numeric, the expected id is its FNV-1a hash.
        r.id_text = fmt::format("{:08x}-{:04x}-5{:03x}-9a1b-{:012x}", random() >> 32, random() >> 48,
                                random() >> 52, random() >> 16);
        fmt::format_to(out, R"({}{{"T":{},"s":"BTCUSDT","S":"{}","v":"{}","p":"{}","L":"PlusTick","i":"{}","BT":false}})",
                       sep(i), r.exchange_ms, word(r.side, "Buy", "Sell"), q4_text(r.q4), price_text(r.price10), r.id_text);
        expect(r, r.q4 * 100'000, fnv1a64(r.id_text));
      }
      line.frame += "]}";
      break;
    }
    case Venue::Okx:
    case Venue::Blofin: {
      // Both venues share one layout; only the instrument and the price and size key names differ.
      bool okx = v == Venue::Okx;
      std::string_view inst = okx ? "BTC-USDT-SWAP" : "BTC-USDT";
      fmt::format_to(out, R"({{"arg":{{"channel":"trades","instId":"{}"}},"data":[)", inst);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        fmt::format_to(out, R"({}{{"instId":"{}","tradeId":"{}","{}":"{}","{}":"{}","side":"{}","ts":"{}","count":"1"}})",
                       sep(i), inst, r.seq, okx ? "px" : "price", price_text(r.price10),
                       okx ? "sz" : "size", r.contracts, word(r.side, "buy", "sell"), r.exchange_ms);
        expect(r, contract_units(r), r.seq);
      }
      line.frame += "]}";
      break;
    }
    case Venue::Bitget: {
      line.frame += R"({"action":"update","arg":{"instType":"USDT-FUTURES","channel":"trade","instId":"BTCUSDT"},"data":[)";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The id travels as a string offset from seq, and the expected id is its hash.
        std::string id = std::to_string(1'000'000'000'000 + r.seq);
        fmt::format_to(out, R"({}{{"ts":"{}","price":"{}","size":"{}","side":"{}","tradeId":"{}"}})", sep(i),
                       r.exchange_ms, price_text(r.price10), q4_text(r.q4), word(r.side, "buy", "sell"), id);
        expect(r, r.q4 * 100'000, fnv1a64(id));
      }
      fmt::format_to(out, R"(],"ts":{}}})", recv_ms);
      break;
    }
    case Venue::GateFutures: {
      fmt::format_to(out, R"({{"time":{},"time_ms":{},"channel":"futures.trades","event":"update","result":[)",
                     recv_ms / 1000, recv_ms);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The side travels only as the sign of the size. The create_time_ms fraction is a random
        // draw that does not enter the expected exchange time.
        std::int64_t signed_size = r.side == Side::Sell ? -r.contracts : r.contracts;
        fmt::format_to(out, R"({}{{"size":{},"id":{},"create_time":{},"create_time_ms":{}.{:03},"price":"{}","contract":"BTC_USDT","is_internal":false}})",
                       sep(i), signed_size, r.seq, r.exchange_ms / 1000, r.exchange_ms, random() % 900,
                       price_text(r.price10));
        expect(r, contract_units(r), r.seq);
      }
      line.frame += "]}";
      break;
    }
    case Venue::Mexc: {
      // A single row is written as a bare object and several rows as an array.
      bool list = rows.size() > 1;
      line.frame += R"({"channel":"push.deal","data":)";
      if (list) line.frame += "[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        int code = r.side == Side::Buy ? 1 : 2;
        // Only about one row in four carries an id. Without one, the expected id hashes the time,
        // price text, contract count and side code concatenated.
        bool with_id = random() % 4 == 0;
        std::string id = with_id ? std::to_string(r.seq) : std::string();
        fmt::format_to(out, R"({}{{"M":1,"O":1,"T":{},"p":{},"t":{},"v":{}{}}})", sep(i), code,
                       price_text(r.price10), r.exchange_ms, r.contracts,
                       with_id ? R"(,"i":")" + id + "\"" : std::string());
        std::uint64_t trade_id =
            with_id ? fnv1a64(id)
                    : fnv1a64(fmt::format("{}{}{}{}", r.exchange_ms, price_text(r.price10), r.contracts, code));
        expect(r, contract_units(r), trade_id);
      }
      if (list) line.frame += "]";
      fmt::format_to(out, R"(,"symbol":"BTC_USDT","ts":{}}})", recv_ms);
      break;
    }
    case Venue::Bingx: {
      line.frame += R"({"code":0,"dataType":"BTC-USDT@trade","data":[)";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The frame has no trade id, so the expected id hashes time, price, size and the m flag as
        // written.
        const char* m = r.side == Side::Sell ? "true" : "false";
        fmt::format_to(out, R"({}{{"q":"{}","p":"{}","T":{},"m":{},"s":"BTC-USDT"}})", sep(i), q4_text(r.q4),
                       price_text(r.price10), r.exchange_ms, m);
        expect(r, r.q4 * 100'000,
               fnv1a64(fmt::format("{}{}{}{}", r.exchange_ms, price_text(r.price10), q4_text(r.q4), m)));
      }
      line.frame += "]}";
      break;
    }
    case Venue::Bitunix: {
      fmt::format_to(out, R"({{"ch":"trade","symbol":"BTCUSDT","ts":{},"data":[)", recv_ms);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // About one row in eight is stamped with a +08:00 local clock. The expected id hashes the
        // text as written, so the same instant gets a different id under the other offset.
        std::string t = iso_text(r.exchange_ms, random() % 8 == 0 ? 480 : 0);
        const char* s = word(r.side, "buy", "sell");
        fmt::format_to(out, R"({}{{"t":"{}","p":"{}","v":"{}","s":"{}"}})", sep(i), t, price_text(r.price10),
                       q4_text(r.q4), s);
        expect(r, r.q4 * 100'000, fnv1a64(t + price_text(r.price10) + q4_text(r.q4) + s));
      }
      line.frame += "]}";
      break;
    }
    case Venue::Hyperliquid: {
      line.frame += R"({"channel":"trades","data":[)";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // B marks a buy and A a sell. The hash and users fields are random and stay out of the
        // expectation.
        fmt::format_to(out, R"({}{{"coin":"BTC","side":"{}","px":"{}","sz":"{}","time":{},"hash":"0x{:016x}","tid":{},"users":["0x{:08x}","0x{:08x}"]}})",
                       sep(i), word(r.side, "B", "A"), price_text(r.price10), q4_text(r.q4), r.exchange_ms,
                       random(), r.seq, random() >> 32, random() >> 32);
        expect(r, r.q4 * 100'000, r.seq);
      }
      line.frame += "]}";
      break;
    }
    case Venue::Phemex: {
      // The frame sequence is the first row's seq. Times travel in nanoseconds, and the expected
      // id is the absolute exchange_ns.
      fmt::format_to(out, R"({{"sequence":{},"symbol":"BTCUSDT","trades_p":[)", rows[0].seq);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        fmt::format_to(out, R"({}[{},"{}","{}","{}"])", sep(i), r.exchange_ns, word(r.side, "Buy", "Sell"),
                       price_text(r.price10), q4_text(r.q4));
        expect(r, r.q4 * 100'000, static_cast<std::uint64_t>(r.exchange_ns < 0 ? -r.exchange_ns : r.exchange_ns));
      }
      line.frame += R"(],"type":"incremental"})";
      break;
    }
    case Venue::HtxSwap: {
      // The tick id and ts repeat the first row's values.
      fmt::format_to(out, R"({{"ch":"market.BTC-USDT.trade.detail","ts":{},"tick":{{"id":{},"ts":{},"data":[)",
                     recv_ms, rows[0].seq, rows[0].exchange_ms);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // amount carries the raw q4 count, while quantity carries its decimal text; the expected
        // size comes from q4.
        fmt::format_to(out, R"({}{{"amount":{},"quantity":{},"trade_turnover":{},"ts":{},"id":{},"price":{},"direction":"{}"}})",
                       sep(i), r.q4, q4_text(r.q4), r.q4 * 6, r.exchange_ms, r.seq, price_text(r.price10),
                       word(r.side, "buy", "sell"));
        expect(r, r.q4 * 100'000, r.seq);
      }
      line.frame += "]}}";
      break;
    }
    case Venue::Deribit: {
      line.frame += R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"trades.BTC-PERPETUAL.raw","data":[)";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // trade_id is seq plus 300,000,000 as text, but the expected id is seq. The mark and index
        // prices sit 0.3 above and 0.7 below the trade price.
        fmt::format_to(out, R"({}{{"trade_seq":{},"trade_id":"{}","timestamp":{},"tick_direction":{},"price":{},"mark_price":{},"instrument_name":"BTC-PERPETUAL","index_price":{},"direction":"{}","amount":{}}})",
                       sep(i), r.seq, r.seq + 300'000'000, r.exchange_ms, random() % 4, price_text(r.price10),
                       price_text(r.price10 + 3), price_text(r.price10 - 7), word(r.side, "buy", "sell"), r.amount_usd);
        // The expected size is the USD amount divided by the price, in billionths. For example,
        // 100 USD at 65000.0 gives llround(100 / 65000 × 1e9) = 1,538,462.
        double p = static_cast<double>(r.price10 * 100'000'000) / 1e9;
        expect(r, std::llround((static_cast<double>(r.amount_usd) / p) * 1e9), r.seq);
      }
      line.frame += "]}}";
      break;
    }
    case Venue::KrakenFutures: {
      const Row& r = rows[0];
      // uid is a random draw and is not part of the expectation.
      fmt::format_to(out, R"({{"feed":"trade","product_id":"PF_XBTUSD","uid":"{:016x}","side":"{}","type":"fill","seq":{},"time":{},"qty":{},"price":{}}})",
                     random(), word(r.side, "buy", "sell"), r.seq, r.exchange_ms, q4_text(r.q4), price_text(r.price10));
      expect(r, r.q4 * 100'000, r.seq);
      break;
    }
    case Venue::Bitfinex: {
      const Row& r = rows[0];
      // Size is unquoted and carries a minus sign for sells.
      fmt::format_to(out, R"([17470,"te",[{},{},{}{},{}]])", r.seq, r.exchange_ms, r.side == Side::Sell ? "-" : "",
                     q4_text(r.q4), price_text(r.price10));
      expect(r, r.q4 * 100'000, r.seq);
      break;
    }
    case Venue::CryptoCom: {
      line.frame += R"({"id":-1,"method":"subscribe","code":0,"result":{"instrument_name":"BTCUSD-PERP","subscription":"trade.BTCUSD-PERP","channel":"trade","data":[)";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The id travels as a string offset from seq, and the expected id is its hash.
        std::string id = std::to_string(4'000'000'000'000 + r.seq);
        fmt::format_to(out, R"({}{{"d":"{}","t":{},"p":"{}","q":"{}","s":"{}","i":"BTCUSD-PERP"}})", sep(i), id,
                       r.exchange_ms, price_text(r.price10), q4_text(r.q4), word(r.side, "BUY", "SELL"));
        expect(r, r.q4 * 100'000, fnv1a64(id));
      }
      line.frame += "]}}";
      break;
    }
    // A venue without a case gets an empty frame and no trades.
    default:
      break;
  }
}

// Builds frames without trades. One draw picks one of two shapes per venue. No EncodedTrade is
// recorded for any of them, including the aggTrade and snapshot shapes that hold prices.
void FrameGenerator::other_frame(CaptureLine& line) {
  const std::int64_t ms = now_ns_ / kNsPerMs;
  const std::uint64_t pick = random() % 2;
  auto out = std::back_inserter(line.frame);
  switch (config_.venue) {
    case Venue::BinanceUsdm:
      if (pick) line.frame = R"({"result":null,"id":1})";
      else fmt::format_to(out, R"({{"e":"aggTrade","E":{},"a":1,"s":"BTCUSDT","p":"65000.1","q":"0.1","f":1,"l":2,"T":{},"m":true}})", ms, ms);
      break;
    case Venue::BybitLinear:
      if (pick) line.frame = R"({"success":true,"ret_msg":"pong","conn_id":"c0ffee","op":"ping"})";
      else fmt::format_to(out, R"({{"topic":"orderbook.1.BTCUSDT","type":"delta","ts":{},"data":{{"s":"BTCUSDT","b":[["65000.1","1"]],"a":[],"u":1,"seq":2}}}})", ms);
      break;
    case Venue::Okx:
      if (pick) line.frame = R"({"event":"subscribe","arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"connId":"a4d3ae55"})";
      else line.frame = "pong";
      break;
    case Venue::Blofin:
      if (pick) line.frame = R"({"event":"subscribe","arg":{"channel":"trades","instId":"BTC-USDT"}})";
      else line.frame = "pong";
      break;
    case Venue::Bitget:
      if (pick) line.frame = R"({"event":"subscribe","arg":{"instType":"USDT-FUTURES","channel":"trade","instId":"BTCUSDT"}})";
      else line.frame = "pong";
      break;
    case Venue::GateFutures:
      if (pick) fmt::format_to(out, R"({{"time":{},"channel":"futures.trades","event":"subscribe","result":{{"status":"success"}}}})", ms / 1000);
      else fmt::format_to(out, R"({{"time":{},"channel":"futures.pong","event":"","result":null}})", ms / 1000);
      break;
    case Venue::Mexc:
      if (pick) fmt::format_to(out, R"({{"channel":"pong","data":{}}})", ms);
      else fmt::format_to(out, R"({{"channel":"rs.sub.deal","data":"success","ts":{}}})", ms);
      break;
    case Venue::Bingx:
      if (pick) line.frame = R"({"id":"5e1b","code":0,"msg":"","dataType":"","data":null})";
      else line.frame = "Ping";
      break;
    case Venue::Bitunix:
      if (pick) fmt::format_to(out, R"({{"op":"pong","pong":{},"ping":{}}})", ms / 1000, ms / 1000);
      else line.frame = R"({"op":"connect","data":{"result":true}})";
      break;
    case Venue::Hyperliquid:
      if (pick) line.frame = R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"trades","coin":"BTC"}}})";
      else line.frame = R"({"channel":"pong"})";
      break;
    case Venue::Phemex:
      if (pick) line.frame = R"({"error":null,"id":1,"result":{"status":"success"}})";
      else fmt::format_to(out, R"({{"sequence":1,"symbol":"BTCUSDT","trades_p":[[{},"Buy","65000.5","0.01"]],"type":"snapshot"}})", ms * kNsPerMs);
      break;
    case Venue::HtxSwap:
      if (pick) fmt::format_to(out, R"({{"ping":{}}})", ms);
      else fmt::format_to(out, R"({{"id":"id1","status":"ok","subbed":"market.BTC-USDT.trade.detail","ts":{}}})", ms);
      break;
    case Venue::Deribit:
      if (pick) line.frame = R"({"jsonrpc":"2.0","id":1,"result":["trades.BTC-PERPETUAL.raw"]})";
      else line.frame = R"({"jsonrpc":"2.0","method":"heartbeat","params":{"type":"test_request"}})";
      break;
    case Venue::KrakenFutures:
      if (pick) line.frame = R"({"event":"subscribed","feed":"trade","product_ids":["PF_XBTUSD"]})";
      else line.frame = R"({"feed":"trade_snapshot","product_id":"PF_XBTUSD","trades":[]})";
      break;
    case Venue::Bitfinex:
      if (pick) line.frame = R"([17470,"hb"])";
      else line.frame = R"({"event":"info","version":2,"serverId":"x","platform":{"status":1}})";
      break;
    case Venue::CryptoCom:
      if (pick) fmt::format_to(out, R"({{"id":{},"method":"public/heartbeat","code":0}})", ms);
      else line.frame = R"({"id":1,"method":"subscribe","code":0})";
      break;
    default:
      // A venue without a case gets an empty JSON object.
      line.frame = "{}";
      break;
  }
}

}  // namespace qel::capture
