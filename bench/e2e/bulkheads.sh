#!/usr/bin/env bash
# What another user sees while one robot, user or piece of operator code is at fault: user
# "quick" asks robot2 for COUNT answers of each route, one message at a time (a built-in "/date",
# a script answer, an AIML answer), while one fault runs against robot1 of the same process;
# the run prints msg/s, p50 and p99 of each, one scenario after another:
#
#   base   no fault
#   row1   a robot waiting after "logged in elsewhere" (see start_row1)
#   row2   a user keeps SLOW questions in flight to a bot service that answers after DELAY ms
#          (<sraix>, vesk-lab-weather --bot-delay)
#   row3   a user keeps sending an input whose srai calls fan out (stopped at the srai cap)
#   row4   SLOW senders each keep WINDOW4 messages waiting that run the script to its limit
#   row5   the plug-in's Process hangs on one user's message (bench/plugins/hang_on_demand.c)
#   row6   the metrics endpoint flooded with idle connections past the process's file limit
#
#   BUILD=build bench/e2e/bulkheads.sh
#   BUILD=build SCENARIOS="base row4 row5" COUNT=200 bench/e2e/bulkheads.sh
#
# Settings: BUILD, SCENARIOS (default all), COUNT (default 200), DOWN (row1's server outage, s,
# default 5), SLOW (default 4 for row4, 8
# questions for row2), DELAY (bot service, ms, default 3000), WINDOW4 (default 8),
# SCRIPT_TIMEOUT (ScriptTimeout and so the plug-in's hang limit, default 5), FILES (the
# process's open-file limit, default 512), KEEP=1, NICE. The goal: p99 under 1 s everywhere.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SCENARIOS=${SCENARIOS:-base row1 row2 row3 row4 row5 row6}
COUNT=${COUNT:-200}
DELAY=${DELAY:-3000}
WINDOW4=${WINDOW4:-8}
SCRIPT_TIMEOUT=${SCRIPT_TIMEOUT:-5}
FILES=${FILES:-512}
for tool in vesk-lab-weather; do
    [[ -x $BIN/$tool ]] || { echo "missing $BIN/$tool" >&2; exit 2; }
done
[[ -f $BUILD/lib/hang_on_demand.so ]] || { echo "missing $BUILD/lib/hang_on_demand.so (target hang_on_demand)" >&2; exit 2; }

RESULTS=$WORK/results
: >"$RESULTS"
FAULT_PIDS=()

start_lab_server
"${RUN[@]}" "$BIN/vesk-lab-weather" --port 0 --bot-delay "$DELAY" >"$WORK/weather.out" 2>&1 &
STARTED+=("$!")
wait_for_line "$WORK/weather.out" '^listening on ' 10
WEATHER_PORT=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/weather.out" | head -1)

HOME_B=$WORK/home
make_home "$HOME_B" robot1 boss RestrictionMsg 0 ConversationLimit 0 SlowSenderBlock 0 \
    ScriptTimeout "$SCRIPT_TIMEOUT"
echo "$LAB_PASSWORD" | "$BIN/vesk" --home "$HOME_B" account add --provider lab --robot robot2 --owner boss >/dev/null
cat >"$HOME_B/Scripts/Script.py" <<'EOF'
import Vesk
# (Runs of several senders overlap and share the globals: the message is read each time.)
if UserID.Value:
    if RAWInstantMessage.Value == 'slow':
        while True:
            pass
    elif RAWInstantMessage.Value == 'script':
        Vesk.InstantMessage('script answer')
    elif not RAWInstantMessage.Value.startswith('!'):
        IsAlice.Value = True
EOF
echo '<startup><bot id="bench"><folder>bot</folder></bot></startup>' >"$HOME_B/startup.xml"
mkdir -p "$HOME_B/bot/aiml" "$HOME_B/plugin"
cat >"$HOME_B/bot/aiml/bench.aiml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<aiml version="2.0">
<category><pattern>ASK *</pattern><template><sraix default="No service."><star/></sraix></template></category>
<category><pattern>FAN *</pattern><template><think><srai>FAN A</srai><srai>FAN B</srai></think><srai>LEAF</srai></template></category>
<category><pattern>LEAF</pattern><template>leaf</template></category>
<category><pattern>HELLO</pattern><template>Hi there.</template></category>
<category><pattern>*</pattern><template>Default.</template></category>
</aiml>
EOF
cat >>"$HOME_B/vesk.conf" <<EOF

[Vesk]
AimlSraixUrl = http://127.0.0.1:$WEATHER_PORT/bot
MetricsAddress = 127.0.0.1:0
EOF
cp "$BUILD/lib/hang_on_demand.so" "$HOME_B/plugin/plugin.so"

