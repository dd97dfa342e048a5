#!/bin/sh
# While a start waits for a Wine that never answers, the launcher's window
# keeps answering assistive tools: a screen reader's question over AT-SPI
# (pyatspi, on a D-Bus session and an accessibility bus of the test's own)
# gets the window's name and controls, before the box that offers to cancel
# comes up and with it. The real launcher runs on an Xvfb of its own.
#   tst_startwait_a11y.sh <keelstart executable>
# Needs xvfb, xdotool, dbus-daemon, at-spi2-core and python3-pyatspi
# (KEELSTART_TEST_PACKAGES).
set -eu
exe="$1"

if [ "${2:-}" != inside ]; then
    tmp="$(mktemp -d)"
    trap 'rm -rf "$tmp"' EXIT
    # Its own session bus; the accessibility bus is started on it.
    dbus-run-session -- sh "$0" "$exe" inside "$tmp"
    exit $?
fi

tmp="$3"
home="$tmp/home"
mkdir -p "$home/.config/keelstart" "$home/.wine/drive_c/Games/ANNO 1503" "$home/.wine/dosdevices" "$tmp/bin"
ln -s ../drive_c "$home/.wine/dosdevices/c:"
# Any 32-bit Windows program will do as the game, which never runs here: the
# 32-bit start helper beside the launcher is one.
cp "$(dirname "$exe")/keelstart-winestart32.exe" "$home/.wine/drive_c/Games/ANNO 1503/1503Startup.exe"
# A Wine that never answers; it says who it is.
printf '#!/bin/sh\necho $$ > "%s/leader"\nexec sleep 1000\n' "$tmp" > "$tmp/bin/wine"
chmod +x "$tmp/bin/wine"
cat > "$home/.config/keelstart/user.reg" <<'REG'
WINE REGISTRY Version 2

[Software\\Wendmoor\\Keelstart] 1797402891
"GameType"=dword:00000000
"ClientServer"=dword:00000000
"LastInstallation"="Standard"

[Software\\Wendmoor\\Keelstart\\Installations] 1797402891
"Standard"="C:\\Games\\ANNO 1503"
REG

xvfb= launcher= bus=
cleanup() {
    [ -f "$tmp/leader" ] && kill -KILL -"$(cat "$tmp/leader")" 2>/dev/null || true
    [ -n "$launcher" ] && kill "$launcher" 2>/dev/null || true
    [ -n "$bus" ] && kill "$bus" 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

exec 3>"$tmp/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 2>/dev/null &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$tmp/display")"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
bus=$!

(cd "$home" && exec env HOME="$home" XDG_CONFIG_HOME="$home/.config" WINEPREFIX="$home/.wine" \
    WINE="$tmp/bin/wine" XDG_RUNTIME_DIR="$tmp" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$exe") &
launcher=$!
window="$(timeout 30 xdotool search --sync --onlyvisible --pid "$launcher" --name "^Wendmoor")"
window="$(echo "$window" | head -n 1)"

# What a screen reader asks: the application of that process, its windows
# and the main window's controls, and where the main window lies on the
# screen, which the library keeps in no cache of its own, so the window
# itself must answer. pyatspi waits 25 s for an answer; 10 s without one
# count as no answer.
ask() {
    timeout 10 /usr/bin/python3 - "$launcher" <<'PY'
import sys
import pyatspi
pid = int(sys.argv[1])
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.get_process_id() == pid:
        names = sorted(w.name + ":" + w.getRoleName() for w in app)
        main = [w for w in app if w.name.startswith("Wendmoor")][0]
        extents = main.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        print("|".join(names), main.childCount, "%dx%d" % (extents.width, extents.height))
        sys.exit(0)
sys.exit(3)
PY
}

answer="$(ask)" || { echo "FAIL: no answer before Start"; exit 1; }
echo "before Start: $answer"

xdotool windowfocus --sync "$window" key Return
for _ in $(seq 100); do [ -s "$tmp/leader" ] && break; sleep 0.1; done
[ -s "$tmp/leader" ] || { echo "FAIL: the start did not reach Wine"; exit 1; }

answer="$(ask)" || { echo "FAIL: no answer while the start waits for Wine"; exit 1; }
echo "waiting: $answer"
case "$answer" in
"Wendmoor's Keelstart - Version 1.1:dialog "*) ;;
*) echo "FAIL: the window while waiting: $answer"; exit 1 ;;
esac

sleep 3
answer="$(ask)" || { echo "FAIL: no answer with the box up"; exit 1; }
echo "with the box: $answer"
case "$answer" in
# The box is an alert, which a screen reader speaks when it appears.
"Keelstart:alert|Wendmoor's Keelstart - Version 1.1:dialog "*) ;;
*) echo "FAIL: the box while waiting: $answer"; exit 1 ;;
esac
kill -0 "$launcher" || { echo "FAIL: the launcher ended"; exit 1; }
echo PASS
