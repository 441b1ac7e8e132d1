#!/usr/bin/env bash
# Draws the ratios of bench/compare.sh as a bar chart (gnuplot, installed
# from Debian's packages when missing).
#
#   bash bench/chart.sh [RATIOS_CSV] [OUT_PNG]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
csv=${1:-/tmp/quillex-bench/ratios.csv}
png=${2:-$root/docs/performance.png}
if ! command -v gnuplot >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq gnuplot-nox >/dev/null
fi
# The target of each case: 8x for stored members in test mode, 5x for the
# other test cases (old crunched members held to the crunched target), 3x
# for extraction, 1x for the small archives.
data=$(mktemp)
trap 'rm -f "$data"' EXIT
tail -n +2 "$csv" | awk -F, '{
  target = 3
  if ($1 ~ / test$/) target = 5
  if ($1 == "stored test") target = 8
  if ($1 ~ /^small/) target = 1
  printf "\"%s\" %s %s\n", $1, ($2 == "-" ? 0.1 : $2), target
}' >"$data"
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,520 font "sans,10"
set output "$png"
set title "quillex: times faster than the fastest other ARC tool (time above process start, medians)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.8
set ylabel "ratio, log scale (higher is better)"
set logscale y 2
set yrange [0.25:*]
set grid ytics
set xtics rotate by -35
set key top left
plot "$data" using 2:xtic(1) title "quillex / fastest other" lc rgb "#2a7ab0", \
     "" using 3 title "target" lc rgb "#e0a030"
GNUPLOT
echo "written: $png" >&2
