# Sourced by the scripts: a throw-away 64-bit Wine prefix and an Xvfb display
# for one run, both torn down on exit.
wine_env_start() {
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEPREFIX="$(mktemp -d /tmp/lumenfeed-wine.XXXXXX)"
  local display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$display"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  echo "Wine prefix $WINEPREFIX, display $DISPLAY"
  echo "Setting up the Wine prefix (about half a minute, no output meanwhile)"
  wineboot -i >/dev/null 2>&1 || true
  # A crashing test program ends at once instead of waiting in winedbg.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
    >/dev/null 2>&1 || true
  trap wine_env_stop EXIT
}

wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" >/dev/null 2>&1 || true
  [ -n "${WINEPREFIX:-}" ] && case "$WINEPREFIX" in /tmp/lumenfeed-wine.*) rm -rf "$WINEPREFIX" ;; esac
}
