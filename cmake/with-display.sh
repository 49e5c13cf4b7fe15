#!/usr/bin/env bash
# Runs a command under a private X display (Xvfb) with a D-Bus session and openbox.
# Usage: with-display.sh COMMAND [ARGS...]
set -euo pipefail
inner=$(mktemp)
# The last line execs, so no trap of ours would run: the inner script removes
# itself once bash has it open.
cat > "$inner" <<'INNER'
#!/usr/bin/env bash
rm -f -- "$0"
openbox >/dev/null 2>&1 &
wm=$!
# A loaded machine can take seconds to start openbox. A command run without it
# fails later on what a window manager does (activation, placement), far from
# the cause, so a window manager that never comes up ends the run here.
named=0
for _ in $(seq 300); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; then named=1; break; fi
  kill -0 $wm 2>/dev/null || break
  sleep 0.1
done
if [ $named = 0 ]; then
  echo "with-display.sh: openbox did not come up on $DISPLAY" >&2
  exit 1
fi
# openbox names itself before it manages windows, and a window mapped in between is
# never managed. It is ready once a probe window of ours shows in its client list; a
# probe that was mapped too early is replaced.
for _ in $(seq 10); do
  xmessage -geometry 10x10+0+0 ready >/dev/null 2>&1 &
  probe=$!
  listed=0
  for _ in $(seq 10); do
    if xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '0x'; then listed=1; break; fi
    sleep 0.1
  done
  kill $probe 2>/dev/null || true
  wait $probe 2>/dev/null || true
  [ $listed = 1 ] && break
done
"$@"
rc=$?
kill $wm 2>/dev/null || true
exit $rc
INNER
chmod +x "$inner"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$inner" "$@"
