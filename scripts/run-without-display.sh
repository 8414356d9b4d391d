#!/usr/bin/env bash
# What ./run does when no graphical display is available.
#
#   scripts/run-without-display.sh CLI SETTINGS_FILE [linkprobe-cli arguments...]
#
# - Arguments that start with a command (get, post, tls-scan, serve) or --help, --version go
#   to linkprobe-cli as they are: ./run get https://example.test/ -v
# - With a GetUrl in SETTINGS_FILE: the window's Get test, linkprobe-cli get --settings
#   SETTINGS_FILE, with the arguments (options) after it. linkprobe-cli reads the file.
# - Without a GetUrl and without arguments: a first test. linkprobe-cli serve starts on a free
#   loopback port with HTTPS and a certificate of its own, linkprobe-cli get -v --timing asks it
#   for /echo, the server is stopped, and two lines say how to test one's own service.
# The script's own messages go to standard error; standard output holds what the test writes.
set -euo pipefail

CLI=$1
SETTINGS=$2
shift 2

case ${1-} in
  -h|--help|--version) exec "$CLI" "$@" ;;
  ''|-*) ;;
  *) exec "$CLI" "$@" ;;
esac

# The GetUrl, as linkprobe-cli reads it from the file (the window's reader); a missing file
# has none, as the window sees it.
url=""
if [ -e "$SETTINGS" ]; then
  shown=$("$CLI" get --settings "$SETTINGS" --show-settings) || exit
  url=$(printf '%s\n' "$shown" | sed -n 's/^GetUrl=//p')
fi
if [ -n "$url" ]; then
  echo "run: no graphical display; running linkprobe-cli get $url (GetUrl of $SETTINGS)" >&2
  exec "$CLI" get --settings "$SETTINGS" "$@"
fi
if [ $# -gt 0 ]; then
  echo "run: no graphical display, and $SETTINGS has no GetUrl to test: give a URL, ./run get URL $*" >&2
  exit 2
fi

echo "run: no graphical display, and no GetUrl in $SETTINGS: a first test against linkprobe-cli serve," \
  "LinkProbe's own test server, on a free loopback port" >&2
dir=$(mktemp -d "${TMPDIR:-/tmp}/linkprobe-run.XXXXXX")
server=""
stop_server() { # prints nothing; the server's exit status in $server_status
  server_status=0
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" || server_status=$?
    server=""
  fi
}
trap 'stop_server; rm -rf "$dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server's first lines come through a pipe of our own, read as they are written.
mkfifo "$dir/serve.out"
"$CLI" serve --listen 127.0.0.1:0 --tls >"$dir/serve.out" 2>"$dir/serve.log" &
server=$!
exec {serve_out}<"$dir/serve.out"
listening="" ca_line=""
read -r -t 60 -u "$serve_out" listening || true
read -r -t 10 -u "$serve_out" ca_line || true
base=${listening#Listening on }
ca=${ca_line#CA certificate: }
if [[ ! $base =~ ^https://127\.0\.0\.1:[0-9]+/$ ]] || [ "$ca" = "$ca_line" ] || [ ! -r "$ca" ]; then
  stop_server
  echo "run: linkprobe-cli serve did not start (it wrote \"$listening\" and \"$ca_line\"," \
    "exit status $server_status):" >&2
  cat "$dir/serve.log" >&2
  exit 1
fi

echo "run: linkprobe-cli get -v --timing --cacert $ca ${base}echo" >&2
status=0
"$CLI" get -v --timing --cacert "$ca" "${base}echo" || status=$?
stop_server
exec {serve_out}<&-
echo >&2
if [ $status -ne 0 ]; then
  echo "run: the test against linkprobe-cli serve failed (linkprobe-cli exit status $status)" >&2
  exit 1
fi
if [ $server_status -ne 0 ]; then
  echo "run: linkprobe-cli serve ended with exit status $server_status:" >&2
  cat "$dir/serve.log" >&2
  exit 1
fi
echo "run: to test your own service: ./run get https://your.host/path (linkprobe-cli options after it: ./run --help)" >&2
echo "run: or put GetUrl=https://your.host/path in [CONNECTION] of $SETTINGS: the window opens with it, and ./run tests it here" >&2
exit 0
