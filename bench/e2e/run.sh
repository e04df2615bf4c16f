#!/usr/bin/env bash
# End-to-end load run: lab server -> robot -> dispatcher -> answer -> lab server, next to a
# baseline of the lab server relaying between two chat clients (one of them an echo robot).
#
#   BUILD=build bench/e2e/run.sh
#
# Settings (environment): BUILD (build dir with bin/ and lib/, default build), COUNT (messages
# per load run, default 200000, so a run at window 64 lasts over a second; COUNT1 at window 1,
# default 5000), WINDOWS (messages in flight, default "1 16 64"), RUNS (repetitions of each
# measurement, default 3), CASES (default "a b c"), KEEP=1 keeps the work directory. Prints every
# run and a table of medians. Each case run is paired with the baseline run just before it: the
# ratio is the median over the pairs of case msg/s over baseline msg/s, so a change of the
# machine's load between cases does not show as a change of ratio.
#
# Cases:
#   a  "/date": a built-in command, answered by the dispatcher (never reaches the script)
#   b  ordinary text through a five-line Python script that answers with Vesk.InstantMessage
#   c  ordinary text handed by the script to the AIML engine (default bot of the home)
# The flood limit and the conversation cut are off (RestrictionMsg 0, ConversationLimit 0) so
# one user may send as fast and as much as it likes.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

COUNT=${COUNT:-200000}
COUNT1=${COUNT1:-5000} # messages per run at window 1 (one round trip at a time is slow)
WINDOWS=${WINDOWS:-1 16 64}
RUNS=${RUNS:-3}
CASES=${CASES:-a b c}
TEXT_B=${TEXT_B:-hello robot}
TEXT_C=${TEXT_C:-hello}
# Generous: the slowest case at a few thousand messages/s on a busy machine.
LOAD_TIMEOUT=${LOAD_TIMEOUT:-300}

RESULTS=$WORK/results # lines: label window msg/s p50 p99
: >"$RESULTS"
RUN_NO=0

# On-CPU nanoseconds of every thread of the processes named by pid: "pid tid ns" lines.
cpu_snapshot() {
    local pid t
    for pid in "$@"; do
        for t in /proc/"$pid"/task/*; do
            [[ -r $t/schedstat ]] && echo "$pid ${t##*/} $(cut -d' ' -f1 "$t/schedstat")"
        done
    done 2>/dev/null || true
}

# CPU microseconds per message between two snapshots, for the lab server and for the peer
# (vesk or the echo client): "lab peer peer-busiest-thread". What a process costs per message
# does not depend much on what else the machine runs meanwhile.
cpu_per_message() {
    local before=$1 after=$2 count=$3 peer=$4
    awk -v n="$count" -v lab="$LAB_PID" -v peer="$peer" 'NR == FNR { b[$1 " " $2] = $3; next }
        { d = $3 - b[$1 " " $2]; p[$1] += d; if (d > m[$1]) m[$1] = d }
        END { printf "%.1f %.1f %.1f", p[lab] / n / 1000, p[peer] / n / 1000, m[peer] / n / 1000 }' \
        "$before" "$after"
}

# One load run of COUNT messages from a fresh user; appends to RESULTS and prints the line.
load_once() {
    local label=$1 to=$2 text=$3 per=$4 window=$5 count=${6:-} out cpu peer
    [[ -n $count ]] || { ((window == 1)) && count=$COUNT1 || count=$COUNT; }
    if [[ $to == echobot ]]; then peer=$ECHO_PID; else peer=$VESK_PID; fi
    RUN_NO=$((RUN_NO + 1))
    cpu_snapshot "$LAB_PID" "$peer" >"$WORK/cpu.before"
    if ! out=$(lab_chat --user "load$RUN_NO" --to "$to" --load "$count" --window "$window" \
        --say "$text" --per "$per" --timeout "$LOAD_TIMEOUT" 2>&1); then
        echo "  $label w=$window: FAILED: $(echo "$out" | tail -1)" >&2
        return 1
    fi
    cpu_snapshot "$LAB_PID" "$peer" >"$WORK/cpu.after"
    cpu=$(cpu_per_message "$WORK/cpu.before" "$WORK/cpu.after" "$count" "$peer")
    out=$(echo "$out" | grep '^sent ')
    local lab robot busiest
    read -r lab robot busiest <<<"$cpu"
    printf '  %-9s w=%-3s %s | cpu us/msg lab %s, robot %s (busiest thread %s)\n' "$label" "$window" "$out" "$lab" "$robot" "$busiest"
    # "sent N received N in T s: R msg/s, p50 A ms, p99 B ms"
    echo "$out $cpu" | awk -v l="$label" -v w="$window" '{ print l, w, $8, $11, $14, $16, $17, $18 }' >>"$RESULTS"
}

