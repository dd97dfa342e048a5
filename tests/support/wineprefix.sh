#!/bin/sh
# The Wine prefixes of the tests, made once in the build tree and reused.
#   wineprefix.sh setup <folder>    makes <folder>/prefix (wineboot -i, about
#                                   12 s) and <folder>/second, a second prefix
#                                   of hard links to the first, own registry
#   wineprefix.sh cleanup <folder>  ends the Wine servers of both
# HOME points into <folder>, so that nothing of the real user's is touched.
set -eu
action="$1"
folder="$2"
export HOME="$folder/home" WINEDEBUG=-all
# No Mono or Gecko prompts, no menu entries on the desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"

case "$action" in
setup)
    if [ ! -f "$folder/prefix/system.reg" ] || [ ! -f "$folder/second/system.reg" ]; then
        rm -rf "$folder/prefix" "$folder/second"
        WINEPREFIX="$folder/prefix" wineboot -i
        WINEPREFIX="$folder/prefix" wineserver -w
        cp -al "$folder/prefix" "$folder/second"
        for reg in system.reg user.reg userdef.reg; do
            rm -f "$folder/second/$reg"
            cp -p "$folder/prefix/$reg" "$folder/second/$reg"
        done
    fi
    ;;
cleanup)
    for p in prefix second; do
        [ -d "$folder/$p" ] && WINEPREFIX="$folder/$p" wineserver -k 2>/dev/null || true
    done
    ;;
esac
