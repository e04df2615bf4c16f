#!/usr/bin/env bash
# Fleet run: 3 `vesk -service` instances, each in a home of its own as on separate machines,
# share ROBOTS robots through one private PostgreSQL database and one lab server. Measures the
# time until all robots are logged in and the leases split evenly; the idle CPU and RSS of each
# instance, and the PostgreSQL server's CPU per lease round; the time until a kill -9'ed
# instance's robots are logged in again on the others (at PACING and at FAST_PACING); for
# comparison the idle CPU of one SQLite home with ROBOTS/3 robots; and that the lab server never
# saw a double session.
#
#   BUILD=build bench/e2e/fleet.sh
#   BUILD=build ROBOTS=300 LEASE=6 RENEWAL=2 IDLE_SECONDS=20 bench/e2e/fleet.sh
#
# Settings (environment): BUILD (default build), ROBOTS (default 3000), LEASE (LeaseTime, s;
# empty keeps the default of 30), RENEWAL (LeaseRenewal, s; default 10), PACING (LoginGap, ms;
# default 50), FAST_PACING (the LoginGap of the second failover, default 10), IDLE_SECONDS
# (default 60), SETTLE (seconds between the settled fleet and the idle window, default 15),
# SQLITE=0 skips the SQLite comparison, KEEP=1, NICE.
# PostgreSQL 15 (/usr/lib/postgresql/15/bin) runs as `nobody` when this runs as root, with the
# tests' settings (unix socket in the work directory only, fsync off).

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ROBOTS=${ROBOTS:-3000}
LEASE=${LEASE:-}
RENEWAL=${RENEWAL:-}
PACING=${PACING:-}
FAST_PACING=${FAST_PACING:-10}
IDLE_SECONDS=${IDLE_SECONDS:-60}
SETTLE=${SETTLE:-15}
SQLITE=${SQLITE:-1}
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
TICK=$(getconf CLK_TCK)
INSTANCES=(a b c)
lease_s=${LEASE:-30}
renewal_s=${RENEWAL:-10}
pacing_ms=${PACING:-50}

[[ -x $PG_BIN/postgres ]] || { echo "missing $PG_BIN/postgres (Debian postgresql-15)" >&2; exit 2; }

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# "TID TICKS" for each thread of pid $1.
thread_ticks() {
    local task
    for task in /proc/"$1"/task/*; do
        echo "${task##*/} $(sed 's/^.*) //' "$task/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
    done | sort
}
# The ticks each thread spent between two thread_ticks lists $1 and $2, in creation order.
thread_deltas() {
    join "$1" "$2" | sort -n | awk '{ printf "%s%d", (NR > 1 ? " " : ""), $3 - $2 }'
}

# ---- The private PostgreSQL server.
PG_DIR=$WORK/pg
mkdir -p "$PG_DIR"
AS_PG=()
if [[ $(id -u) == 0 ]]; then
    # The server refuses to run as root; nobody must reach its folder.
    chmod 711 "$WORK"
    chown nobody: "$PG_DIR"
    AS_PG=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
fi
"${AS_PG[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -U vesk --auth=trust -E UTF8 --locale=C --no-sync \
    >"$WORK/initdb.log" 2>&1 || { cat "$WORK/initdb.log" >&2; exit 1; }
"${RUN[@]}" "${AS_PG[@]}" "$PG_BIN/postgres" -D "$PG_DIR/data" -k "$PG_DIR" -p 5432 \
    -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
    -c shared_buffers=16MB -c max_connections=200 >"$WORK/postgres.log" 2>&1 &
PG_PID=$!
STARTED+=("$PG_PID")
for ((i = 0; i < 600; i++)); do
    "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p 5432 && break
    kill -0 "$PG_PID" 2>/dev/null || { cat "$WORK/postgres.log" >&2; exit 1; }
    sleep 0.1
done
psql_do() { psql -X -q -At -h "$PG_DIR" -p 5432 -U vesk -d "${DB:-vesk}" -c "$1"; }
DB=postgres psql_do "create database vesk"
URL="postgresql:///vesk?host=$PG_DIR&port=5432&user=vesk"

