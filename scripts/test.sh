#!/usr/bin/env bash
# Installs what is missing, checks that the C++ files are formatted (scripts/check-format.sh),
# builds, and runs the whole suite through CTest; then builds it again
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (build-asan/) and runs it
# again, where any report fails its test; then runs each fuzz target briefly (scripts/fuzz.sh).
# Arguments go to both ctest runs (-R NAME, say). FUZZ_SECONDS=0 leaves the fuzzing out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# The layout first: it takes seconds, and says at once which file to run clang-format on.
"$root/scripts/check-format.sh"

start=$SECONDS
"$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure -j"$(nproc)" "$@")
echo "== plain build and tests: $((SECONDS - start)) s"

start=$SECONDS
"$root/scripts/build.sh" build-asan -DXMLVIEWER_SANITIZE=ON
# quarantine_size_mb=0: freed memory is reused at once, as without the sanitizer, so that the
# test of memory growth while typing measures our program and not the sanitizer's quarantine.
export ASAN_OPTIONS="quarantine_size_mb=0:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$root/build-asan" && ctest --output-on-failure -j"$(nproc)" "$@")
echo "== sanitizer build and tests: $((SECONDS - start)) s"

if [ "${FUZZ_SECONDS:-20}" -gt 0 ]; then
  start=$SECONDS
  "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
  echo "== fuzzing: $((SECONDS - start)) s"
fi
