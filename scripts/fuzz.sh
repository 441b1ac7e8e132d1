#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them for a while.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target: default 60, at most 3600; 0 builds the targets and
# makes the seeds without running anything. TARGETs: squeezed,
# old_crunched, lzw, packed, crushed, trimmed, distilled, compress,
# crunch1, crunch2, crlzh, whole_run, library, family, arcfs (default: all,
# one after another).
# Environment: FUZZ_BUILD (build directory, default build-fuzz),
# FUZZ_JOBS (targets run at the same time, default 1), FUZZ_MAX_LEN (the
# largest member or archive in bytes, default 262144: shorter runs go many
# times faster, see docs/FUZZING.md), FUZZ_PREPARED=1 (the targets and seeds
# are already built: scripts/fuzz_campaign.sh builds once for many runs).
# The working corpora stay in $FUZZ_BUILD/corpus/<target> and grow from run
# to run; they start from the kept corpus fuzz/corpus/<target> and the seeds
# that quillex_fuzz_seeds makes out of the test archives in tests/data and
# the reference encoders. scripts/fuzz_merge.sh minimises a working corpus
# into the kept one. An input that fails is saved
# as $FUZZ_BUILD/findings/<target>/crash-*; once the fault is fixed, copy it
# to fuzz/regressions/<target>/ so that the test suite replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi
((seconds > 3600)) && seconds=3600
targets=("$@")
((${#targets[@]})) || targets=(squeezed old_crunched lzw packed crushed trimmed distilled compress crunch1 crunch2 crlzh whole_run library family arcfs)
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-1}

fuzzer_runtime() {
  local lib
  lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
  [[ -n $lib && -f $lib ]] || compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null
}
if ! command -v clang++ >/dev/null || ! fuzzer_runtime; then
  echo "installing clang and its sanitizer runtimes" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null
fi

if [[ ${FUZZ_PREPARED:-0} != 1 ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLEX_FUZZ=ON >/dev/null
  cmake --build "$build" -j2 --target quillex_fuzz_seeds $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
  rm -rf "$build/seeds"
  "$build/fuzz/quillex_fuzz_seeds" "$root/tests/data" "$build/seeds" >/dev/null
fi
member_max=${FUZZ_MAX_LEN:-262144}
if ! [[ $member_max =~ ^[0-9]+$ ]] || ((member_max < 1 || member_max > 262144)); then
  echo "FUZZ_MAX_LEN must be 1 to 262144" >&2
  exit 2
fi
((seconds > 0)) || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
run_target() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  # Members after the 5 option bytes (the family decoders': 7; whole runs
  # and the library's archives: 1 byte).
  local max_len=$((member_max + 5))
  [[ $t == crushed || $t == trimmed || $t == distilled || $t == compress || $t == crunch1 || $t == crunch2 || $t == crlzh ]] &&
    max_len=$((member_max + 7))
  [[ $t == whole_run || $t == library || $t == family || $t == arcfs ]] && max_len=$((member_max + 1))
  local log
  log="$build/logs/$t-$(date +%Y%m%d-%H%M%S)-$member_max.log"
  echo "== fuzz_$t for ${seconds}s, inputs up to $max_len bytes"
  # -timeout: one input taking longer is a hang and counts as a finding;
  # -rss_limit_mb: memory that grows with the input's claims is one too;
  # -entropic_scale_per_exec_time: an input that takes long to run is
  # mutated less often (a 200 KiB member takes a hundred times as long as
  # a 1 KiB one; without it large members took most of the time).
  local dirs=("$build/corpus/$t" "$build/seeds/$t")
  [[ -d $root/fuzz/corpus/$t ]] && dirs+=("$root/fuzz/corpus/$t")
  # Only targets that ever failed have kept inputs (git keeps no empty directory).
  [[ -d $root/fuzz/regressions/$t ]] && dirs+=("$root/fuzz/regressions/$t")
  if ! nice "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
      -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" "${dirs[@]}" \
      >"$log" 2>&1; then
    echo "fuzz_$t FAILED: see $log and $build/findings/$t/" >&2
    return 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb' "$log" || true
}
running=0
for t in "${targets[@]}"; do
  if ((jobs > 1)); then
    run_target "$t" &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || status=1
      running=$((running - 1))
    fi
  else
    run_target "$t" || status=1
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
