#!/usr/bin/env bash
# User-space instructions per message through a robot, counted by callgrind: a count does not
# move with the machine's load, so the figures compare across machines and runs.
#
#   BUILD=build bench/e2e/icount.sh
#   BUILD=build N=2000 CASES="echo a" bench/e2e/icount.sh
#
# For each case the robot (vesk -service, or the echo client for the baseline) runs under
# `valgrind --tool=callgrind`; after a warm-up the counters are zeroed, N messages are sent
# (window WINDOW, default 16) and the counters dumped, then the same with 3N. The difference
# over 2N is the cost of one message, without the fixed cost of the zeroing, the dump and the
# load client's login. Every thread of the process is counted.
#
# Cases: echo (the lab relay's stand-in robot, vesk-lab-chat --echo), a ("/date", a built-in
# command), b (ordinary text answered by a short Python script), c (text the script hands to
# the AIML engine of the home's default bot). Settings: BUILD, N (default 1000), WINDOW,
# CASES (default "echo a b c"), KEEP=1 keeps the dumps.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

N=${N:-1000}
WINDOW=${WINDOW:-16}
CASES=${CASES:-echo a b c}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

GRIND=(valgrind --tool=callgrind --dump-instr=no --collect-jumps=no --vgdb=yes)

# The summary of the newest dump of callgrind output file prefix $1.
last_total() {
    local file
    file=$(ls -t "$1".* 2>/dev/null | head -1)
    [[ -n $file ]] || { echo 0; return; }
    awk '/^(summary|totals):/ { print $2; exit }' "$file"
}

# Instructions of pid $1 (output prefix $2) while COUNT messages go from a fresh user to $3.
count_instructions() {
    local pid=$1 out=$2 to=$3 text=$4 count=$5
    callgrind_control --zero "$pid" >/dev/null 2>&1
    lab_chat --user "icount$RANDOM" --to "$to" --load "$count" --window "$WINDOW" --say "$text" \
        --timeout 900 >/dev/null
    callgrind_control --dump "$pid" >/dev/null 2>&1
    last_total "$out"
}

# Waits (long: everything runs slowly under callgrind) until robot $1 answers text $2.
wait_answer() {
    local robot=$1 text=$2 i
    for ((i = 0; i < 120; i++)); do
        lab_chat --user probe --to "$robot" --say "$text" --expect 1 --timeout 5 >/dev/null 2>&1 && return 0
        sleep 1
    done
    echo "robot $robot never answered under callgrind" >&2
    return 1
}

# Runs one case: prints "label instructions-per-message".
measure() {
    local label=$1 pid=$2 out=$3 to=$4 text=$5 small large
    lab_chat --user warmup --to "$to" --load 300 --window "$WINDOW" --say "$text" --timeout 900 >/dev/null
    small=$(count_instructions "$pid" "$out" "$to" "$text" "$N")
    large=$(count_instructions "$pid" "$out" "$to" "$text" $((3 * N)))
    awk -v l="$label" -v s="$small" -v b="$large" -v n="$N" \
        'BEGIN { printf "%-8s %10.0f instructions/message (%d messages: %d, %d: %d)\n", l, (b - s) / (2 * n), n, s, 3 * n, b }'
    stop_pid "$pid"
}

start_lab_server
echo "lab server on 127.0.0.1:$LAB_PORT; N=$N, window $WINDOW; work directory $WORK"

for c in $CASES; do
    case $c in
    echo)
        VESK_LAB_PASSWORD=$LAB_PASSWORD "${RUN[@]}" "${GRIND[@]}" --callgrind-out-file="$WORK/cg-echo" \
            "$BIN/vesk-lab-chat" --port "$LAB_PORT" --user echobot --echo >"$WORK/echobot.out" 2>&1 &
        pid=$!
        STARTED+=("$pid")
        wait_for_line "$WORK/echobot.out" '^logged in as echobot' 120
        measure echo "$pid" "$WORK/cg-echo" echobot "hello robot"
        ;;
    a | b | c)
        home=$WORK/home-$c
        make_home "$home" "robot$c" "boss$c" RestrictionMsg 0 ConversationLimit 0
        if [[ $c == c ]]; then
            printf '# Let the chat engine answer every ordinary message.\nif UserID.Value:\n    IsAlice.Value = True\n' >"$home/Scripts/Script.py"
            text=hello
        else
            printf 'import Vesk\nif UserID.Value:\n    Vesk.InstantMessage("You said: " + RAWInstantMessage.Value)\n' >"$home/Scripts/Script.py"
            text="hello robot"
        fi
        [[ $c == a ]] && text=/date
        "${RUN[@]}" "${GRIND[@]}" --callgrind-out-file="$WORK/cg-$c" "$BIN/vesk" --home "$home" -service \
            >"$home/service.out" 2>&1 &
        pid=$!
        STARTED+=("$pid")
        wait_answer "robot$c" "$text"
        measure "$c" "$pid" "$WORK/cg-$c" "robot$c" "$text"
        ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
    esac
done
