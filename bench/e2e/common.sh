# shellcheck shell=bash
# Shared pieces of the end-to-end runs (sourced by run.sh and scale.sh).
# Everything runs on 127.0.0.1; every process started here is stopped by the exit trap.

set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=$(cd "$E2E_DIR/../.." && pwd)
BUILD=${BUILD:-$SOURCE_DIR/build}
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/bin
LAB_PASSWORD=labpass # a throw-away password known to the lab server only
KEEP=${KEEP:-0}      # 1 keeps the work directory (homes, logs) for a look afterwards
# Niceness of every process started here. A negative value (root only) keeps other jobs of a
# shared machine from preempting the measured route, which otherwise rules the p99.
NICE=${NICE:-0}
RUN=(nice -n "$NICE")

for tool in vesk vesk-lab-server vesk-lab-chat; do
    [[ -x $BIN/$tool ]] || { echo "missing $BIN/$tool (build the targets vesk vesk-lab-server vesk-lab-chat ymsg12encrypt)" >&2; exit 2; }
done
[[ -f $BUILD/lib/YMSG12ENCRYPT.so ]] || { echo "missing $BUILD/lib/YMSG12ENCRYPT.so (target ymsg12encrypt)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesk-e2e.XXXXXX")

# VESK=path runs another vesk binary with the same home and tools, for a before/after
# comparison: BIN becomes a folder with that vesk and the build's lab tools.
if [[ -n ${VESK:-} ]]; then
    mkdir -p "$WORK/bin"
    cp "$VESK" "$WORK/bin/vesk"
    for tool in vesk-lab-server vesk-lab-chat; do ln -s "$BIN/$tool" "$WORK/bin/$tool"; done
    BIN=$WORK/bin
fi
STARTED=() # pids of every process started here

# Stops what we started, by pid: SIGTERM first (vesk writes its totals), SIGKILL after 10 s.
stop_pid() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local i
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do stop_pid "${STARTED[i]}"; done
    if [[ $KEEP == 1 ]]; then echo "work directory kept: $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until file $1 holds a line matching $2, for at most $3 seconds.
wait_for_line() {
    local file=$1 pattern=$2 limit=$3 i
    for ((i = 0; i < limit * 10; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for \"$pattern\" in $file" >&2
    return 1
}

# Starts the lab server admitting any id with $LAB_PASSWORD; sets LAB_PORT and LAB_PID.
# Extra arguments (e.g. --verbose) go to the server.
start_lab_server() {
    printf '*:%s\n' "$LAB_PASSWORD" >"$WORK/lab-accounts"
    "${RUN[@]}" "$BIN/vesk-lab-server" --accounts "$WORK/lab-accounts" --port 0 "$@" >"$WORK/lab.out" 2>"$WORK/lab.err" &
    LAB_PID=$!
    STARTED+=("$LAB_PID")
    wait_for_line "$WORK/lab.out" '^listening on ' 10
    LAB_PORT=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/lab.out" | head -1)
}

# Stops the lab server and starts it again on its port with the options given (--classic).
restart_lab_server() {
    stop_pid "$LAB_PID"
    "${RUN[@]}" "$BIN/vesk-lab-server" --accounts "$WORK/lab-accounts" --port "$LAB_PORT" "$@" >"$WORK/lab.out" 2>"$WORK/lab.err" &
    LAB_PID=$!
    STARTED+=("$LAB_PID")
    wait_for_line "$WORK/lab.out" '^listening on ' 10
}

# Makes a home $1 whose robot $2 (owner $3) logs into the lab server; RunMode 2 for -service.
# Further arguments are KEY VALUE settings pairs.
make_home() {
    local home=$1 robot=$2 owner=$3
    shift 3
    "$BIN/vesk" --init-home "$home" >/dev/null
    [[ -f $home/YMSG12ENCRYPT.so ]] || cp "$BUILD/lib/YMSG12ENCRYPT.so" "$home/"
    "$BIN/vesk" --home "$home" provider add --name lab --host 127.0.0.1 --port "$LAB_PORT" >/dev/null
    echo "$LAB_PASSWORD" | "$BIN/vesk" --home "$home" account add --provider lab --robot "$robot" --owner "$owner" >/dev/null
    "$BIN/vesk" --home "$home" settings RunMode 2 >/dev/null
    while (($# >= 2)); do
        "$BIN/vesk" --home "$home" settings "$1" "$2" >/dev/null
        shift 2
    done
}

# Starts the robots of home $1 in the foreground service role; sets VESK_PID.
start_vesk() {
    local home=$1
    # A thousand robots need more descriptors than the usual soft limit of 1024.
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    "${RUN[@]}" "$BIN/vesk" --home "$home" -service >"$home/service.out" 2>&1 &
    VESK_PID=$!
    STARTED+=("$VESK_PID")
}

# Stops vesk $1 ahead of the exit trap (to free the machine for the next case).
stop_vesk() {
    stop_pid "$1"
}

# Runs the lab chat client with the lab password (never on the command line).
# LAB_CHAT_ARGS: options every client of the run takes (--protocol 10 for a classic server).
LAB_CHAT_ARGS=()
lab_chat() {
    VESK_LAB_PASSWORD=$LAB_PASSWORD "${RUN[@]}" "$BIN/vesk-lab-chat" --port "$LAB_PORT" \
        "${LAB_CHAT_ARGS[@]}" "$@"
}

# Waits until robot $1 answers "/date" (it has logged in and its dispatcher runs).
wait_robot_ready() {
    local robot=$1 i
    for ((i = 0; i < 60; i++)); do
        if lab_chat --user probe --to "$robot" --say /date --expect 1 --timeout 2 >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.5
    done
    echo "robot $robot never answered" >&2
    return 1
}

# Median of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
