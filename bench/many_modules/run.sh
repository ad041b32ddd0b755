#!/usr/bin/env bash
# 200 modules of 64 KiB installed into a fresh folder by a whole silent run of the installer
# (time beyond its one-second delay), against one `curl --parallel --parallel-max 8` process
# fetching the 200 files into a fresh folder. With ROUND_TRIP_MS, both reach the server
# through a relay that adds that round trip (bench/proxy/delay_proxy.cc): a link across a
# country is about 50 ms. With https, the server is the system's nginx over https with
# HTTP/2 on, the installer runs with ZEMBRANT_HTTP=HTTP_VERSION (default 2), and the
# yardstick is one `curl --http2 --parallel` process. BENCH_SERVER=python or nginx serves
# plain http from Python's http.server (as scripts/demo does: one answer per connection, a
# listen queue of 5) or from the system's nginx in place of the sendfile server. Alternating
# runs, medians.
# Usage: bench/many_modules/run.sh [BUILD_DIR] [RUNS] [ROUND_TRIP_MS] [https [HTTP_VERSION]]
set -euo pipefail
build=${1:-}
runs=${2:-5}
round_trip=${3:-0}
scheme=${4:-http}
http_version=${5:-2}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" 200 m 64K
peer=(curl --parallel --parallel-max 8)
goal=$([ "$round_trip" -gt 0 ] && echo 1.5 || echo 1.2)
link="loopback"
case "${BENCH_SERVER:-}" in
  python) serve_python && link="Python's http.server, loopback" ;;
  nginx) serve_nginx && link="nginx, loopback" ;;
  "") ;;
  *) echo "BENCH_SERVER is python or nginx" >&2 && exit 2 ;;
esac
if [ "$scheme" = https ]; then
  serve_nginx https
  installer_env+=("ZEMBRANT_HTTP=$http_version")
  peer=(curl --http2 --parallel)
  goal=1.0
  link="https from nginx, ZEMBRANT_HTTP=$http_version, loopback"
fi
if [ "$round_trip" -gt 0 ]; then
  through_proxy "$round_trip"
  link="$link + ${round_trip} ms round trip"
fi
urls=()
for ((i = 1; i <= 200; i++)); do urls+=("$base/m$i"); done

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m200" "$work/serve/m200" || { echo "modules not installed" >&2; exit 1; }
  installer_figures="$took $peak"
  fresh "$work/peer"
  timed "${peer[@]}" ${tls_ca:+--cacert "$tls_ca"} -sSf --no-progress-meter --output-dir "$work/peer" \
    --remote-name-all "${urls[@]}"
  cmp -s "$work/peer/m200" "$work/serve/m200" || { echo "curl's files differ" >&2; exit 1; }
  record "$r" "$installer_figures" "$took $peak"
done
summary "installer, 200 modules of 64 KiB ($link)" "${peer[*]}" "ratio <= $goal"
