#!/usr/bin/env bash
# 200 modules of 64 KiB (BENCH_MODULES of BENCH_MODULE_SIZE, a size as head -c takes it)
# installed into a fresh folder by a whole silent run of the installer (time beyond its
# one-second delay), against one `curl --parallel --parallel-max 8` process fetching the same
# files into a fresh folder; curl reads its URLs from a config file (-K), since tens of
# thousands of them would not fit on a command line. With ROUND_TRIP_MS, both reach the server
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
modules=${BENCH_MODULES:-200}
module_size=${BENCH_MODULE_SIZE:-64K}
source "$(dirname "$0")/../common.sh" Zembrant_installer
manifest "$work/manifest" "$modules" m
# The modules' random bytes, written by one process rather than one per module.
python3 - "$work/serve" "$modules" "$(numfmt --from=iec "$module_size")" <<'PY'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(1, count + 1):
    with open(os.path.join(folder, f"m{i}"), "wb") as module:
        module.write(os.urandom(size))
PY
peer=(curl --parallel --parallel-max 8)
goal=$([ "$round_trip" -gt 0 ] && echo 1.5 || echo 1.2)
# Tens of thousands of small modules: the cost per module stays as at a few hundred.
if [ "$modules" -gt 1000 ]; then goal="1.3, peak <= 64 MiB"; fi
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
seq -f "url = \"$base/m%g\"" 1 "$modules" >"$work/urls"

for ((r = 1; r <= runs; r++)); do
  run_installer "$work/manifest"
  cmp -s "$work/app/m$modules" "$work/serve/m$modules" || { echo "modules not installed" >&2; exit 1; }
  installer_figures="$took $peak"
  fresh "$work/peer"
  timed "${peer[@]}" ${tls_ca:+--cacert "$tls_ca"} -sSf --no-progress-meter --output-dir "$work/peer" \
    --remote-name-all -K "$work/urls"
  cmp -s "$work/peer/m$modules" "$work/serve/m$modules" || { echo "curl's files differ" >&2; exit 1; }
  record "$r" "$installer_figures" "$took $peak"
done
summary "installer, $modules modules of $module_size ($link)" "${peer[*]}" "ratio <= ${goal}"