# utime + stime of the server's processes; the postmaster adds its ended children's time.
pg_ticks() {
    local total pid
    total=$(sed 's/^.*) //' "/proc/$PG_PID/stat" | awk '{ print $12 + $13 + $14 + $15 }')
    for pid in $(pgrep -P "$PG_PID"); do
        total=$((total + $(cpu_ticks "$pid" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

start_lab_server --verbose
echo "lab server on 127.0.0.1:$LAB_PORT (pid $LAB_PID), PostgreSQL pid $PG_PID; work directory $WORK"

# ---- Three homes on the database: the first made and filled, the others get its vesk.conf
# (same pass phrase and URL).
home() { echo "$WORK/home-$1"; }
vesk_a() { "$BIN/vesk" --home "$(home a)" "$@" >/dev/null; }
for name in "${INSTANCES[@]}"; do
    "$BIN/vesk" --init-home "$(home "$name")" >/dev/null
    cp "$BUILD/lib/YMSG12ENCRYPT.so" "$(home "$name")/"
done
printf '\n[Database]\nUrl = %s\n' "$URL" >>"$(home a)/vesk.conf"
for name in b c; do cp "$(home a)/vesk.conf" "$(home "$name")/vesk.conf"; done
vesk_a db init
vesk_a provider add --name lab --host 127.0.0.1 --port "$LAB_PORT"
echo "$LAB_PASSWORD" | vesk_a account add --provider lab --robot robot0001 --owner boss
settings=(RunMode 2)
[[ -n $LEASE ]] && settings+=(LeaseTime "$LEASE")
[[ -n $RENEWAL ]] && settings+=(LeaseRenewal "$RENEWAL")
[[ -n $PACING ]] && settings+=(LoginGap "$PACING")
for ((i = 0; i < ${#settings[@]}; i += 2)); do vesk_a settings "${settings[i]}" "${settings[i + 1]}"; done
# The other rows copy the first one, its encrypted password included, in one statement.
psql_do "insert into Accounts (Active, RobotID, Password, Owner, Status, Invisiable, ProviderID)
         select a.Active, 'robot' || lpad(n::text, greatest(4, length('$ROBOTS')), '0'),
                a.Password, a.Owner, a.Status,
                a.Invisiable, a.ProviderID
         from generate_series(2, $ROBOTS) n, Accounts a where a.RobotID = 'robot0001'"
echo "accounts: $(psql_do "select count(*) from Accounts where Active = 'true'") active;" \
    "LeaseTime $lease_s s, LeaseRenewal $renewal_s s, LoginGap $pacing_ms ms"

declare -A PIDS
start_instance() {
    local name=$1
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    "${RUN[@]}" "$BIN/vesk" --home "$(home "$name")" -service --instance "$name" \
        >>"$(home "$name")/service.out" 2>&1 &
    PIDS[$name]=$!
    STARTED+=("$!")
}

# Robots online now, from the lab server's login and logout lines.
online() {
    awk '$1 == "login" { on[$2] = 1 } $1 == "logout" { delete on[$2] } END { n = 0; for (r in on) n++; print n }' \
        "$WORK/lab.out"
}
# Live leases per instance, "a=1000 b=1000 c=1000".
held() {
    psql_do "select coalesce(string_agg(Instance || '=' || n, ' ' order by Instance), '')
             from (select Instance, count(*) n from Leases where Expires > now() group by Instance) x"
}
# Every robot online once and the leases split over $1 live instances, none above the fair share
# (the active accounts divided by the live instances, rounded up: 3334/3334/3332 is settled).
settled() {
    local live=$1 counts
    (($(online) == ROBOTS)) || return 1
    counts=$(held)
    awk -v live="$live" -v total="$ROBOTS" '{
        for (i = 1; i <= NF; i++) { split($i, p, "="); n = p[2]; sum += n; if (min == "" || n < min) min = n; if (n > max) max = n }
        exit !(NF == live && sum == total && max <= int((total + live - 1) / live))
    }' <<<"$counts"
}
# Waits (at most $2 s) for `settled $1`; prints the time from $3 when every robot was online
# and when the split was even.
wait_settled() {
    local live=$1 limit=$2 t0=$3 t_online=""
    while ! settled "$live"; do
        [[ -z $t_online ]] && (($(online) == ROBOTS)) && t_online=$(since "$t0")
        if (($(awk -v a="$(now)" -v b="$t0" 'BEGIN { print int(a - b) }') > limit)); then
            echo "not settled after $limit s: $(online) of $ROBOTS online, leases $(held)" >&2
            exit 1
        fi
        sleep 0.5
    done
    [[ -z $t_online ]] && t_online=$(since "$t0")
    SETTLED_ONLINE=$t_online
    SETTLED_EVEN=$(since "$t0")
}

# Kills instance $1 with SIGKILL and waits until each robot it held has logged in again;
# prints the times from the kill to the first and to the last of those logins.
failover() {
    local victim=$1 pacing=$2 moved mark t_kill first="" n left limit
    moved=$(psql_do "select a.RobotID from Leases l join Accounts a using (AccountID)
                     where l.Instance = '$victim' order by 1")
    n=$(wc -l <<<"$moved")
    printf '%s\n' "$moved" >"$WORK/moved"
    mark=$(wc -l <"$WORK/lab.out")
    t_kill=$(now)
    kill -KILL "${PIDS[$victim]}"
    wait "${PIDS[$victim]}" 2>/dev/null || true
    limit=$((lease_s + 3 * renewal_s + n * pacing / 1000 + 120))
    while :; do
        left=$(tail -n +"$((mark + 1))" "$WORK/lab.out" | awk '$1 == "login" { print $2 }' |
            sort -u | comm -23 "$WORK/moved" - | wc -l)
        [[ -z $first ]] && ((left < n)) && first=$(since "$t_kill")
        ((left == 0)) && break
        if (($(awk -v a="$(now)" -v b="$t_kill" 'BEGIN { print int(a - b) }') > limit)); then
            echo "failover: $left of $n robots still out after $limit s; leases $(held)" >&2
            exit 1
        fi
        sleep 0.2
    done
    FAILOVER_LINE="failover, LoginGap $pacing ms: $n robots of instance $victim killed; first back after $first s, all after $(since "$t_kill") s"
    echo "$FAILOVER_LINE"
}

double_sessions() { grep -c '^Double session: ' "$WORK/lab.out" || true; }

# ---- 1. Start, settle, idle, failover at the configured pacing.
t0=$(now)
for name in "${INSTANCES[@]}"; do start_instance "$name"; done
wait_settled 3 $((ROBOTS * pacing_ms / 1000 + 4 * lease_s + 300)) "$t0"
echo "settled: $ROBOTS robots online after $SETTLED_ONLINE s, leases even ($(held)) after $SETTLED_EVEN s"
SETTLE_LINE="settle at LoginGap $pacing_ms ms: all online $SETTLED_ONLINE s, even $SETTLED_EVEN s"

sleep "$SETTLE"
declare -A C0 C1
for name in "${INSTANCES[@]}"; do
    C0[$name]=$(cpu_ticks "${PIDS[$name]}")
    thread_ticks "${PIDS[$name]}" >"$WORK/threads0-$name"
done
p0=$(pg_ticks)
w0=$(now)
sleep "$IDLE_SECONDS"
for name in "${INSTANCES[@]}"; do
    C1[$name]=$(cpu_ticks "${PIDS[$name]}")
    thread_ticks "${PIDS[$name]}" >"$WORK/threads1-$name"
done
p1=$(pg_ticks)
w1=$(now)
window=$(awk -v a="$w1" -v b="$w0" 'BEGIN { print a - b }')
for name in "${INSTANCES[@]}"; do
    pid=${PIDS[$name]}
    awk -v c="$((C1[$name] - C0[$name]))" -v t="$TICK" -v s="$window" -v n="$name" \
        -v rss="$(($(status_kb "$pid" VmRSS) / 1024))" -v hwm="$(($(status_kb "$pid" VmHWM) / 1024))" \
        -v th="$(status_kb "$pid" Threads)" 'BEGIN {
        printf "idle over %.1f s: instance %s %.2f %% of one core (%d ticks), VmRSS %d MB, VmHWM %d MB, threads %d\n", s, n, 100 * c / t / s, c, rss, hwm, th
    }'
    echo "  ticks per thread, in creation order: $(thread_deltas "$WORK/threads0-$name" "$WORK/threads1-$name")"
done
awk -v c="$((p1 - p0))" -v t="$TICK" -v s="$window" -v r="$renewal_s" 'BEGIN {
    rounds = s / r
    printf "PostgreSQL over %.1f s (%.1f fleet rounds of 3 instances): %.2f %% of one core, %.1f ms per fleet round\n", s, rounds, 100 * c / t / s, 1000 * c / t / rounds
}'
echo "leases $(held); double sessions so far: $(double_sessions)"
if lab_chat --user probe --to "robot$(printf '%04d' "$ROBOTS")" --say /date --expect 1 --timeout 10 >/dev/null 2>&1; then
    echo "robot$(printf '%04d' "$ROBOTS") answers /date"
else
    echo "robot$(printf '%04d' "$ROBOTS") did not answer /date" >&2
fi

failover b "$pacing_ms"
FAILOVER1=$FAILOVER_LINE
t1=$(now)
wait_settled 2 $((2 * lease_s + 120)) "$t1"
echo "after the failover: leases even over 2 instances ($(held))"

# ---- 2. The same fleet restarted with FAST_PACING, and the failover again.
for name in a c; do stop_pid "${PIDS[$name]}"; done
vesk_a settings LoginGap "$FAST_PACING"
t0=$(now)
for name in "${INSTANCES[@]}"; do start_instance "$name"; done
wait_settled 3 $((ROBOTS * FAST_PACING / 1000 + 4 * lease_s + 300)) "$t0"
echo "settled again at LoginGap $FAST_PACING ms: all online after $SETTLED_ONLINE s, leases even ($(held)) after $SETTLED_EVEN s"
SETTLE_FAST_LINE="settle at LoginGap $FAST_PACING ms: all online $SETTLED_ONLINE s, even $SETTLED_EVEN s"
sleep 5
failover b "$FAST_PACING"
FAILOVER2=$FAILOVER_LINE
wait_settled 2 $((2 * lease_s + 120)) "$(now)"

# ---- 3. b joins again: the others hand over their excess (logged out, then released), b claims
# it in its next round. How long until the split is even again, and how many robots were offline
# at once meanwhile.
t_join=$(now)
start_instance b
max_out=0
while ! settled 3; do
    out=$((ROBOTS - $(online)))
    ((out > max_out)) && max_out=$out
    if (($(awk -v a="$(now)" -v b="$t_join" 'BEGIN { print int(a - b) }') > 4 * lease_s + 300)); then
        echo "rebalance: not settled; $(online) of $ROBOTS online, leases $(held)" >&2
        exit 1
    fi
    sleep 0.5
done
REBALANCE_LINE="rebalance, LoginGap $FAST_PACING ms: b joins, leases even and all online after $(since "$t_join") s; at most $max_out robots offline at once"
echo "$REBALANCE_LINE"
for name in a b c; do stop_pid "${PIDS[$name]}"; done
DOUBLE=$(double_sessions)
echo "double sessions seen by the lab server: $DOUBLE"

# ---- 3. For comparison: one SQLite home with ROBOTS/3 robots, same settings.
if [[ $SQLITE == 1 ]]; then
    solo=$((ROBOTS / 3))
    HOME_S=$WORK/home-sqlite
    sqlite_settings=()
    [[ -n $PACING ]] && sqlite_settings=(LoginGap "$PACING")
    make_home "$HOME_S" solo0001 boss "${sqlite_settings[@]}"
    sqlite3 "$HOME_S/data/VeskDB.db" <<EOF
BEGIN;
WITH RECURSIVE seq(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM seq WHERE n < $solo)
INSERT INTO Accounts (Active, RobotID, Password, Owner, Status, Invisiable, ProviderID)
SELECT a.Active, printf('solo%04d', seq.n), a.Password, a.Owner, a.Status, a.Invisiable,
       a.ProviderID
FROM seq, Accounts a WHERE a.RobotID = 'solo0001';
COMMIT;
EOF
    ts=$(now)
    start_vesk "$HOME_S"
    limit=$((solo * pacing_ms / 1000 + 120))
    while (($(grep -c '^login solo' "$WORK/lab.out" || true) < solo)); do
        kill -0 "$VESK_PID" 2>/dev/null || { echo "the SQLite vesk ended early; see $HOME_S/service.out" >&2; exit 1; }
        (($(awk -v a="$(now)" -v b="$ts" 'BEGIN { print int(a - b) }') > limit)) && { echo "SQLite home: not all logged in after $limit s" >&2; exit 1; }
        sleep 0.2
    done
    echo "SQLite home: $solo robots logged in after $(since "$ts") s"
    sleep "$SETTLE"
    c0=$(cpu_ticks "$VESK_PID")
    thread_ticks "$VESK_PID" >"$WORK/threads0-sqlite"
    w0=$(now)
    sleep "$IDLE_SECONDS"
    c1=$(cpu_ticks "$VESK_PID")
    thread_ticks "$VESK_PID" >"$WORK/threads1-sqlite"
    w1=$(now)
    awk -v c="$((c1 - c0))" -v t="$TICK" -v a="$w0" -v b="$w1" -v n="$solo" \
        -v rss="$(($(status_kb "$VESK_PID" VmRSS) / 1024))" 'BEGIN {
        s = b - a
        printf "idle over %.1f s: SQLite home with %d robots %.2f %% of one core (%d ticks), VmRSS %d MB\n", s, n, 100 * c / t / s, c, rss
    }'
    echo "  ticks per thread, in creation order: $(thread_deltas "$WORK/threads0-sqlite" "$WORK/threads1-sqlite")"
    stop_vesk "$VESK_PID"
fi

echo "---"
echo "$SETTLE_LINE"
echo "$SETTLE_FAST_LINE"
echo "$FAILOVER1"
echo "$FAILOVER2"
echo "$REBALANCE_LINE"
echo "double sessions: $DOUBLE"
echo "load: $(uptime)"
((DOUBLE == 0)) || { echo "the lab server saw double sessions" >&2; exit 1; }
