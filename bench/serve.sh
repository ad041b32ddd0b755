# Sourced by the benchmarks: builds the programs named in "$@" and the loopback file server,
# makes a work folder ($work) and serves $work/serve on loopback ($server, the base URL).
# Everything is stopped and removed when the benchmark ends.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${build:-$root/build}" && pwd)
cmake --build "$build" --target download_bench_server "$@" >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/serve"

# The server runs until its standard input (a pipe that this shell holds open) ends.
mkfifo "$work/url" "$work/in"
exec 3<>"$work/in"
"$build/bench/download_bench_server" "$work/serve" <"$work/in" >"$work/url" &
server_pid=$!
read -r server <"$work/url"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
