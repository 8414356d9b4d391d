#!/usr/bin/env bash
# Exits 0 when the LinkProbe window can open here, 1 when no graphical display is available.
# The same rules as the program's own check: a Qt platform other than X11 or Wayland (offscreen,
# vnc, ...) needs no display; a Wayland compositor or a local X server named by the environment
# must have its socket; a remote X display (host:N) is taken on trust.
set -u

platform_without_display() {
  local name
  IFS=';' read -r -a names <<< "${QT_QPA_PLATFORM:-}"
  for name in "${names[@]}"; do
    name=${name%%:*}
    [ -n "$name" ] || continue
    case "$name" in xcb* | wayland*) ;; *) return 0 ;; esac
  done
  return 1
}

wayland_reachable() {
  local name=${WAYLAND_DISPLAY:-}
  [ -n "$name" ] || return 1
  if [ "${name:0:1}" = / ]; then
    [ -S "$name" ]
  else
    [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/$name" ]
  fi
}

x11_reachable() {
  local display=${DISPLAY:-} host number
  [ -n "$display" ] || return 1
  case "$display" in *:*) ;; *) return 1 ;; esac
  host=${display%:*}
  number=${display##*:}
  number=${number%%.*}
  if [ -n "$host" ] && [ "$host" != unix ]; then return 0; fi
  case "$number" in '' | *[!0-9]*) return 1 ;; esac
  [ -S "/tmp/.X11-unix/X$number" ]
}

platform_without_display || wayland_reachable || x11_reachable
