#!/usr/bin/env bash
# Another user's AIML answers while one user's questions wait on a slow bot service (<sraix>):
# lab server -> robot -> script -> AIML -> robot -> lab server, with the lab weather service's
# bot endpoint answering after DELAY ms. User "slow" keeps SLOW questions in flight that each
# need the service; meanwhile user "quick" sends COUNT plain messages one at a time and the
# run prints their answers' msg/s and p50/p99, next to the same COUNT without the slow user.
#
#   BUILD=build bench/e2e/sraix.sh
#   BUILD=build DELAY=3000 SLOW=8 COUNT=200 RUNS=3 bench/e2e/sraix.sh
#
# VESK=path runs another vesk binary (the same home and tools), for a before/after comparison.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DELAY=${DELAY:-3000}  # ms the bot service takes per question
SLOW=${SLOW:-8}       # the slow user's questions in flight
COUNT=${COUNT:-200}   # the quick user's messages per measurement
RUNS=${RUNS:-3}
TIMEOUT=${TIMEOUT:-5} # AimlSraixTimeout, seconds
[[ -x $BIN/vesk-lab-weather ]] || { echo "missing $BIN/vesk-lab-weather" >&2; exit 2; }

start_lab_server
"${RUN[@]}" "$BUILD/bin/vesk-lab-weather" --port 0 --bot-delay "$DELAY" >"$WORK/weather.out" 2>&1 &
STARTED+=("$!")
wait_for_line "$WORK/weather.out" '^listening on ' 10
WEATHER_PORT=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$WORK/weather.out" | head -1)
echo "lab server on $LAB_PORT, slow bot service on $WEATHER_PORT ($DELAY ms); work directory $WORK"

HOME_S=$WORK/home
make_home "$HOME_S" robots bosss RestrictionMsg 0 ConversationLimit 0
cat >"$HOME_S/Scripts/Script.py" <<'EOF'
# Let the chat engine answer every ordinary message.
if UserID.Value:
    IsAlice.Value = True
EOF
echo '<startup><bot id="bench"><folder>bot</folder></bot></startup>' >"$HOME_S/startup.xml"
mkdir -p "$HOME_S/bot/aiml"
cat >"$HOME_S/bot/aiml/bench.aiml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<aiml version="2.0">
<category><pattern>ASK *</pattern><template><sraix default="No service."><star/></sraix></template></category>
<category><pattern>HELLO</pattern><template>Hi there.</template></category>
<category><pattern>*</pattern><template>Default.</template></category>
</aiml>
EOF
cat >>"$HOME_S/vesk.conf" <<EOF

[Vesk]
AimlSraixUrl = http://127.0.0.1:$WEATHER_PORT/bot
AimlSraixTimeout = $TIMEOUT
EOF
start_vesk "$HOME_S"
wait_robot_ready robots

# One measurement of the quick user: "msg/s p50 p99" as the load client prints them.
quick() {
    lab_chat --user "quick$RANDOM" --to robots --say "hello" --load "$COUNT" --window 1 \
        --timeout $((COUNT * 2 + 60)) 2>&1 | tail -1
}

echo "alone:"
for ((r = 0; r < RUNS; r++)); do echo "  $(quick)"; done
echo "while $SLOW questions of one user wait on the service:"
for ((r = 0; r < RUNS; r++)); do
    # The slow user keeps SLOW questions in flight for the whole measurement and beyond.
    lab_chat --user "slow$r" --to robots --say "ask the time" --load $((SLOW * 50)) \
        --window "$SLOW" --timeout 600 >"$WORK/slow$r.out" 2>&1 &
    slow=$!
    STARTED+=("$slow")
    sleep 1
    echo "  $(quick)"
    stop_pid "$slow"
done
echo "log lines about sraix:"
grep -h "sraix" "$HOME_S"/Logs/*.log 2>/dev/null | sed 's/^[^A]*//' | sort | uniq -c | head -5 || true
