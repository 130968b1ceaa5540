#!/usr/bin/env bash
# Saves a picture of triggerpad's dialog as it looks while a data source runs.
# Usage: screenshot.sh TRIGGERPAD_TESTS_EXE OUT.png
# Needs DISPLAY (e.g. Xvfb) and a Wine prefix; runs Wine through
# $TRIGGERPAD_EMULATOR (default: wine). The dialog is shown inside a Wine
# virtual desktop, where Wine draws the caption itself (a bare X server has no
# window manager to draw it).
set -euo pipefail
tests_exe="$1"
out="$2"
emulator="${TRIGGERPAD_EMULATOR:-wine}"
: "${DISPLAY:?DISPLAY must name an X display}"
mkdir -p "$(dirname "$out")"

work="$(mktemp -d /tmp/triggerpad-shot.XXXXXX)"
desktop="triggerpad-shot-$$"
driver_pid=""
cleanup() {
  touch "$work/go"
  if [ -n "$driver_pid" ]; then
    for _ in $(seq 100); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$driver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { "$emulator" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
exe_w="$(winpath "$tests_exe")"
rect_w="$(winpath "$work/rect")"
go_w="$(winpath "$work/go")"

"$emulator" explorer "/desktop=$desktop,400x240" "$exe_w" --screenshot-driver "$rect_w" "$go_w" >/dev/null 2>&1 &
driver_pid=$!

for _ in $(seq 600); do
  [ -s "$work/rect" ] && break
  kill -0 "$driver_pid" 2>/dev/null || { echo "screenshot: the driver ended early" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/rect" ] || { echo "screenshot: the dialog did not show" >&2; exit 1; }
read -r x y w h <"$work/rect"

window="$(xdotool search --name "^$desktop - Wine desktop\$" | head -n 1)"
[ -n "$window" ] || { echo "screenshot: no Wine desktop window" >&2; exit 1; }
# Without a window manager nobody gives the desktop the X focus, and Wine draws
# the caption of a window in an unfocused desktop as inactive.
xdotool windowfocus "$window" 2>/dev/null || true
sleep 0.5
import -window "$window" -crop "${w}x${h}+${x}+${y}" +repage "$out"

touch "$work/go"
status=0
wait "$driver_pid" || status=$?
driver_pid=""
[ "$status" -eq 0 ] || { echo "screenshot: the driver failed ($status)" >&2; exit 1; }
echo "screenshot: $out (${w}x${h})"
