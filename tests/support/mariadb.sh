#!/usr/bin/env bash
# A private MariaDB server for the tests.
#
#   mariadb.sh start <dir>   creates a data folder in <dir>, starts the server on a private
#                            socket and a free loopback port with the general query log on,
#                            creates a user with a password, and writes <dir>/server.env
#   mariadb.sh stop <dir>    stops that server and removes <dir>
#
# server.env holds key=value lines: host, port, socket, user, password, log, pid.
set -euo pipefail

command=${1:?usage: mariadb.sh start|stop <dir>}
dir=${2:?usage: mariadb.sh start|stop <dir>}

stop_server() {
  local pid_file=$1/mariadbd.pid pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case $command in
  start)
    # A server left over from an interrupted run goes first.
    if [ -d "$dir" ]; then
      stop_server "$dir"
      rm -rf "$dir"
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # A Unix socket path must fit in 108 bytes.
    socket=$dir/mysqld.sock
    if [ ${#socket} -gt 100 ]; then
      socket_dir=$(mktemp -d /tmp/zb-mariadb.XXXXXX)
      echo "$socket_dir" >"$dir/socket_dir"
      socket=$socket_dir/mysqld.sock
    fi
    user=zbtest
    password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

    mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      exit 1
    }

    # Starts the server on a free port and waits until it answers; fails at once when the
    # server process ends (the port taken in the meantime, for one).
    start_server() {
      port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      setsid mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$socket" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mariadbd.pid" \
        --general-log=1 --general-log-file="$dir/general.log" --log-error="$dir/error.log" \
        --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --performance-schema=0 \
        </dev/null >/dev/null 2>&1 &
      local server_pid=$!
      for _ in $(seq 600); do
        if mariadb-admin --no-defaults --socket="$socket" --user=root ping >/dev/null 2>&1; then
          return 0
        fi
        kill -0 "$server_pid" 2>/dev/null || return 1
        sleep 0.1
      done
      kill "$server_pid" 2>/dev/null || true
      return 1
    }
    show_error_log() {
      if [ -f "$dir/error.log" ]; then cat "$dir/error.log" >&2; fi
    }
    if ! start_server; then
      echo "MariaDB did not start, trying another port:" >&2
      show_error_log
      start_server || {
        echo "MariaDB did not start:" >&2
        show_error_log
        exit 1
      }
    fi
    # The user that the tests connect as, over TCP on 127.0.0.1 and over the socket.
    mariadb --no-defaults --socket="$socket" --user=root <<SQL
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
SQL
    # A connect with an empty user name uses the login name: that user gets in over the
    # socket without a password (root already does).
    login=$(id -un)
    if [ "$login" != root ]; then
      mariadb --no-defaults --socket="$socket" --user=root <<SQL
CREATE USER '$login'@'localhost' IDENTIFIED VIA unix_socket;
GRANT ALL PRIVILEGES ON *.* TO '$login'@'localhost';
SQL
    fi
    umask 077
    cat >"$dir/server.env" <<ENV
host=127.0.0.1
port=$port
socket=$socket
user=$user
password=$password
log=$dir/general.log
pid=$(cat "$dir/mariadbd.pid")
ENV
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_server "$dir"
    if [ -f "$dir/socket_dir" ]; then rm -rf "$(cat "$dir/socket_dir")"; fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: mariadb.sh start|stop <dir>" >&2
    exit 2
    ;;
esac