# Number of messages robot $1 answers to text $2 (each answer line is one message).
answer_lines() {
    local robot=$1 text=$2
    lab_chat --user "probe$RANDOM" --to "$robot" --say "$text" --expect 50 --timeout 3 2>/dev/null |
        grep -c "^$robot: " || true
}

# Warm-up, then RUNS rounds of (baseline, case) for each window, so both see the same machine.
measure_case() {
    local label=$1 robot=$2 text=$3 per window r
    per=$(answer_lines "$robot" "$text")
    echo "case $label: \"$text\" is answered with $per message(s): $(lab_chat --user "probe$RANDOM" --to "$robot" --say "$text" --expect "$per" --timeout 5 2>/dev/null | grep "^$robot: " | head -1 | cut -c1-100)"
    ((per > 0)) || { echo "case $label: no answer" >&2; return 1; }
    load_once warmup "$robot" "$text" "$per" 16 2000 >/dev/null
    for window in $WINDOWS; do
        for ((r = 0; r < RUNS; r++)); do
            # The pair: the baseline run right before the case run, labelled with the case.
            load_once "baseline-$label" echobot "$text" 1 "$window" || true
            load_once "$label" "$robot" "$text" "$per" "$window" || true
        done
    done
}

summary() {
    echo
    echo "Medians of $RUNS runs of $COUNT messages ($COUNT1 at window 1) ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    echo "(cpu: microseconds of CPU per message in the lab server, in the robot (vesk, or the echo"
    echo " client for the baseline) and in the robot's busiest thread)"
    echo "(ratio: the median over the runs of the case's msg/s over that of the baseline run paired"
    echo " with it, the one just before it; baseline-X rows are the baselines paired with case X)"
    printf '%-11s %6s %10s %6s %8s %8s %8s %8s %8s %5s\n' case window 'msg/s' ratio 'p50 ms' 'p99 ms' 'cpu lab' 'robot' busiest runs
    local label window col
    for label in $CASES; do
        for kind in "baseline-$label" "$label"; do
            for window in $WINDOWS; do
                local rows rate ratio
                rows=$(awk -v l="$kind" -v w="$window" '$1 == l && $2 == w' "$RESULTS")
                [[ -n $rows ]] || continue
                rate=$(echo "$rows" | awk '{ print $3 }' | median)
                ratio=-
                if [[ $kind == "$label" ]]; then
                    # Row i of the case against row i of its baselines: the pairs in run order.
                    ratio=$(paste <(awk -v l="baseline-$label" -v w="$window" '$1 == l && $2 == w { print $3 }' "$RESULTS") \
                        <(echo "$rows" | awk '{ print $3 }') |
                        awk '$1 > 0 { printf "%.3f\n", $2 / $1 }' | median)
                    [[ $ratio == n/a ]] || ratio=$(printf '%.2f' "$ratio")
                fi
                printf '%-11s %6s %10s %6s' "$kind" "$window" "$rate" "$ratio"
                for col in 4 5 6 7 8; do
                    printf ' %8s' "$(echo "$rows" | awk -v c=$col '{ print $c }' | median)"
                done
                printf ' %5s\n' "$(echo "$rows" | wc -l)"
            done
        done
    done
}

start_lab_server
echo "lab server on 127.0.0.1:$LAB_PORT (pid $LAB_PID); work directory $WORK"

VESK_LAB_PASSWORD=$LAB_PASSWORD "${RUN[@]}" "$BIN/vesk-lab-chat" --port "$LAB_PORT" --user echobot --echo \
    >"$WORK/echobot.out" 2>&1 &
ECHO_PID=$!
STARTED+=("$ECHO_PID")
wait_for_line "$WORK/echobot.out" '^logged in as echobot' 10

if [[ " $CASES " == *" a "* || " $CASES " == *" b "* ]]; then
    HOME_B=$WORK/home-script
    make_home "$HOME_B" robotb bossb RestrictionMsg 0 ConversationLimit 0
    cat >"$HOME_B/Scripts/Script.py" <<'EOF'
import Vesk
# Answer every ordinary message with one line (timer ticks have no user).
if UserID.Value:
    Vesk.InstantMessage("You said: " + RAWInstantMessage.Value)
EOF
    start_vesk "$HOME_B"
    wait_robot_ready robotb
    [[ " $CASES " == *" a "* ]] && measure_case a robotb /date
    [[ " $CASES " == *" b "* ]] && measure_case b robotb "$TEXT_B"
    stop_vesk "$VESK_PID"
fi

if [[ " $CASES " == *" c "* ]]; then
    HOME_C=$WORK/home-aiml
    make_home "$HOME_C" robotc bossc RestrictionMsg 0 ConversationLimit 0
    cat >"$HOME_C/Scripts/Script.py" <<'EOF'
# Let the chat engine answer every ordinary message.
if UserID.Value:
    IsAlice.Value = True
EOF
    start_vesk "$HOME_C"
    wait_robot_ready robotc
    measure_case c robotc "$TEXT_C"
    stop_vesk "$VESK_PID"
fi

summary
