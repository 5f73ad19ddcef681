#!/usr/bin/env bash
# CPU used by the controller's audio player thread while no audio is requested: samples the
# thread's user+system ticks from /proc over a span and prints them as a share of one core.
# Usage: bench/audio_idle.sh [SECONDS] [CONTROLLER_BINARY]   (defaults: 30, build/car-controller)
#        bench/audio_idle.sh --pid PID [SECONDS]              (measure a controller already running)
# Without --pid it starts the controller itself (build/car-harness: the simulated board, the
# project's fakes, a temporary install directory, no broker) and ends it afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/harness.sh
. "$root/tools/harness.sh"

pid=""
started=""
work=""
cleanup() {
    [ -z "$started" ] || harness_stop "$started"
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
    [ -x "$root/build/car-harness" ] || { echo "no $root/build/car-harness (build it first)" >&2; exit 1; }
    work=$(mktemp -d /tmp/car-audio-idle-XXXXXX)
    # Port 9 (discard): no broker listens there.
    harness_start "$work/controller.env" "$root/build/car-harness" controller --id AB0101CDEFGH12 \
        --broker-host 127.0.0.1 --broker-port 9 --binary "$binary"
    started=$HARNESS_PID
    pid=$(harness_value "$work/controller.env" pid)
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