# The service, afresh for each scenario (what one fault left queued never reaches the next),
# with a low open-file limit (soft and hard), so row 6 reaches it.
start_service() {
    (
        ulimit -Sn "$FILES" && ulimit -Hn "$FILES"
        exec "${RUN[@]}" "$BIN/vesk" --home "$HOME_B" -service
    ) >>"$HOME_B/service.out" 2>&1 &
    VESK_PID=$!
    STARTED+=("$VESK_PID")
    wait_robot_ready robot1
    wait_robot_ready robot2
    LOG=$(ls -t "$HOME_B"/Logs/*.log | head -1)
    METRICS_PORT=$(sed -n 's/.*Metrics served on 127.0.0.1:\([0-9]*\).*/\1/p' "$LOG" | tail -1)
}
echo "lab server $LAB_PORT, bot service $WEATHER_PORT ($DELAY ms), vesk with $FILES files;" \
    "work directory $WORK"

# Starts a background client that is part of a fault.
fault_client() {
    lab_chat "$@" >"$WORK/fault-${#FAULT_PIDS[@]}.out" 2>&1 &
    FAULT_PIDS+=("$!")
    STARTED+=("$!")
}

stop_fault_clients() {
    local pid
    for pid in "${FAULT_PIDS[@]}"; do stop_pid "$pid"; done
    FAULT_PIDS=()
}

# --- the faults: start_X begins one (and waits until it holds), stop_X ends it ---------------

start_base() { :; }
stop_base() { :; }

# A robot told "logged in elsewhere" waits long before it logs in again; that wait must hold no
# other robot's login. Classic servers tell a session its id logged in elsewhere: the lab server
# comes back in that mode, robot1's id logs in from elsewhere, then the server goes away for
# DOWN s and comes back, and robot2 must be back at once while robot1 waits.
start_row1() {
    local t0
    stop_vesk "$VESK_PID"
    "$BIN/vesk" --home "$HOME_B" provider set lab --protocol 10 >/dev/null
    LAB_CHAT_ARGS=(--protocol 10)
    restart_lab_server --classic
    start_service
    lab_chat --user robot1 --expect 0 --timeout 5 >/dev/null 2>&1 || true
    wait_for_line "$LOG" "Logged in elsewhere; next attempt in" 10
    stop_pid "$LAB_PID"
    sleep "${DOWN:-5}"
    restart_lab_server --classic
    t0=$(date +%s.%N)
    wait_robot_ready robot2
    echo "  robot2 back $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }') s after the server, robot1 waiting"
}
stop_row1() {
    "$BIN/vesk" --home "$HOME_B" provider set lab --protocol 0 >/dev/null
    LAB_CHAT_ARGS=()
    restart_lab_server
}

start_row2() {
    fault_client --user slowasker --to robot1 --say "ask the time" --load $((${SLOW:-8} * 100)) \
        --window "${SLOW:-8}" --timeout 900
    sleep 1
}
stop_row2() { stop_fault_clients; }

start_row3() {
    fault_client --user fanner --to robot1 --say "fan out" --load 100000 --window 2 --timeout 900
    sleep 1
}
stop_row3() { stop_fault_clients; }

start_row4() {
    local i
    for ((i = 1; i <= ${SLOW:-4}; i++)); do
        fault_client --user "slow$i" --to robot1 --say slow --load 1000 --window "$WINDOW4" --timeout 900
    done
    # Each looping run holds a worker; the slow senders join one a quarter second apart.
    sleep 2
}
stop_row4() { stop_fault_clients; }

start_row5() {
    rm -f "$HOME_B/plugin/release"
    lab_chat --user hanger --to robot1 --say '!hang' --expect 0 --timeout 5 >/dev/null 2>&1 || true
    # Until the call is past its limit the others wait for it; measured from then on.
    wait_for_line "$LOG" "has not returned from Process" $((SCRIPT_TIMEOUT + 30))
}
stop_row5() {
    touch "$HOME_B/plugin/release"
    wait_for_line "$LOG" 'returned from Process after' 30 || true
}

start_row6() {
    [[ -n $METRICS_PORT ]] || { echo "  (no metrics port)"; return; }
    python3 - "$METRICS_PORT" $((FILES + 200)) >"$WORK/flood.out" 2>&1 <<'EOF' &
import resource, socket, sys, time
port, target = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
end = time.time() + 900
while time.time() < end:
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        if len(held) > target:
            held.pop(0).close()
    except OSError:
        time.sleep(0.005)
EOF
    FAULT_PIDS+=("$!")
    STARTED+=("$!")
    sleep 3
    echo "  vesk holds $(ls "/proc/$VESK_PID/fd" | wc -l) files of $FILES"
}
stop_row6() { stop_fault_clients; }

# --- the measurement ------------------------------------------------------------------------

# COUNT messages of text from user $2, one at a time: "msg/s p50 p99" (ms).
quick() {
    local scenario=$1 user=$2 kind=$3 text=$4 out
    if ! out=$(lab_chat --user "$user" --to robot2 --say "$text" --load "$COUNT" --window 1 \
        --timeout $((COUNT * 5 + 60)) 2>&1); then
        echo "$scenario $kind FAILED" >>"$RESULTS"
        echo "  $kind: FAILED: $(echo "$out" | tail -1)"
        return
    fi
    out=$(echo "$out" | grep '^sent ')
    # "sent N received N in T s: R msg/s, p50 A ms, p99 B ms"
    echo "$out" | awk -v s="$scenario" -v k="$kind" '{ print s, k, $8, $11, $14 }' >>"$RESULTS"
    printf '  %-7s %s\n' "$kind" "$out"
}

for scenario in $SCENARIOS; do
    start_service
    echo "$scenario: (vesk pid $VESK_PID, metrics on ${METRICS_PORT:-none})"
    user="quick-$scenario"
    # A user who has been talking already (its last script run was quick).
    lab_chat --user "$user" --to robot2 --say script --expect 1 --timeout 10 >/dev/null 2>&1 || true
    "start_$scenario"
    quick "$scenario" "$user" date /date
    quick "$scenario" "$user" script script
    quick "$scenario" "$user" aiml hello
    "stop_$scenario"
    kill -0 "$VESK_PID" 2>/dev/null || { echo "vesk ended; see $HOME_B/service.out" >&2; exit 1; }
    stop_vesk "$VESK_PID"
done

echo
echo "Another user's answers while each fault runs ($COUNT messages each, one at a time; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '%-6s %-7s %9s %9s %9s\n' scenario route 'msg/s' 'p50 ms' 'p99 ms'
awk '{ printf "%-6s %-7s %9s %9s %9s\n", $1, $2, $3, $4, $5 }' "$RESULTS"
