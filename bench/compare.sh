#!/usr/bin/env bash
# Whole-process comparison of quillex with the other ARC tools packaged by
# Debian (arc, nomarch, unar), run as black boxes.
#
#   bash bench/compare.sh [-r ROUNDS] [-m MIB_PER_MEMBER] [-n SMALL_ARCHIVES] [-o OUT_DIR] [-c]
#
# Cases: one archive per method (four members: text, binary records, runs,
# skewed bytes), each tested and extracted into a fresh directory; and a
# directory of small archives tested one process each. Every round runs
# every tool once per case, starting with a different tool each round, and
# /bin/true the same way: its median is the process floor, taken off every
# figure. Times are medians over the rounds; MB/s is expanded bytes over the
# time above the floor; "x fastest other" is the fastest other tool's time
# over this tool's (above 1 = quillex is faster). When some tool's median
# is at or below the floor (quillex is linked statically and starts faster
# than /bin/true), that case is given in whole-process times instead, so
# that no ratio is taken over a time of nothing. Peak memory is the largest
# maximum resident set seen by /usr/bin/time.
#
# -c measures processor time (user plus system, from wait4) instead of
# elapsed time: on a machine shared with other work, elapsed times grow
# with the load and by different amounts from tool to tool.
#
# Writes OUT_DIR/results.md (the tables), OUT_DIR/ratios.csv (for
# bench/chart.sh) and OUT_DIR/raw.txt (every timing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
mib=2
small=2000
out_dir=${QUILLEX_BENCH_OUT:-/tmp/quillex-bench}
cpu=0
while getopts "r:m:n:o:c" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    m) mib=$OPTARG ;;
    n) small=$OPTARG ;;
    o) out_dir=$OPTARG ;;
    c) cpu=1 ;;
    *) echo "usage: $0 [-r ROUNDS] [-m MIB_PER_MEMBER] [-n SMALL_ARCHIVES] [-o OUT_DIR] [-c]" >&2; exit 2 ;;
  esac
done
(( rounds >= 5 )) || { echo "at least 5 rounds" >&2; exit 2; }

