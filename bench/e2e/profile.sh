#!/usr/bin/env bash
# Where the time of one end-to-end case goes: runs a load against one robot while `perf record`
# samples the vesk process, then prints the busiest threads and the top symbols of each.
#
#   BUILD=build bench/e2e/profile.sh [a|b|c]
#
# Settings (environment): BUILD, COUNT (default 200000), WINDOW (default 16), TOP (symbols per
# thread, default 15), CALLGRAPH=1 records call chains (dwarf; slower), KEEP=1 keeps perf.data.
# Needs perf (Debian package linux-perf) and permission to profile (root, or
# kernel.perf_event_paranoid <= 1).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CASE=${1:-a}
COUNT=${COUNT:-200000}
WINDOW=${WINDOW:-16}
TOP=${TOP:-15}
command -v perf >/dev/null || { echo "perf is not installed (apt-get install linux-perf)" >&2; exit 2; }

case $CASE in
a) TEXT=/date SCRIPT='if UserID.Value:
    Vesk.InstantMessage("You said: " + RAWInstantMessage.Value)' ;;
b) TEXT="hello robot" SCRIPT='if UserID.Value:
    Vesk.InstantMessage("You said: " + RAWInstantMessage.Value)' ;;
c) TEXT=hello SCRIPT='if UserID.Value:
    IsAlice.Value = True' ;;
*) echo "usage: $0 [a|b|c]" >&2; exit 2 ;;
esac

start_lab_server
HOME_P=$WORK/home-profile
make_home "$HOME_P" robotp bossp RestrictionMsg 0 ConversationLimit 0
printf 'import Vesk\n%s\n' "$SCRIPT" >"$HOME_P/Scripts/Script.py"
start_vesk "$HOME_P"
wait_robot_ready robotp
lab_chat --user warmup --to robotp --load 2000 --window "$WINDOW" --say "$TEXT" >/dev/null

echo "threads of vesk (pid $VESK_PID):"
for t in /proc/"$VESK_PID"/task/*; do echo "  tid ${t##*/} $(cat "$t/comm")"; done

graph=()
[[ ${CALLGRAPH:-0} == 1 ]] && graph=(--call-graph "dwarf,16384")
perf record -q "${graph[@]}" -F 2000 -p "$VESK_PID" -o "$WORK/perf.data" 2>"$WORK/perf.err" &
PERF_PID=$!
STARTED+=("$PERF_PID")
sleep 1
lab_chat --user profiler --to robotp --load "$COUNT" --window "$WINDOW" --say "$TEXT" --timeout 600
kill -INT "$PERF_PID"
wait "$PERF_PID" 2>/dev/null || true

echo
echo "samples per thread (perf's pid column is the thread id):"
report() { perf report -i "$WORK/perf.data" --stdio --no-children "$@" 2>/dev/null | grep -v '^#' | grep -v '^$' || true; }
report --sort pid | head -10
for tid in $(report --sort pid | awk '$1 + 0 > 5 { split($2, a, ":"); print a[1] }'); do
    echo
    echo "top symbols of thread $tid:"
    report --tid "$tid" --sort dso,sym | head -"$TOP"
done
if [[ $KEEP == 1 ]]; then cp "$WORK/perf.data" "./perf-$CASE.data" && echo "perf data in ./perf-$CASE.data"; fi
exit 0
