#!/usr/bin/env bash
# tst_commandline <keelstart> <version> <router helper stand-in>
# The real program's command line, as GNU programs answer it: --help and
# --version (and their abbreviations) print their text to standard output
# and end with status 0 before any window, so they work with no display at
# all; a text that cannot be written ends with status 1 and a line on
# standard error. Every other argument is ignored: the window then comes up
# (on Qt's offscreen platform) and stays until it is closed, here by a kill.
set -uo pipefail
program="$1"
version="$2"
# The window never asks a real router: the router helper is the tests' stand-in.
norouter="$3"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"

# run <platform> <seconds> <arguments...>: runs the program in a home of its
# own with no display; sets status, out and err.
run() {
    local platform="$1" seconds="$2"; shift 2
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" \
        WINEPREFIX="$tmp/home/.wine" KEELSTART_ROUTER_HELPER="$norouter" QT_QPA_PLATFORM="$platform" \
        timeout "$seconds" "$program" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
    out="$(cat "$tmp/out")"
    err="$(cat "$tmp/err")"
}

# Answered without a window: the xcb platform with no DISPLAY would abort the
# program had it made the application object.
#   name | expected first line | arguments
answered=(
    "help|Aufruf: keelstart [OPTION]|--help"
    "help abbreviated|Aufruf: keelstart [OPTION]|--hel"
    "help, shortest abbreviation|Aufruf: keelstart [OPTION]|--h"
    "version|keelstart (Keelstart) $version|--version"
    "version abbreviated|keelstart (Keelstart) $version|--v"
    "first of the two decides: version|keelstart (Keelstart) $version|--version --help"
    "first of the two decides: help|Aufruf: keelstart [OPTION]|--help --version"
    "after ignored arguments|keelstart (Keelstart) $version|-platform xcb --bogus --version"
)
for row in "${answered[@]}"; do
    IFS='|' read -r name first arguments <<<"$row"
    # shellcheck disable=SC2086
    run xcb 10 $arguments
    [ "$status" -eq 0 ] || fail "$name: status $status, stderr: $err"
    [ "$(head -n1 <<<"$out")" = "$first" ] || fail "$name: first line '$(head -n1 <<<"$out")'"
    [ -z "$err" ] || fail "$name: writes to standard error: $err"
    [ ! -e "$tmp/home/.config/keelstart" ] || fail "$name: made its settings folder"
done

# The texts themselves: German, short, and what GNU asks of each.
run xcb 10 --help
[ "$(wc -l <<<"$out")" -le 24 ] || fail "help is $(wc -l <<<"$out") lines long"
grep -q -- '^      --help ' <<<"$out" || fail "help does not list --help"
grep -q -- '^      --version ' <<<"$out" || fail "help does not list --version"
grep -q 'man keelstart' <<<"$out" || fail "help does not point to the manual page"
run xcb 10 --version
grep -q '^Copyright (C) [0-9]\{4\} Wendmoor$' <<<"$out" || fail "version names no copyright"
grep -q 'GPLv3+' <<<"$out" || fail "version names no licence"
grep -q 'KEINE GARANTIE' <<<"$out" || fail "version does not say there is no warranty"

# A text that cannot be written is an error, not a success.
for option in --help --version; do
    status=0
    env -u DISPLAY HOME="$tmp/home" QT_QPA_PLATFORM=xcb "$program" "$option" >/dev/full 2>"$tmp/err" || status=$?
    [ "$status" -eq 1 ] || fail "$option into a full disk: status $status"
    grep -q '^keelstart: ' "$tmp/err" || fail "$option into a full disk: no message on standard error"
done

# Ignored: the program makes its window and runs until timeout ends it
# (status 124), writing nothing to standard output.
ignored=("--" "-- --help" "-- --version" "--bogus" "--helpme" "--versions" "-h" "-v" "help" "--help=1")
for arguments in "${ignored[@]}"; do
    # shellcheck disable=SC2086
    run offscreen 3 $arguments
    [ "$status" -eq 124 ] || fail "'$arguments': ended with status $status instead of showing the window ($err)"
    [ -z "$out" ] || fail "'$arguments': wrote '$out'"
done
[ -f "$tmp/home/.config/keelstart/user.reg" ] || fail "the window's runs kept no settings"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
