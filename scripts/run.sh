#!/usr/bin/env bash
# Starts the staged shell. Without a display it runs under Xvfb with a window manager, writes a
# screenshot to the build folder after a few seconds and then closes the window.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
stage="$build/stage"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec "$stage/quorvane-ai"
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to descriptor 3.
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 3>"$number_file" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$number_file" ]] && break; sleep 0.1; done
display=":$(head -n1 "$number_file")"
rm -f "$number_file"
[[ "$display" != ":" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY="$display"
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

if [[ $(id -u) -eq 0 ]]; then
    # WebKit's sandbox does not start for root in a container.
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1

dbus-run-session -- "$stage/quorvane-ai" &
shell=$!
pids+=($shell)
seconds=${QUORVANE_SCREENSHOT_AFTER:-8}
sleep "$seconds"
import -window root "$build/screenshot.png"
echo "screenshot: $build/screenshot.png"
wmctrl -c "Quorvane.AI" || true
wait "$shell"
