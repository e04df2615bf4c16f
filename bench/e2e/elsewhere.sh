#!/usr/bin/env bash
# One robot waits after "logged in elsewhere" (10 minutes) while the server goes away and comes
# back: how soon the other robot of the same service is back, and another user's /date answers
# (p50/p99 over COUNT messages, one at a time) before and while the first robot waits.
# lab server --classic -> robot -> dispatcher -> robot -> lab server.
#
#   BUILD=build bench/e2e/elsewhere.sh
#   BUILD=build COUNT=200 DOWN=5 bench/e2e/elsewhere.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

COUNT=${COUNT:-200}  # /date messages per measurement
DOWN=${DOWN:-5}      # seconds the server stays away

start_lab_server --classic --verbose
HOME_S=$WORK/home
make_home "$HOME_S" robot1 boss RestrictionMsg 0 ConversationLimit 0
"$BIN/vesk" --home "$HOME_S" provider set lab --protocol 10 >/dev/null
echo "$LAB_PASSWORD" | "$BIN/vesk" --home "$HOME_S" account add --provider lab --robot robot2 --owner boss >/dev/null
start_vesk "$HOME_S"
echo "classic lab server on $LAB_PORT; work directory $WORK"

# Seconds (to a tenth) until robot $1 answers /date, trying for at most $2 s.
until_answers() {
    local robot=$1 limit=$2 t0
    t0=$(date +%s.%N)
    while ! lab_chat --protocol 10 --user "probe$RANDOM" --to "$robot" --say /date --expect 1 --timeout 2 >/dev/null 2>&1; do
        (($(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { print int(a - b) }') > limit)) && { echo "never"; return 1; }
        sleep 0.2
    done
    awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.1f", a - b }'
}
# "msg/s p50 p99" of COUNT /date messages of one user to robot2, one at a time.
dates() {
    lab_chat --protocol 10 --user "quick$RANDOM" --to robot2 --say /date --load "$COUNT" --window 1 \
        --timeout $((COUNT + 60)) 2>&1 | tail -1
}

until_answers robot1 60 >/dev/null && until_answers robot2 60 >/dev/null
echo "alone:                       $(dates)"

# robot1's id logs in elsewhere: the server tells the robot, which waits 10 minutes.
lab_chat --protocol 10 --user robot1 --expect 0 --timeout 5 >/dev/null 2>&1 || true
wait_for_line "$(ls "$HOME_S"/Logs/*.log | head -1)" "Logged in elsewhere; next attempt in" 10 || true
grep -h "Logged in elsewhere; next attempt in" "$HOME_S"/Logs/*.log | tail -1 | sed 's/^[^R]*/robot1 waits: /'

# The server goes away for DOWN s and comes back on the same port.
stop_pid "$LAB_PID"
sleep "$DOWN"
restart_lab_server --classic --verbose
echo "robot2 back after the server returned: $(until_answers robot2 900) s"
echo "while robot1 waits:          $(dates)"
echo "robot1 logins on the new server: $(grep -c '^login robot1$' "$WORK/lab.out" || true)"
echo "load: $(uptime)"
