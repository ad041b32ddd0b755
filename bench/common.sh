# shellcheck shell=bash disable=SC2034  # took, peak, base: for the benchmarks that source this
# Sourced by the benchmarks: builds the programs named in "$@" and the loopback file server,
# makes a work folder ($work) and serves $work/serve on loopback ($server, the base URL; the
# files are under $server/download/linux/). Everything is stopped and removed when the
# benchmark ends. Below: the helpers that run, time and compare.
# BENCH_INSTALLER, when set, is the installer measured in place of the build's (for example
# one built from an older commit), against the same server, proxy and yardstick.
export LC_ALL=C  # "." in the clock's and the tools' numbers
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${build:-$root/build}" && pwd)
# The measured programs: the build's own, or those in BENCH_PROGRAMS (for example
# build/portable, what scripts/build-portable makes); the server and the helpers always
# come from the build.
programs=${BENCH_PROGRAMS:+$(cd "$BENCH_PROGRAMS" && pwd)}
installer_program=${programs:-$build}/Zembrant_installer
cmake --build "$build" --target download_bench_server "$@" >/dev/null

work=$(mktemp -d)
# Processes the benchmark started in the background, stopped at its end.
background=()
cleanup() {
  local pid
  for pid in "${background[@]}"; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/serve"

# The server runs until its standard input (a pipe that this shell holds open) ends.
mkfifo "$work/url" "$work/in"
exec 3<>"$work/in"
"$build/bench/download_bench_server" "$work/serve" <"$work/in" >"$work/url" &
background+=($!)
read -r server <"$work/url"
base=$server/download/linux
# The server's URL as the installer is given it (a proxy may stand between).
installer_server=$server
installer_binary=${BENCH_INSTALLER:-$installer_program}
# Environment variables for the installer's runs, beside ZEMBRANT_SERVER.
installer_env=()

# server_command LINE: steers the server (see bench/download/server.cc).
server_command() { echo "$1" >&3; }

# through_proxy ROUND_TRIP_MS: from now on the installer ($installer_server) and the
# yardsticks ($base) reach the server through a relay that adds that round trip.
through_proxy() {
  cmake --build "$build" --target delay_proxy >/dev/null
  mkfifo "$work/proxy_url" "$work/proxy_in"
  exec 4<>"$work/proxy_in"
  "$build/bench/delay_proxy" "${server##*:}" "$1" <"$work/proxy_in" >"$work/proxy_url" &
  background+=($!)
  local relay
  read -r relay <"$work/proxy_url"
  # The server's scheme and host name, the relay's port.
  installer_server=${server%:*}:${relay##*:}
  base=$installer_server/download/linux
}

# wait_for_server [CURL_OPTION...]: waits until $base serves version_zmb.html; what the
# server wrote to $work/server.log is shown when it never does.
wait_for_server() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    curl -sf "$@" -o /dev/null "$base/version_zmb.html" && return
    sleep 0.05
  done
  echo "the server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}

# serves_at URL: from now on the served folder is reached at URL ($server and $base change).
serves_at() {
  server=$1
  base=$server/download/linux
  installer_server=$server
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# serve_nginx [https]: from now on $work/serve is served by the system's nginx (package nginx)
# in place of the loopback server, over plain http or over https with HTTP/2 on, with a
# certificate for localhost that is its own CA; $tls_ca is then that file, which the
# installer is given as ZEMBRANT_CA_FILE and a yardstick must be told to trust.
serve_nginx() {
  local dir=$work/nginx port listen tls=""
  mkdir "$dir"
  chmod 755 "$work"  # a root nginx serves as another user
  port=$(free_port)
  listen="127.0.0.1:$port"
  if [ "${1:-}" = https ]; then
    tls_ca=$dir/localhost.pem
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
      -keyout "$dir/localhost.key" -out "$tls_ca" 2>/dev/null
    listen="$listen ssl http2"
    tls="ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $tls_ca;
    ssl_certificate_key $dir/localhost.key;"
  fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $work/server.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/temp;
  proxy_temp_path $dir/temp;
  fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp;
  scgi_temp_path $dir/temp;
  sendfile on;
  server {
    listen $listen;
    $tls
    server_name localhost;
    location /download/linux/ { alias $work/serve/; }
  }
}
CONF
  nginx -e "$work/server.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  background+=($!)
  if [ "${1:-}" = https ]; then
    serves_at "https://localhost:$port"
    installer_env+=("ZEMBRANT_CA_FILE=$tls_ca")
    wait_for_server --cacert "$tls_ca"
  else
    serves_at "http://127.0.0.1:$port"
    wait_for_server
  fi
}

# serve_python: from now on $work/serve is served by Python's http.server, as scripts/demo
# serves its folder: one answer per connection, and a listen queue of 5.
serve_python() {
  local port
  mkdir -p "$work/site/download"
  ln -s "$work/serve" "$work/site/download/linux"
  port=$(free_port)
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" \
    >"$work/server.log" 2>&1 &
  background+=($!)
  serves_at "http://127.0.0.1:$port"
  wait_for_server
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# timed COMMAND...: runs it with its standard output thrown away; sets took (the wall time
# from start to end, seconds) and peak (the peak resident memory of its largest process, KiB).
timed() {
  local start=$EPOCHREALTIME end
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null
  end=$EPOCHREALTIME
  took=$(bc <<<"$end - $start")
  peak=$(tail -1 "$work/peak")  # after "Command exited with non-zero status N"
}

# The installer's run waits a fixed second before it starts working.
installer_delay=1.000

# What the installer asks for besides the modules: its own version (the same as the
# build's, so it never replaces itself) and the client library.
printf '201031.0\n' >"$work/serve/version_zmb.html"
printf 'library\n' >"$work/serve/libmysqlclient.so"

# manifest FILE COUNT PREFIX [SIZE]: a manifest listing modules PREFIX1..PREFIXCOUNT at
# version 2, written to FILE (empty when COUNT is 0); with SIZE, also the modules themselves
# (SIZE random bytes each) in the served folder.
manifest() {
  local file=$1 count=$2 prefix=$3 size=${4:-} i
  {
    echo "[VERSION]"
    echo "moduls=$(seq -f "$prefix%g" 1 "$count" | paste -sd';')"
    seq -f "$prefix%g=2" 1 "$count"
  } >"$file"
  if [ -n "$size" ]; then
    for ((i = 1; i <= count; i++)); do head -c "$size" /dev/urandom >"$work/serve/$prefix$i"; done
  fi
}

# up_to_date FOLDER COUNT PREFIX: an application folder in which the modules of
# `manifest _ COUNT PREFIX` are all installed at the manifest's versions, executable as the
# installer leaves them (else every run would make them executable again).
up_to_date() {
  local folder=$1 count=$2 prefix=$3
  mkdir -p "$folder"
  (cd "$folder" && seq -f "$prefix%g" 1 "$count" | xargs touch && seq -f "$prefix%g" 1 "$count" | xargs chmod 755)
  { echo "[VERSION]"; seq -f "$prefix%g=2" 1 "$count"; } >"$folder/uupdate.ini"
  cp "$work/serve/libmysqlclient.so" "$folder/"
}

# fresh FOLDER [TEMPLATE]: FOLDER made anew, empty or a copy of TEMPLATE; then whatever
# earlier runs left to write reaches the disk, so that no run pays for another's writes.
fresh() {
  rm -rf "$1"
  if [ -n "${2:-}" ]; then cp -a "$2" "$1"; else mkdir "$1"; fi
  sync
}

# run_installer MANIFEST [TEMPLATE]: a whole silent run of the installer, without a display,
# in a fresh application folder ($work/app, a copy of TEMPLATE) with MANIFEST served; sets
# took and peak as timed does, took being the time beyond the run's fixed delay.
# BENCH_WRAP, when set, is put before the installer's command in the measured runs (the
# yardstick's runs clear it): a profiler, for example
# BENCH_WRAP='perf record -e cpu-clock -g -o /tmp/run.perf --' (the last run's profile is
# kept; the figures then include the profiler).
run_installer() {
  cp "$1" "$work/serve/version_zmb.ini"
  fresh "$work/app" "${2:-}"
  cp "$installer_binary" "$work/app/Zembrant_installer"
  # The run's exit status goes to $status: a benchmark may expect a run to fail.
  status=0
  # shellcheck disable=SC2086  # BENCH_WRAP is a command line of several words
  timed env DISPLAY='' ZEMBRANT_SERVER="$installer_server" "${installer_env[@]}" \
    ${BENCH_WRAP:-} "$work/app/Zembrant_installer" -x 1 || status=$?
  took=$(bc <<<"$took - $installer_delay")
}

# record RUN A B: keeps one alternating pair of "SECONDS PEAK_KIB" figures and shows it.
record() {
  echo "$2 $3" >>"$work/results"
  awk -v r="$1" -v a="$2" -v b="$3" 'BEGIN { split(a, x, " "); split(b, y, " ")
    printf "run %d: %.1f ms, %.1f MiB | %.1f ms, %.1f MiB\n", r, x[1] * 1000, x[2] / 1024, y[1] * 1000, y[2] / 1024 }'
}

# summary NAME YARDSTICK GOAL [FACTOR]: the medians of the recorded pairs and the ratio of
# the first to FACTOR times the second (the yardstick's figure is FACTOR times its median).
summary() {
  local runs a ak b bk
  runs=$(wc -l <"$work/results")
  a=$(cut -d' ' -f1 "$work/results" | median)
  ak=$(cut -d' ' -f2 "$work/results" | median)
  b=$(cut -d' ' -f3 "$work/results" | median)
  bk=$(cut -d' ' -f4 "$work/results" | median)
  awk -v n="$runs" -v a="$a" -v ak="$ak" -v b="$b" -v bk="$bk" -v f="${4:-1}" \
    -v name="$1" -v peer="$2" -v goal="$3" 'BEGIN {
    printf "medians of %d alternating runs\n", n
    printf "%s: %.1f ms, peak %.1f MiB\n", name, a * 1000, ak / 1024
    printf "%s: %.1f ms, peak %.1f MiB\n", peer, b * f * 1000, bk / 1024
    printf "ratio: %.2f (goal: %s)\n", (b > 0 ? a / (b * f) : 0), goal }'
}
