# Sourced by the scripts and tests that show the launcher on a virtual X
# display of their own (Xvfb, xauth, xdotool).

# keelstart_start_xvfb <folder>
# Starts Xvfb on a free display number with a fresh cookie kept in <folder>,
# and exports DISPLAY and XAUTHORITY for it; KEELSTART_XVFB_PID is the
# server's process. Stop it with keelstart_stop_xvfb.
keelstart_start_xvfb() {
    local dir="$1" cookie number i
    cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    export XAUTHORITY="$dir/Xauthority"
    # The server loads every cookie in the file whatever display it names;
    # the clients need an entry for the number the server picks.
    : > "$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
    : > "$dir/display"
    # -displayfd: the server takes a free number and writes it to that fd once
    # it accepts connections.
    Xvfb -displayfd 5 -auth "$XAUTHORITY" -nolisten tcp -noreset \
        -screen 0 1024x768x24 5>"$dir/display" 2>"$dir/xvfb.log" &
    KEELSTART_XVFB_PID=$!
    for i in $(seq 200); do
        number="$(head -n1 "$dir/display")"
        [ -n "$number" ] && break
        kill -0 "$KEELSTART_XVFB_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$number" ]; then
        echo "Xvfb told no display:" >&2
        cat "$dir/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=":$number"
    xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
}

keelstart_stop_xvfb() {
    if [ -n "${KEELSTART_XVFB_PID:-}" ]; then
        kill "$KEELSTART_XVFB_PID" 2>/dev/null || true
        wait "$KEELSTART_XVFB_PID" 2>/dev/null || true
        KEELSTART_XVFB_PID=
    fi
}

# keelstart_window_of <pid> <seconds>
# Prints the id of the visible window that the process <pid> mapped, waiting
# up to <seconds> for it; fails when none appears or the process ends.
keelstart_window_of() {
    local pid="$1" seconds="$2" id i
    for i in $(seq $((seconds * 10))); do
        id="$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1)" || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