# ---- tools ---------------------------------------------------------------
need=()
command -v arc >/dev/null || need+=(arc)
command -v nomarch >/dev/null || need+=(nomarch)
command -v unar >/dev/null || need+=(unar)
[ -x /usr/bin/time ] || need+=(time)
if (( ${#need[@]} )); then
  echo "installing: ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=${QUILLEX_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLEX_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target quillex quillex_make_bench_archives quillex_read_crc quillex_cpu_time >/dev/null
quillex=$build/quillex
read_crc=$build/bench/quillex_read_crc
cpu_time=$build/bench/quillex_cpu_time

data=$out_dir/data
rm -rf "$data"
mkdir -p "$data"
"$build/bench/quillex_make_bench_archives" "$data" "$mib" "$small"
cat "$data"/*.arc "$data"/small/*.arc >/dev/null   # into the page cache
methods=(stored packed squeezed oldcrunch crunched squashed)
declare -A expanded
while read -r name bytes; do expanded[$name]=$bytes; done <"$data/sizes.txt"

tools=(quillex arc nomarch unar)
# The command line of each tool for test (t) and extract (x); the archive's
# path is appended, and extraction runs in a fresh empty directory.
declare -A cmd=(
  [quillex,t]="$quillex -T" [quillex,x]="$quillex -R"
  [arc,t]="arc t" [arc,x]="arc x"
  [nomarch,t]="nomarch -t" [nomarch,x]="nomarch"
  [unar,t]="lsar -t" [unar,x]="unar -q -D -o ."
  [true,t]="/bin/true" [true,x]="/bin/true"
  [readcrc,t]="$read_crc"
)

declare -A times rc_bad
raw=$out_dir/raw.txt
: >"$raw"
scratch=$out_dir/scratch
work_dir=$out_dir/work

# Runs one command in work_dir, output discarded; sets `elapsed` (ms; with
# -c, the processor time).
time_one() {
  local start end
  start=$EPOCHREALTIME
  set +e
  if ((cpu)); then
    (cd "$work_dir" && exec "$cpu_time" "$out_dir/cpu.txt" "$@") >/dev/null 2>&1 </dev/null
  else
    (cd "$work_dir" && exec "$@") >/dev/null 2>&1 </dev/null
  fi
  last_rc=$?
  set -e
  end=$EPOCHREALTIME
  if ((cpu)); then
    elapsed=$(cat "$out_dir/cpu.txt")
  else
    elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')
  fi
}

record() {  # key tool ms rc
  times[$1,$2]+="$3 "
  echo "$1 $2 $3 rc=$4" >>"$raw"
  if (( $4 != 0 )); then rc_bad[$1,$2]=$4; fi
}

rotated() {  # round, names... -> the names starting at position round
  local r=$1; shift
  local n=$#
  local list=("$@")
  for ((i = 0; i < n; i++)); do echo "${list[$(((r + i) % n))]}"; done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "timing $rounds rounds..." >&2
for ((round = 0; round < rounds; round++)); do
  for m in "${methods[@]}"; do
    for mode in t x; do
      key=$m,$mode
      extra=()
      [ "$m,$mode" = stored,t ] && extra=(readcrc)
      while read -r tool; do
        rm -rf "$work_dir"
        mkdir -p "$work_dir"
        time_one ${cmd[$tool,$mode]} "$data/$m.arc"
        record "$key" "$tool" "$elapsed" "$last_rc"
      done < <(rotated "$round" true "${tools[@]}" "${extra[@]}")
    done
  done
  # Many small archives: one process per archive, the whole loop timed.
  mkdir -p "$work_dir"
  while read -r tool; do
    start=$EPOCHREALTIME
    bad=0
    total=0
    for f in "$data"/small/*.arc; do
      if ((cpu)); then
        "$cpu_time" "$out_dir/cpu.txt" ${cmd[$tool,t]} "$f" >/dev/null 2>&1 </dev/null || bad=$?
        total=$(awk -v a="$total" -v b="$(cat "$out_dir/cpu.txt")" 'BEGIN { printf "%.3f", a + b }')
      else
        ${cmd[$tool,t]} "$f" >/dev/null 2>&1 </dev/null || bad=$?
      fi
    done
    end=$EPOCHREALTIME
    ((cpu)) || total=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')
    record "small,t" "$tool" "$total" "$bad"
  done < <(rotated "$round" true "${tools[@]}")
  echo "  round $((round + 1)) done" >&2
done

# ---- peak memory -----------------------------------------------------------
declare -A rss
for m in "${methods[@]}" small; do
  for mode in t x; do
    [ "$m" = small ] && [ "$mode" = x ] && continue
    for tool in "${tools[@]}"; do
      rm -rf "$work_dir"
      mkdir -p "$work_dir"
      archive=$data/$m.arc
      [ "$m" = small ] && archive=$data/small/S0000.arc
      kb=$(cd "$work_dir" && /usr/bin/time -f "%M" -o "$out_dir/rss.txt" ${cmd[$tool,$mode]} "$archive" >/dev/null 2>&1 </dev/null; tail -1 "$out_dir/rss.txt")
      rss[$m,$mode,$tool]=$kb
    done
  done
done
rm -rf "$work_dir"

# ---- tables ----------------------------------------------------------------
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=$out_dir/results.md
csv=$out_dir/ratios.csv
echo "case,ratio" >"$csv"
{
  echo "Rounds: $rounds; members of $mib MiB; $small small archives. Times are medians in ms above the /bin/true floor$( ((cpu)) && echo ", processor time (user + system)" || echo ", elapsed"); load before the run: $load_before."
  echo
  for m in "${methods[@]}" small; do
    for mode in t x; do
      [ "$m" = small ] && [ "$mode" = x ] && continue
      key=$m,$mode
      floor=$(echo "${times[$key,true]}" | median)
      [ "$m" = small ] && floor_note=" (floor: $small runs of /bin/true, $floor ms)" || floor_note=" (floor $floor ms)"
      label="$m $([ "$mode" = t ] && echo test || echo extract)"
      echo "### $label$floor_note"
      echo
      declare -A net=() whole=()
      # A tool whose median is at or below the floor (a static binary
      # starts faster than /bin/true) has no time above it to compare: the
      # case's ratios are then taken over whole-process times.
      at_floor=""
      for tool in "${tools[@]}"; do
        whole[$tool]=$(echo "${times[$key,$tool]}" | median)
        net[$tool]=$(awk -v a="${whole[$tool]}" -v f="$floor" 'BEGIN { d = a - f; if (d < 0.001) d = 0.001; printf "%.3f", d }')
        awk -v a="${whole[$tool]}" -v f="$floor" 'BEGIN { exit !(a - f < 0.001) }' && at_floor=1
      done
      declare -A basis=()
      for tool in "${tools[@]}"; do
        if [ -n "$at_floor" ]; then basis[$tool]=${whole[$tool]}; else basis[$tool]=${net[$tool]}; fi
      done
      best_other=""
      for tool in "${tools[@]}"; do
        if [ "$tool" != quillex ] && [ -z "${rc_bad[$key,$tool]:-}" ]; then
          if [ -z "$best_other" ] || awk -v a="${basis[$tool]}" -v b="$best_other" 'BEGIN { exit !(a < b) }'; then best_other=${basis[$tool]}; fi
        fi
      done
      if [ -n "$at_floor" ]; then
        echo "A tool ran at or below the floor: times are whole-process medians and the ratios compare them."
        echo
      fi
      echo "| tool | time ms | MB/s | x fastest other | peak RSS KiB |"
      echo "|---|---:|---:|---:|---:|"
      for tool in "${tools[@]}"; do
        mbs=$(awk -v b="${expanded[$m]}" -v t="${basis[$tool]}" 'BEGIN { printf "%.0f", b / 1e6 / (t / 1000) }')
        ratio=$(awk -v o="$best_other" -v t="${basis[$tool]}" 'BEGIN { if (o == "") print "-"; else printf "%.2f", o / t }')
        status=""
        [ -n "${rc_bad[$key,$tool]:-}" ] && status=" (failed: exit ${rc_bad[$key,$tool]})"
        echo "| $tool$status | ${basis[$tool]} | $mbs | $ratio | ${rss[$m,$mode,$tool]} |"
        [ "$tool" = quillex ] && echo "$label,$ratio" >>"$csv"
      done
      if [ "$key" = stored,t ]; then
        rc_net=$(awk -v a="$(echo "${times[$key,readcrc]}" | median)" -v f="$floor" 'BEGIN { d = a - f; if (d < 0.001) d = 0.001; printf "%.3f", d }')
        echo
        echo "Read-and-CRC loop over the same archive: $rc_net ms; quillex -T takes $(awk -v q="${net[quillex]}" -v r="$rc_net" 'BEGIN { printf "%.2f", q / r }') times as long."
      fi
      echo
    done
  done
} >"$results"
cat "$results"
echo "written: $results $csv" >&2
