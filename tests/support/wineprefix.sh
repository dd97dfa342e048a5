#!/bin/sh
# The Wine prefixes of the tests, made once in the build tree and reused.
#   wineprefix.sh setup <folder>    makes, unless they are there already:
#     <folder>/prefix    a 64-bit prefix (wineboot -i, about 12 s)
#     <folder>/second    a second prefix of hard links to the first, own registry
#     <folder>/nowow     the same with an empty drive_c/windows/syswow64, as a
#                        64-bit prefix made while Wine had no 32-bit half is
#     <folder>/prefix32  a 32-bit prefix (WINEARCH=win32), where this Wine can
#                        make one (it needs Wine's 32-bit half); else the file
#                        <folder>/prefix32.none says why not
#   wineprefix.sh cleanup <folder>  ends the Wine servers of all of them
# A prefix made by one Wine breaks once Wine's 32-bit half comes or goes, so
# all are made anew when the installed Wine packages differ from those that
# made them (<folder>/wine.stamp).
# HOME points into <folder>, so that nothing of the real user's is touched.
set -eu
action="$1"
folder="$2"
export HOME="$folder/home" WINEDEBUG=-all
# No Mono or Gecko prompts, no menu entries on the desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY WINEARCH
mkdir -p "$HOME"

wine_stamp() {
    if command -v dpkg-query >/dev/null 2>&1; then
        dpkg-query -W -f '${Package}:${Architecture}=${Version} ${Status}\n' 'wine*' 'libwine*' 2>/dev/null \
            | grep ' installed$' | sort || true
    fi
    wine --version 2>/dev/null || true
}

# Ends the Wine server of each of the prefixes that is there.
end_wineservers() {
    for p in prefix second nowow prefix32; do
        [ -d "$folder/$p" ] && WINEPREFIX="$folder/$p" wineserver -k 2>/dev/null || true
    done
}

case "$action" in
setup)
    stamp="$(wine_stamp)"
    if [ ! -f "$folder/wine.stamp" ] || [ "$(cat "$folder/wine.stamp")" != "$stamp" ]; then
        end_wineservers
        rm -rf "$folder/prefix" "$folder/second" "$folder/nowow" "$folder/prefix32" "$folder/prefix32.none" \
               "$folder/wine.stamp"
    fi
    if [ ! -f "$folder/prefix/system.reg" ] || [ ! -f "$folder/second/system.reg" ] \
        || [ ! -f "$folder/nowow/system.reg" ]; then
        rm -rf "$folder/prefix" "$folder/second" "$folder/nowow"
        WINEPREFIX="$folder/prefix" wineboot -i
        WINEPREFIX="$folder/prefix" wineserver -w
        for copy in second nowow; do
            cp -al "$folder/prefix" "$folder/$copy"
            for reg in system.reg user.reg userdef.reg; do
                rm -f "$folder/$copy/$reg"
                cp -p "$folder/prefix/$reg" "$folder/$copy/$reg"
            done
        done
        rm -rf "$folder/nowow/drive_c/windows/syswow64"
        mkdir "$folder/nowow/drive_c/windows/syswow64"
    fi
    if [ ! -f "$folder/prefix32/system.reg" ] && [ ! -f "$folder/prefix32.none" ]; then
        rm -rf "$folder/prefix32"
        if WINEARCH=win32 WINEPREFIX="$folder/prefix32" wineboot -i > "$folder/prefix32.log" 2>&1 \
            && WINEPREFIX="$folder/prefix32" wineserver -w \
            && grep -qx '#arch=win32' "$folder/prefix32/system.reg"; then
            rm -f "$folder/prefix32.log"
        else
            rm -rf "$folder/prefix32"
            { echo "this Wine makes no 32-bit prefix (it needs Wine's 32-bit half, wine32):"
              tail -n 3 "$folder/prefix32.log"; } > "$folder/prefix32.none"
        fi
    fi
    wine_stamp > "$folder/wine.stamp"
    ;;
cleanup)
    end_wineservers
    ;;
esac
