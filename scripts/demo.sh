#!/usr/bin/env bash
# The main job, as a user would see it: build, install the data source with
# a config and a transfer image, and let a TWAIN host acquire through it,
# without and then with the user interface (triggerpad delivers).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
./scripts/install-deps.sh
./scripts/build.sh
. scripts/wine-env.sh
wine_env_start

say() { printf '\n== %s\n' "$*"; }
win() { printf 'Z:%s' "$1" | tr '/' '\\'; }

demo="$here/build/demo"
rm -rf "$demo"
install_dir="$demo/twain_32/lumenfeed"
transfer="$demo/transfer"
mkdir -p "$install_dir" "$transfer"
cp build/out/lumenfeed.dll "$install_dir/lumenfeed.ds"
[ -f build/out/triggerpad.exe ] && cp build/out/triggerpad.exe "$install_dir/"
host=build/win32/tools/demo_host.exe
ds="$(win "$install_dir/lumenfeed.ds")"
twain_32="$(win "$demo/twain_32")"
out="$(win "$demo")"

say "1. The host lists the source (load, DAT_IDENTITY / MSG_GET, unload)"
cat > "$install_dir/config.toml" <<TOML
file_transfer_path = '$(win "$transfer")'
empty_transfer_folder_on_start = false
TOML
wine "$host" identity "$twain_32"

say "2. Acquisition without user interface: the current (built-in) picture, native then memory"
wine "$host" acquire "$ds" "$out"

if [ -f "$install_dir/triggerpad.exe" ]; then
  say "3. Acquisition with user interface: the library starts triggerpad, the demo presses Scan"
  convert -size 400x300 gradient:'#1060c0'-'#f0c020' -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -gravity center -pointsize 36 -fill white \
    -annotate 0 'lumenfeed demo' "$transfer/image.png"
  echo "transfer image: $transfer/image.png (400x300)"
  cat > "$install_dir/config.toml" <<TOML
file_transfer_path = '$(win "$transfer")'
external_provider_exe_path = '%DSFolder%\\triggerpad.exe'
empty_transfer_folder_on_start = false
TOML
  # In a Wine virtual desktop, which draws title bars even without a window
  # manager, so the screenshot shows the windows as a user sees them.
  wine explorer /desktop=lumenfeed,1024x768 "$(win "$here/$host")" ui "$ds" "$out" press &
  host_pid=$!
  for _ in $(seq 200); do [ -f "$demo/windows-shown" ] && break; sleep 0.1; done
  if [ -f "$demo/windows-shown" ]; then
    sleep 0.5
    import -window root -crop 1024x768+0+0 "$demo/screenshot-windows.png" &&
      echo "screenshot of the scan window and the triggerpad dialog: $demo/screenshot-windows.png"
  fi
  touch "$demo/screenshots-taken"
  wait "$host_pid"
  # The host must have received the transfer image, not the built-in picture.
  size=$(identify -format '%wx%h' "$demo/received-ui.bmp")
  echo "received over the user-interface path: $demo/received-ui.bmp ($size)"
  [ "$size" = "400x300" ] || { echo "FAILED: expected the 400x300 transfer image"; exit 1; }
fi

say "Log of the data source (last lines)"
log=$(ls -t "$WINEPREFIX"/drive_c/users/*/AppData/Local/Quorlane/LUMENFEED/*_rCURRENT.log 2>/dev/null | head -1)
[ -n "$log" ] && tail -n 25 "$log" && cp "$log" "$demo/lumenfeed.log"
say "Demo finished: files in $demo"
