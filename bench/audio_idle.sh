#!/usr/bin/env bash
# CPU used by the controller's audio player thread while no audio is requested: samples the
# thread's user+system ticks from /proc over a span and prints them as a share of one core.
# Usage: bench/audio_idle.sh [SECONDS] [CONTROLLER_BINARY]   (defaults: 30, build/car-controller)
#        bench/audio_idle.sh --pid PID [SECONDS]              (measure a controller already running)
# Without --pid it starts the controller itself on the simulated board with the project's fakes,
# a temporary install directory and no broker, and ends that process (by its pid) afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

pid=""
started=""
work=""
cleanup() {
    if [ -n "$started" ] && kill -0 "$started" 2>/dev/null; then
        kill -TERM "$started" 2>/dev/null || true
        sleep 0.5
        kill -KILL "$started" 2>/dev/null || true
        wait "$started" 2>/dev/null || true
    fi
    [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

if [ "${1:-}" = "--pid" ]; then
    pid=$2
    secs=${3:-30}
else
    secs=${1:-30}
    binary=${2:-$root/build/car-controller}
    [ -x "$binary" ] || { echo "no controller at $binary (build it first)" >&2; exit 1; }
    work=$(mktemp -d /tmp/car-audio-idle-XXXXXX)
    mkdir -p "$work/install"
    printf 'AB0101CDEFGH12\n' >"$work/install/Deviceld.txt"
    port=$( (python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])') 2>/dev/null ||
            echo 1)
    CAR_INSTALL_DIR="$work/install" CAR_SIM_BIN_DIRS="$root/tests/fakes" CAR_TEST_TIME_SCALE=0.01 \
        CAR_BROKER_HOST=127.0.0.1 CAR_BROKER_PORT="$port" CAR_FAKE_LOG="$work/fake-calls" \
        CAR_FAKE_DIR="$work" CAR_XAUTHORITY="$work/xauthority" CAR_NM_CONNECTIONS_DIR="$work" \
        "$binary" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    started=$pid
fi

# The audio thread names itself "car-audio" when it enters its loop.
tid=""
for _ in $(seq 1 300); do
    for task in /proc/"$pid"/task/*; do
        [ -r "$task/comm" ] || continue
        if [ "$(cat "$task/comm" 2>/dev/null)" = "car-audio" ]; then tid=${task##*/}; break 2; fi
    done
    kill -0 "$pid" 2>/dev/null || { echo "controller $pid ended" >&2; exit 1; }
    sleep 0.1
done
[ -n "$tid" ] || { echo "no car-audio thread in process $pid" >&2; exit 1; }

# Fields 14 and 15 of the stat line (after the parenthesised name) are utime and stime in ticks.
ticks() {
    local rest
    rest=$(sed 's/^.*) //' "/proc/$pid/task/$tid/stat")
    set -- $rest
    echo $(( ${12} + ${13} ))
}
hz=$(getconf CLK_TCK)
sleep 1 # let start-up work (audio_init's waits) settle
before=$(ticks)
sleep "$secs"
after=$(ticks)
used=$((after - before))
pct=$(awk -v t="$used" -v hz="$hz" -v s="$secs" 'BEGIN { printf "%.3f", 100 * t / (hz * s) }')
echo "audio thread $tid of process $pid: $used ticks in ${secs} s at $hz ticks/s = $pct % of a core"
