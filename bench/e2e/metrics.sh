#!/usr/bin/env bash
# Another user's /date while the metrics endpoint is flooded: lab server -> robot -> dispatcher
# -> robot -> lab server, COUNT messages one at a time, p50/p99 as the load client prints them;
# first with the endpoint quiet, then while FLOOD clients hold connections to it and keep
# opening new ones, with the service's descriptors limited to LIMIT so that the endpoint runs
# out of them (EMFILE).
#
#   BUILD=build bench/e2e/metrics.sh
#   BUILD=build COUNT=200 RUNS=3 FLOOD=400 LIMIT=64 bench/e2e/metrics.sh
#
# VESK=path runs another vesk binary (the same home and tools), for a before/after comparison.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

COUNT=${COUNT:-200}  # /date messages per measurement
RUNS=${RUNS:-3}
FLOOD=${FLOOD:-400}  # connections the flood keeps open
LIMIT=${LIMIT:-40}   # the service's descriptor limit: below its own ~22 and the 32 clients it serves
command -v prlimit >/dev/null || { echo "missing prlimit (util-linux)" >&2; exit 2; }

start_lab_server
HOME_M=$WORK/home
make_home "$HOME_M" robotm bossm RestrictionMsg 0 ConversationLimit 0
printf '\n[Vesk]\nMetricsAddress = 127.0.0.1:0\n' >>"$HOME_M/vesk.conf"
"${RUN[@]}" prlimit --nofile="$LIMIT:$LIMIT" "$BIN/vesk" --home "$HOME_M" -service \
    >"$HOME_M/service.out" 2>&1 &
VESK_PID=$!
STARTED+=("$VESK_PID")
wait_robot_ready robotm
METRICS_PORT=$(grep -ho 'Metrics served on 127.0.0.1:[0-9]*' "$HOME_M"/Logs/*.log | head -1 | sed 's/.*://')
echo "lab server on $LAB_PORT, metrics on $METRICS_PORT, $LIMIT descriptors; work directory $WORK"

# One measurement: "msg/s p50 p99" as the load client prints them.
dates() {
    lab_chat --user "user$RANDOM" --to robotm --say "/date" --load "$COUNT" --window 1 \
        --timeout $((COUNT * 2 + 60)) 2>&1 | tail -1
}

# Holds FLOOD connections to the endpoint and opens a new one for each that is closed, while
# another loop asks for /metrics as fast as it is answered.
flood() {
    exec python3 - "$METRICS_PORT" "$FLOOD" <<'PY'
import socket, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
def scrape():
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                while s.recv(65536):
                    pass
        except OSError:
            time.sleep(0.01)
threading.Thread(target=scrape, daemon=True).start()
held = []
while True:
    while len(held) < count:
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            break
    time.sleep(0.2)
    alive = []
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                s.close()
                continue
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        alive.append(s)
    held = alive
PY
}

cpu() { awk '{ print $14 + $15 }' "/proc/$VESK_PID/stat"; }

echo "alone:"
for ((r = 0; r < RUNS; r++)); do echo "  $(dates)"; done
echo "while the metrics endpoint is flooded ($FLOOD connections held, scrapes back to back):"
for ((r = 0; r < RUNS; r++)); do
    flood &
    pid=$!
    STARTED+=("$pid")
    sleep 2
    before=$(cpu)
    echo "  $(dates)"
    after=$(cpu)
    echo "    service CPU during the measurement: $(( (after - before) )) ticks"
    stop_pid "$pid"
    sleep 6  # the held connections time out at the service
done
echo "log lines about the metrics endpoint:"
grep -h "Metrics:" "$HOME_M"/Logs/*.log 2>/dev/null | sed 's/^[^M]*//' | sort | uniq -c | head -5 || true
