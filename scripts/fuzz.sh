#!/usr/bin/env bash
# Builds the libFuzzer targets of the document component (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS, one after the other
# (--parallel: all at once, under nice). Each starts from the seeds in fuzz/corpus, the kept
# findings in fuzz/regressions/<target> and what earlier runs found (build-fuzz/corpus/<target>).
# A failure leaves its input in build-fuzz/findings/ and makes the script exit 1.
#   scripts/fuzz.sh [--parallel] SECONDS [load|import|edit]...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
parallel=0
if [ "${1:-}" = "--parallel" ]; then
  parallel=1
  shift
fi
seconds="${1:?usage: scripts/fuzz.sh [--parallel] SECONDS [load|import|edit]...}"
shift
targets=("$@")
((${#targets[@]})) || targets=(load import edit)

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
out="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DXMLVIEWER_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null

# Saves fsync: on a memory file system they cost nothing, so the targets run many times faster.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
mkdir -p "$out/findings"

run() {
  local t="$1"
  local corpus="$out/corpus/$t" regressions="$root/fuzz/regressions/$t"
  mkdir -p "$corpus" "$regressions"
  local log="$out/fuzz-$t.log"
  if nice -n 10 "$out/bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/findings/$t-" \
      "$corpus" "$root/fuzz/corpus/xml" "$regressions" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${seconds} s, no findings"
  else
    echo "fuzz_$t FAILED (log: $log):"
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" | head -20
    return 1
  fi
}

status=0
if ((parallel)); then
  pids=()
  for t in "${targets[@]}"; do
    run "$t" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
else
  for t in "${targets[@]}"; do run "$t" || status=1; done
fi
exit $status
