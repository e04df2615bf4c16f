#!/usr/bin/env bash
# Scale run: ROBOTS robots of one vesk process log into one lab server. Measures the time until
# all are logged in (the lab server prints "login ID" per login), then the idle CPU (% of one
# core, from utime+stime of /proc/PID/stat) and the RSS (VmRSS) of the vesk process.
#
#   BUILD=build bench/e2e/scale.sh
#
# Settings (environment): BUILD (default build), ROBOTS (default 1000), IDLE_SECONDS (default
# 30), SETTLE (seconds between the last login and the idle window, default 5), TIMER (a
# UserTimerInterval in ms for the home; empty keeps the default of 1000), PACING (the LoginGap
# setting: ms between two robots' logins; empty keeps the default of 50), KEEP=1, PERF=1 samples
# the vesk process with `perf record` during the idle window and prints where its time goes
# (the idle CPU figure then includes a little of perf's own cost).
# SENDERS=N: once all are logged in, the database is locked (a user lookup then waits) and the
# lab server restarts to send every robot, at its next login, N messages from N made-up senders
# nobody can look up; the idle window then measures robots whose reads wait for the user
# watcher to catch up. The lock ends with the window and the last robot must answer again.
# The home keeps its default Scripts/Script.py and startup.xml.

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROBOTS=${ROBOTS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-30}
SETTLE=${SETTLE:-5}
TIMER=${TIMER:-}
PACING=${PACING:-}
SENDERS=${SENDERS:-}
TICK=$(getconf CLK_TCK)

now() { date +%s.%N; }

# utime + stime of pid $1 in clock ticks (fields 14 and 15; the name field may hold blanks).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

logins() { grep -c '^login ' "$WORK/lab.out" || true; }

start_lab_server --verbose
echo "lab server on 127.0.0.1:$LAB_PORT (pid $LAB_PID); work directory $WORK"

HOME_S=$WORK/home-scale
settings=()
[[ -n $TIMER ]] && settings=(UserTimerInterval "$TIMER")
[[ -n $PACING ]] && settings+=(LoginGap "$PACING")
make_home "$HOME_S" robot0001 boss "${settings[@]}"
# The other rows copy the first one, its encrypted password included, in one transaction.
sqlite3 "$HOME_S/data/VeskDB.db" <<EOF
BEGIN;
WITH RECURSIVE seq(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM seq WHERE n < $ROBOTS)
INSERT INTO Accounts (Active, RobotID, Password, Owner, Status, Invisiable, ProviderID)
SELECT a.Active, printf('robot%04d', seq.n), a.Password, a.Owner, a.Status, a.Invisiable,
       a.ProviderID
FROM seq, Accounts a WHERE a.RobotID = 'robot0001';
COMMIT;
EOF
echo "accounts: $(sqlite3 "$HOME_S/data/VeskDB.db" "select count(*) from Accounts where Active = 'true'") active;" \
    "UserTimerInterval ${TIMER:-1000 (default)}, LoginGap ${PACING:-50 (default)} ms"

t0=$(now)
start_vesk "$HOME_S"
limit=$((ROBOTS * ${PACING:-50} / 1000 + 120))
first=""
while :; do
    n=$(logins)
    [[ -z $first && $n -gt 0 ]] && first=$(now)
    ((n >= ROBOTS)) && break
    kill -0 "$VESK_PID" 2>/dev/null || { echo "vesk ended early; see $HOME_S/service.out" >&2; exit 1; }
    if (($(awk -v a="$(now)" -v b="$t0" 'BEGIN { print int(a - b) }') > limit)); then
        echo "only $n of $ROBOTS robots logged in after $limit s" >&2
        exit 1
    fi
    sleep 0.2
done
t_all=$(now)
printf 'logins: %d robots in %.1f s from start (first login after %.2f s)\n' "$ROBOTS" \
    "$(awk -v a="$t_all" -v b="$t0" 'BEGIN { print a - b }')" \
    "$(awk -v a="$first" -v b="$t0" 'BEGIN { print a - b }')"

if [[ -n $SENDERS ]]; then
    python3 -c 'import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(3600)' "$HOME_S/data/VeskDB.db" >"$WORK/lock.out" &
    LOCK_PID=$!
    STARTED+=("$LOCK_PID")
    wait_for_line "$WORK/lock.out" '^locked' 10
    restart_lab_server --verbose --senders "robot*:$SENDERS"
    for ((i = 0; i < limit * 5 && $(logins) < ROBOTS; i++)); do sleep 0.2; done
    echo "database locked; $(logins) robots logged in again and sent $SENDERS messages each"
fi
sleep "$SETTLE"
if [[ ${PERF:-0} == 1 ]]; then
    perf record -q --call-graph dwarf,16384 -F 1000 -p "$VESK_PID" -o "$WORK/perf.data" 2>"$WORK/perf.err" &
    PERF_PID=$!
    STARTED+=("$PERF_PID")
fi
c0=$(cpu_ticks "$VESK_PID")
l0=$(cpu_ticks "$LAB_PID")
w0=$(now)
sleep "$IDLE_SECONDS"
c1=$(cpu_ticks "$VESK_PID")
l1=$(cpu_ticks "$LAB_PID")
w1=$(now)
[[ -n ${LOCK_PID:-} ]] && stop_pid "$LOCK_PID"
if [[ ${PERF:-0} == 1 ]]; then
    kill -INT "$PERF_PID"
    wait "$PERF_PID" 2>/dev/null || true
    echo "idle profile: samples per thread (thread id), then the top call chains (children)"
    perf report -i "$WORK/perf.data" --stdio --no-children --sort pid -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -6 || true
    perf report -i "$WORK/perf.data" --stdio --children --sort sym -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -40 || true
fi
awk -v c="$((c1 - c0))" -v l="$((l1 - l0))" -v t="$TICK" -v a="$w0" -v b="$w1" 'BEGIN {
    s = b - a
    printf "idle over %.1f s: vesk %.2f %% of one core (%d ticks), lab server %.2f %%\n", s, 100 * c / t / s, c, 100 * l / t / s
}'
echo "vesk memory: VmRSS $(($(status_kb "$VESK_PID" VmRSS) / 1024)) MB, VmHWM $(($(status_kb "$VESK_PID" VmHWM) / 1024)) MB," \
    "threads $(status_kb "$VESK_PID" Threads), open files $(ls "/proc/$VESK_PID/fd" | wc -l)"
n=$(logins)
echo "logins seen in total: $n (more than $ROBOTS means robots logged in again)"
if lab_chat --user probe --to robot$(printf '%04d' "$ROBOTS") --say /date --expect 1 --timeout 10 >/dev/null 2>&1; then
    echo "robot$(printf '%04d' "$ROBOTS") answers /date"
else
    echo "robot$(printf '%04d' "$ROBOTS") did not answer /date" >&2
fi
