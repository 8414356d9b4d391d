#!/usr/bin/env bash
# What ./run does when no graphical display is available: the window's Get test, run by
# linkprobe-cli with the "GetUrl" of the settings file; without one, the usage of linkprobe-cli.
#
#   scripts/run-without-display.sh CLI SETTINGS_FILE [linkprobe-cli options...]
set -euo pipefail

CLI=$1
SETTINGS=$2
shift 2

# GetUrl of the first [CONNECTION] section, read by the rules of the window's settings reader:
# section and key names without regard to case, blanks around names and values trimmed, one
# pair of matching quotes around the value removed, ';' starts a comment line, the first key wins.
get_url() {
  [ -r "$1" ] && [ -f "$1" ] || return 0
  LC_ALL=C awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    NR == 1 { sub(/^\357\273\277/, "") }
    {
      gsub(/\r/, "\n")
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        line = trim(lines[i])
        if (line == "" || substr(line, 1, 1) == ";") continue
        if (substr(line, 1, 1) == "[") {
          close_at = index(line, "]")
          name = close_at ? substr(line, 2, close_at - 2) : substr(line, 2)
          name = tolower(trim(name))
          if (inside) exit
          inside = (name == "connection" && !seen)
          if (inside) seen = 1
          continue
        }
        if (!inside) continue
        eq = index(line, "=")
        key = eq ? trim(substr(line, 1, eq - 1)) : line
        if (tolower(key) != "geturl") continue
        value = eq ? trim(substr(line, eq + 1)) : ""
        q = substr(value, 1, 1)
        if (length(value) >= 2 && (q == "\"" || q == "\047") && substr(value, length(value)) == q)
          value = substr(value, 2, length(value) - 2)
        printf "%s", value
        exit
      }
    }' "$1"
}

URL=$(get_url "$SETTINGS")
if [ -n "$URL" ]; then
  echo "run: no graphical display; running linkprobe-cli get $URL (GetUrl of $SETTINGS)" >&2
  exec "$CLI" get "$URL" "$@"
fi
echo "run: no graphical display, and $SETTINGS has no GetUrl to test; linkprobe-cli runs a test from the command line:" >&2
"$CLI" --help >&2
exit 2
