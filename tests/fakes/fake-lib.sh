# Shared part of the fake programs. A fake sources this file, then calls fake_record.
# Fakes run with PATH pinned to this folder, so they name the host's tools by full path
# through the variables below, or reset PATH for their own use as done here.
PATH=/usr/local/bin:/usr/bin:/bin
export PATH
FAKES_DIR=$(cd "${0%/*}" && pwd)

# fake_record NAME ARGS...: appends one record to $CAR_FAKE_LOG when it is set: the name and
# each argument, each followed by a unit separator (0x1f), then a record separator (0x1e).
# The record is appended with one write, so fakes running at the same time never interleave.
#
# Then, with scenario files in $CAR_FAKE_DIR:
#   probe                 leaves probe-NAME.PID: the fake's open descriptors ("ls -l" of its
#                         /proc fd directory), a line "---", and its environment
#   NAME.hang, NAME-ARG1.hang
#                         the fake hangs (until it is killed or its caller has ended) instead
#                         of answering; ARG1 is its first argument (e.g.
#                         xdotool-windowactivate.hang)
#   NAME.exclusive        a second NAME running at the same time leaves NAME.overlap
fake_record() {
    if [ -n "${CAR_FAKE_LOG:-}" ]; then
        _fake_rec=$(for field in "$@"; do printf '%s\037' "$field"; done; printf '\036')
        printf '%s' "$_fake_rec" >>"$CAR_FAKE_LOG"
    fi
    [ -n "${CAR_FAKE_DIR:-}" ] || return 0
    if [ -f "$CAR_FAKE_DIR/probe" ]; then
        # Written from a subshell, so that the fake's own descriptors stay as it got them, and
        # under another name first, so that a reader never sees half of it.
        (
            exec >"$CAR_FAKE_DIR/.probe-$1.$$"
            ls -l "/proc/$$/fd"
            echo ---
            env
        )
        mv "$CAR_FAKE_DIR/.probe-$1.$$" "$CAR_FAKE_DIR/probe-$1.$$"
    fi
    if [ -f "$CAR_FAKE_DIR/$1.exclusive" ]; then
        _fake_running="$CAR_FAKE_DIR/$1.running"
        if mkdir "$_fake_running" 2>/dev/null; then
            trap 'rmdir "$_fake_running"' EXIT
        else
            : >"$CAR_FAKE_DIR/$1.overlap"
        fi
    fi
    if [ -f "$CAR_FAKE_DIR/$1.hang" ] || { [ $# -gt 1 ] && [ -f "$CAR_FAKE_DIR/$1-$2.hang" ]; }; then
        # Until it is killed, or its caller has gone (a fake runs in a process group of its own,
        # so the end of the controller's group does not end it). Run through "sh -c", the caller
        # is the shell's parent: the shell itself waits for the fake and never goes first.
        _fake_caller=$(sed 's/.*) //' "/proc/$PPID/stat" 2>/dev/null | cut -d' ' -f2)
        while kill -0 "$PPID" 2>/dev/null && { [ -z "$_fake_caller" ] || kill -0 "$_fake_caller" 2>/dev/null; }; do
            sleep 1
        done
        exit 1
    fi
}

# fake_answer NAME: prints $CAR_FAKE_DIR/NAME.out if present, exits with $CAR_FAKE_DIR/NAME.rc
# (default 0). Scenario files let a test say what each fake prints and returns.
fake_answer() {
    if [ -n "${CAR_FAKE_DIR:-}" ] && [ -f "$CAR_FAKE_DIR/$1.out" ]; then cat "$CAR_FAKE_DIR/$1.out"; fi
    rc=0
    if [ -n "${CAR_FAKE_DIR:-}" ] && [ -f "$CAR_FAKE_DIR/$1.rc" ]; then rc=$(cat "$CAR_FAKE_DIR/$1.rc"); fi
    exit "$rc"
}
