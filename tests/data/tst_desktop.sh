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
# Debian's older validator, which software centres built on libappstream-glib
# follow; it wants the homepage and the update contact too.
appstream-util validate --nonet "$metainfo" || fail "appstream-util validate"

# key <name>: the untranslated value of a key of the desktop entry.
key() { sed -n "s/^$1=//p" "$desktop"; }

[ "$(key Name)" = Keelstart ] || fail "Name is '$(key Name)'"
grep -q '^Comment\[de\]=.' "$desktop" || fail "no German comment"
[[ ";$(key Categories)" == *";Game;"* ]] || fail "Categories '$(key Categories)' lack Game"
# The entry names the installed program by its full path: ~/.local/games, a
# prefix such as this one, is on no PATH.
exec_line="$(key Exec)"
[ "$exec_line" = "$prefix/games/keelstart" ] || fail "Exec is '$exec_line'"
[ "$(key TryExec)" = "$exec_line" ] || fail "TryExec is '$(key TryExec)'"
[ -x "$exec_line" ] || fail "Exec names no installed program"

# The rest of the installed tree: the start and router helpers out of the command path,
# the manual page and the documentation, compressed as Debian wants them.
for bits in 32 64; do
    [ -f "$prefix/lib/keelstart/keelstart-winestart$bits.exe" ] || fail "no $bits-bit start helper in lib/keelstart"
done
[ -x "$prefix/lib/keelstart/keelstart-router" ] || fail "no router helper in lib/keelstart"
rc=0; "$prefix/lib/keelstart/keelstart-router" || rc=$?
[ "$rc" = 2 ] || fail "the router helper without arguments ended with $rc"
[ -z "$(ls "$prefix/games" | grep -v '^keelstart$')" ] || fail "games/ holds more than the program: $(ls "$prefix/games")"
[ ! -e "$prefix/bin" ] || fail "something is installed in bin/: $(ls "$prefix/bin")"
gzip -t "$prefix/share/man/man6/keelstart.6.gz" || fail "no manual page keelstart.6.gz"
[ -z "$(man --warnings -l "$prefix/share/man/man6/keelstart.6.gz" 2>&1 >/dev/null)" ] \
    || fail "man warns: $(man --warnings -l "$prefix/share/man/man6/keelstart.6.gz" 2>&1 >/dev/null)"
[ "$(zcat "$prefix/share/doc/keelstart/README.md.gz" | sed -n 1p)" = "# Keelstart" ] \
    || fail "no README.md.gz in the documentation, which the manual page names"
zcat "$prefix/share/doc/keelstart/changelog.gz" | head -n1 | grep -q '^keelstart (1\.1) ' \
    || fail "the changelog does not begin with version 1.1"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$prefix/share/doc/keelstart/copyright" || fail "no machine-readable copyright"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || fail "metainfo names no licence"

# A prefix with a blank: the entry quotes the program in Exec, and a menu
# that splits Exec as the Desktop Entry format says gets the path back whole.
spaced="$tmp/a prefix"
cmake --install "$build" --prefix "$spaced" >/dev/null
spaced_exec="$(sed -n 's/^Exec=//p' "$spaced/share/applications/$id.desktop")"
[ "$spaced_exec" = "\"$spaced/games/keelstart\"" ] || fail "Exec with a blank is '$spaced_exec'"
desktop-file-validate "$spaced/share/applications/$id.desktop" || fail "desktop-file-validate, prefix with a blank"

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
grep -q '<url type="homepage">https://' "$metainfo" || fail "metainfo has no homepage"
grep -q '<update_contact>[^<@ ]\+@[^<@ ]\+</update_contact>' "$metainfo" || fail "metainfo has no update contact"
grep -q '<content_attribute id="social-chat">' "$metainfo" || fail "metainfo's content rating is empty"

# The window: started as a menu starts it, by the entry's command, in a home
# of its own.
keelstart_start_xvfb "$tmp"
mkdir -p "$tmp/home"
(cd "$tmp/home" && exec env HOME="$tmp/home" \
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
