#!/usr/bin/env bash
# Throughput of GET /api/health on the Release qel-server (client mode, against the loopback
# data-server stand-in) with nginx serving the same 34-byte answer as a static file as the floor,
# both pinned to the same cores, over HTTP/1.1 (wrk: keep-alive, 64 connections, 10 s) and h2c
# (h2load: a fixed request count over 64 connections). Prints requests/s, p99 and the ratios.
# Loopback only; every load is bounded in time or count.
#
#   bench/server_health.sh
#   QEL_BENCH_SERVER_CPUS=0-1 QEL_BENCH_CLIENT_CPUS=2-3 bench/server_health.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
server_cpus=${QEL_BENCH_SERVER_CPUS:-0-1}
client_cpus=${QEL_BENCH_CLIENT_CPUS:-2-3}
duration=${QEL_BENCH_SECONDS:-10}
h2_requests=${QEL_BENCH_H2_REQUESTS:-200000}
connections=64

# --- tools -------------------------------------------------------------------------------
missing=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}" >/dev/null
  # The package starts a system nginx on port 80; this benchmark runs its own.
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# Number of cores in a taskset list such as "0-1" or "0,2,4-5".
count_cpus() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
threads=$(count_cpus "$server_cpus")
client_threads=$(count_cpus "$client_cpus")

# --- build -------------------------------------------------------------------------------
# The Release build of scripts/bench (same directory, same options), so running this script
# through it or on its own never reconfigures another build.
build="${QEL_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target qel-server -j "${QEL_JOBS:-$(nproc)}" >/dev/null
server="$build/src/server/app/qel-server"

source "$root/bench/lib.sh"

# --- our server --------------------------------------------------------------------------
/usr/bin/python3 "$root/tools/dataserver-standin/standin.py" --port 0 >"$work/standin.port" \
  2>"$work/standin.log" &
pids+=($!)
for _ in $(seq 1 100); do
  standin_port=$(head -n 1 "$work/standin.port" 2>/dev/null || true)
  [ -n "$standin_port" ] && break
  sleep 0.1
done
[ -n "${standin_port:-}" ] || { echo "the data-server stand-in did not start" >&2; exit 1; }

qel_port=$(free_port)
mkdir -p "$work/data"
QEL_OFFLINE=1 SPDLOG_LEVEL=warn taskset -c "$server_cpus" "$server" --port "$qel_port" \
  --upstream "http://127.0.0.1:$standin_port" --config-dir "$root/examples/config" \
  --ui-dir "$root/examples/ui" --data-dir "$work/data" >"$work/qel.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$qel_port/api/health"

# --- nginx floor -------------------------------------------------------------------------
printf '%s' '{"ok":true,"service":"qel-server"}' >"$work/health"
chmod 644 "$work/health"
nginx_h1=$(free_port)
nginx_h2=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_h1;
    location = /api/health { alias $work/health; }
  }
  server {
    listen 127.0.0.1:$nginx_h2 http2;
    location = /api/health { alias $work/health; }
  }
}
EOF
taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_h1/api/health"

# --- loads -------------------------------------------------------------------------------
# "rps p99_ms" of wrk over HTTP/1.1 keep-alive.
run_h1() {
  local out rps p99
  out=$(taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${duration}s" \
    --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

# "rps p99_ms" of h2load over h2c with prior knowledge; p99 from its per-request log.
run_h2() {
  local out rps p99 log="$work/h2load.log"
  out=$(taskset -c "$client_cpus" timeout 120 h2load -n "$h2_requests" -c "$connections" -m 10 \
    -t "$client_threads" --log-file="$log" "$1")
  rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i == "req/s,") print $(i-1)}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", a[i]/1000}')
  echo "$rps $p99"
}

report() {  # protocol ours_rps ours_p99 floor_rps floor_p99
  awk -v p="$1" -v r="$2" -v q="$3" -v fr="$4" -v fq="$5" 'BEGIN {
    printf "%-4s qel-server  %10.0f req/s  p99 %7.3f ms\n", p, r, q
    printf "%-4s nginx       %10.0f req/s  p99 %7.3f ms\n", p, fr, fq
    printf "%-4s ratio       %10.2f x nginx req/s (goal >= 0.50), p99 %.2f x nginx\n", p, r / fr, (fq > 0 ? q / fq : 0)
  }'
}

echo "server cores $server_cpus ($threads threads), client cores $client_cpus, $connections connections"
read -r q1 q1p <<<"$(run_h1 "http://127.0.0.1:$qel_port/api/health")"
read -r n1 n1p <<<"$(run_h1 "http://127.0.0.1:$nginx_h1/api/health")"
report h1 "$q1" "$q1p" "$n1" "$n1p"
read -r q2 q2p <<<"$(run_h2 "http://127.0.0.1:$qel_port/api/health")"
read -r n2 n2p <<<"$(run_h2 "http://127.0.0.1:$nginx_h2/api/health")"
report h2c "$q2" "$q2p" "$n2" "$n2p"
