#!/usr/bin/env bash
# GET /api/footprint?timeframe=1m on the Release qel-server in client mode, end to end: the
# server (QEL_OFFLINE, live bars from the recorder simulator) joins its own bars with a
# generated 5,000-bar history (~20 MB) from a loopback stand-in data server
# (bench/footprint_standin.py). Figures, in one run:
#   J  p50 of the joined request through qel-server
#   F  p50 of fetching the same history bytes straight from the stand-in (floor: the bytes once)
#   L  p50 of the same request through qel-server while the stand-in answers 503 (this
#      machine's answer alone)
#   W  p50 of GET /api/footprint/?timeframe=1m through qel-server: the same bytes forwarded
#      whole (fetched by the server's HTTP client and relayed, no join), for where the time goes
#   J / (F + L)        goal <= 3
#   peak RSS of the server after 4 concurrent joined requests / history size   goal < 12
# then the in-process join against a plain copy of the same bytes (bench_upstream_join).
# Loopback only; every load is bounded by a request count.
#
#   scripts/bench footprint_client
#   QEL_BENCH_REQUESTS=41 bench/footprint_client.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
requests=${QEL_BENCH_REQUESTS:-21}

# --- build (the Release build of scripts/bench: same directory, same options) --------------
build="${QEL_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target qel-server qel-recorder-sim bench_upstream_join -j "${QEL_JOBS:-$(nproc)}" >/dev/null
server="$build/src/server/app/qel-server"
recorder="$build/tools/recorder-sim/qel-recorder-sim"

source "$root/bench/lib.sh"

# --- the stand-in data server ---------------------------------------------------------------
/usr/bin/python3 "$root/bench/footprint_standin.py" --port 0 --bars 5000 >"$work/standin.port" \
  2>"$work/standin.log" &
pids+=($!)
standin_port=
for _ in $(seq 1 600); do
  standin_port=$(head -n 1 "$work/standin.port" 2>/dev/null || true)
  [ -n "$standin_port" ] && break
  sleep 0.1
done
[ -n "$standin_port" ] || { echo "the stand-in data server did not start" >&2; cat "$work/standin.log" >&2; exit 1; }
standin="http://127.0.0.1:$standin_port"
wait_for "$standin/_bench/size"
history_bytes=$(curl -s "$standin/_bench/size")

# --- the recorder simulator, then the server -------------------------------------------------
mkdir -p "$work/data"
"$recorder" --data-dir "$work/data" --backfill 600 >"$work/recorder.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -d "$work/data/raw/binance-usdm/BTCUSDT/trades" ] && break
  sleep 0.1
done
[ -d "$work/data/raw/binance-usdm/BTCUSDT/trades" ] || { echo "the recorder simulator did not start" >&2; exit 1; }

qel_port=$(free_port)
QEL_OFFLINE=1 "$server" --port "$qel_port" --upstream "$standin" --config-dir "$root/examples/config" \
  --ui-dir "$root/examples/ui" --data-dir "$work/data" >"$work/qel.log" 2>&1 &
server_pid=$!
pids+=($server_pid)
qel="http://127.0.0.1:$qel_port"
wait_for "$qel/api/health"

target="/api/footprint?timeframe=1m"

# Seconds of one request (the body read whole and dropped).
timed() { curl -s -o /dev/null -w '%{time_total}\n' "$1"; }
p50() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The joined reply must really be joined (live bars over the history).
check=$(curl -s "$qel$target" | head -c 100000000 | /usr/bin/python3 -c '
import json, sys
v = json.load(sys.stdin)
j = v.get("joined") or {}
print(j.get("history_bars", 0), j.get("live_bars", 0))')
read -r kept live_bars <<<"$check"
if [ "${live_bars:-0}" -lt 1 ]; then
  echo "the joined reply has no live bars (is the recorder simulator writing?)" >&2
  exit 1
fi

: >"$work/j"; : >"$work/f"; : >"$work/l"; : >"$work/w"
for _ in $(seq 1 "$requests"); do
  timed "$qel$target" >>"$work/j"
  timed "$standin$target" >>"$work/f"
  timed "$qel/api/footprint/?timeframe=1m" >>"$work/w"
done
curl -s -o /dev/null -X POST "$standin/_bench/status?code=503"
alone=$(curl -s "$qel$target" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin).get("source",""))')
case "$alone" in
  "Only live data"*) ;;
  *) echo "with the stand-in answering 503 the reply is not this machine's alone: $alone" >&2; exit 1 ;;
esac
for _ in $(seq 1 "$requests"); do timed "$qel$target" >>"$work/l"; done
curl -s -o /dev/null -X POST "$standin/_bench/status?code=200"

# Four joined requests at once, then the server's peak resident size.
concurrent=()
for _ in 1 2 3 4; do
  curl -s -o /dev/null "$qel$target" &
  concurrent+=($!)
done
for pid in "${concurrent[@]}"; do wait "$pid"; done
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
slow=$(grep -c "slow request" "$work/qel.log" || true)

J=$(p50 <"$work/j"); F=$(p50 <"$work/f"); L=$(p50 <"$work/l"); W=$(p50 <"$work/w")
awk -v j="$J" -v f="$F" -v l="$L" -v w="$W" -v n="$requests" -v hb="$history_bytes" -v kb="$peak_kb" \
  -v kept="$kept" -v live="$live_bars" -v slow="$slow" 'BEGIN {
  printf "history %.1f MB (%d history bars kept, %d live bars), %d requests each\n", hb / 1e6, kept, live, n
  printf "J joined through qel-server          p50 %8.1f ms\n", j * 1000
  printf "F the same bytes from the stand-in   p50 %8.1f ms  (floor)\n", f * 1000
  printf "L this machine alone (stand-in 503)  p50 %8.1f ms  (floor)\n", l * 1000
  printf "W the same bytes forwarded whole   p50 %8.1f ms  (no join)\n", w * 1000
  printf "J / (F + L)  %.2f  (goal <= 3); J / W %.2f\n", j / (f + l), j / w
  printf "peak RSS after 4 concurrent joined requests %.1f MB = %.1f x the history (goal < 12)\n", kb * 1024 / 1e6, kb * 1024 / hb
  printf "\"slow request\" lines in the server log: %d\n", slow
}'

echo "== in-process join against a plain copy of the same bytes"
"$build/bench/bench_upstream_join"
