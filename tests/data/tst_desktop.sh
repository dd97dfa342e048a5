#!/usr/bin/env bash
# tst_desktop <source dir> <build dir>
# The desktop integration as `cmake --install` leaves it: both validators pass
# on the installed desktop entry and metainfo; the names they give lead to the
# installed program and icons; and the launcher's window, started by the
# entry's command on a virtual X display, carries the WM_CLASS that the
# entry's StartupWMClass names, so a taskbar shows the entry's name for it.
set -euo pipefail
src="$1"
build="$2"
id=de.wendmoor.Keelstart
source "$src/scripts/xvfb.sh"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tmp="$(mktemp -d)"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    keelstart_stop_xvfb
    rm -rf "$tmp"
}
trap cleanup EXIT

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
desktop="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"

desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"

# key <name>: the untranslated value of a key of the desktop entry.
key() { sed -n "s/^$1=//p" "$desktop"; }

[ "$(key Name)" = Keelstart ] || fail "Name is '$(key Name)'"
grep -q '^Comment\[de\]=.' "$desktop" || fail "no German comment"
[[ ";$(key Categories)" == *";Game;"* ]] || fail "Categories '$(key Categories)' lack Game"
exec_line="$(key Exec)"
[ "$exec_line" = keelstart ] || fail "Exec is '$exec_line'"
[ -x "$prefix/bin/$exec_line" ] || fail "Exec names no installed program"

icon="$(key Icon)"
[ "$icon" = "$id" ] || fail "Icon is '$icon'"
png="$prefix/share/icons/hicolor/48x48/apps/$icon.png"
svg="$prefix/share/icons/hicolor/scalable/apps/$icon.svg"
file -b "$png" | grep -q '^PNG image data, 48 x 48,' || fail "48 px icon: $(file -b "$png")"
file -b "$svg" | grep -q 'SVG' || fail "scalable icon: $(file -b "$svg")"

grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" \
    || fail "metainfo launches no $id.desktop"
grep -q '<release version="1.1"' "$metainfo" || fail "metainfo has no release 1.1"
grep -q '<screenshot type="default">' "$metainfo" || fail "metainfo has no screenshot"

# The window: started as a menu starts it, by the entry's command on PATH, in
# a home of its own.
keelstart_start_xvfb "$tmp"
mkdir -p "$tmp/home"
(cd "$tmp/home" && exec env PATH="$prefix/bin:$PATH" HOME="$tmp/home" \
    XDG_CONFIG_HOME="$tmp/home/.config" WINEPREFIX="$tmp/home/.wine" \
    QT_QPA_PLATFORM=xcb "$exec_line") &
pid=$!
if window="$(keelstart_window_of "$pid" 30)"; then
    wm_class="$(xprop -id "$window" WM_CLASS)"
    # WM_CLASS(STRING) = "instance", "class"; desktops match the class.
    class="$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$wm_class")"
    [ -n "$class" ] && [ "$class" = "$(key StartupWMClass)" ] \
        || fail "window's $wm_class, entry's StartupWMClass '$(key StartupWMClass)'"
    title="$(xdotool getwindowname "$window")"
    [ "$title" = "Wendmoor's Keelstart - Version 1.1" ] || fail "window title '$title'"
else
    fail "the launcher mapped no window"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
