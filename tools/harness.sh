# The script side of the test harness, sourced by tools/demo and the bench scripts: build/car-harness
# started with a pipe on its standard input that only the sourcing script holds, so however the
# script ends (even killed), car-harness ends the broker or controller it started.
#   harness_start OUT PROGRAM WHAT ARGS...  PROGRAM WHAT ARGS... (PROGRAM is a car-harness) with its
#                                           key=value lines in OUT (mode 0600: they hold the broker
#                                           password); waits up to 60 s for "ready". HARNESS_PID is
#                                           its pid. On failure it is ended again and its errors shown.
#   harness_value OUT KEY                   what it printed for KEY
#   harness_stop PID [SECONDS]              SIGTERM, SIGKILL after SECONDS (10); reaps it
#   harness_close_fds                       in a child the script starts: let go of the pipes
# shellcheck shell=bash

harness_fds=()

harness_close_fds() {
    local f
    for f in "${harness_fds[@]}"; do exec {f}>&-; done
}

harness_stop() {
    local pid=$1 n
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((n = 0; n < ${2:-10} * 10; n++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

harness_start() {
    local out=$1 program=$2 fd n
    shift 2
    (umask 077 && : >"$out")
    exec {fd}> >(harness_close_fds && exec "$program" "$@" >"$out" 2>"$out.err")
    HARNESS_PID=$!
    harness_fds+=("$fd")
    for ((n = 0; n < 600; n++)); do
        grep -qx ready "$out" && return 0
        kill -0 "$HARNESS_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "car-harness $1 did not get ready:" >&2
    cat "$out.err" >&2 2>/dev/null || true
    harness_stop "$HARNESS_PID"
    return 1
}

harness_value() { sed -n "s/^$2=//p" "$1"; }

# harness_model_fact HARNESS CODE KEY: one fact of a model from the controller's model table
# (the line of `car-harness models`, as in web/console/models.js), e.g. pwm_range; empty when the
# table has no such model.
harness_model_fact() { "$1" models | sed -n "s/^    '$2': .*[{ ]$3: \([^,}]*\).*/\1/p" | sed 's/ *$//'; }
