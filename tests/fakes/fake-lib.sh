# Shared part of the fake programs. A fake sources this file, then calls fake_record.
# Fakes run with PATH pinned to this folder, so they name the host's tools by full path
# through the variables below, or reset PATH for their own use as done here.
PATH=/usr/local/bin:/usr/bin:/bin
export PATH
FAKES_DIR=$(cd "${0%/*}" && pwd)

# fake_record NAME ARGS...: appends one record to $CAR_FAKE_LOG when it is set: the name and
# each argument, each followed by a unit separator (0x1f), then a record separator (0x1e).
# The record is appended with one write, so fakes running at the same time never interleave.
fake_record() {
    [ -n "${CAR_FAKE_LOG:-}" ] || return 0
    _fake_rec=$(for field in "$@"; do printf '%s\037' "$field"; done; printf '\036')
    printf '%s' "$_fake_rec" >>"$CAR_FAKE_LOG"
}

# fake_answer NAME: prints $CAR_FAKE_DIR/NAME.out if present, exits with $CAR_FAKE_DIR/NAME.rc
# (default 0). Scenario files let a test say what each fake prints and returns.
fake_answer() {
    if [ -n "${CAR_FAKE_DIR:-}" ] && [ -f "$CAR_FAKE_DIR/$1.out" ]; then cat "$CAR_FAKE_DIR/$1.out"; fi
    rc=0
    if [ -n "${CAR_FAKE_DIR:-}" ] && [ -f "$CAR_FAKE_DIR/$1.rc" ]; then rc=$(cat "$CAR_FAKE_DIR/$1.rc"); fi
    exit "$rc"
}
