#!/usr/bin/env bash
# Builds and runs the whole test suite three ways: plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the concurrency-heavy folders under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# Test binaries whose code is mostly threads and queues; only these are built under TSan.
tsan_targets=(utils_test rpc_test buffer_test cache_test control_test)

configure() {  # dir sanitize build-type [flags of that build type]
  local args=(-DSANITIZE="$2" -DCMAKE_BUILD_TYPE="$3")
  [ -n "${4:-}" ] && args+=("-DCMAKE_CXX_FLAGS_${3^^}=$4")
  cmake -S . -B "$1" -G Ninja "${args[@]}" >/dev/null
}

run_ctest() {  # dir [label regex]
  local args=(--test-dir "$1" --output-on-failure -j "$jobs" --timeout 300)
  [ -n "${2:-}" ] && args+=(-L "$2")
  ctest "${args[@]}"
}

echo "== plain build"
configure build/plain "" RelWithDebInfo
ninja -C build/plain
run_ctest build/plain

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Line tables are enough for sanitizer reports and much cheaper to build than full debug info.
configure build/asan "address,undefined" Debug "-O1 -g1"
ninja -C build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan

echo "== ThreadSanitizer"
configure build/tsan "thread" Debug "-O1 -g1"
present=()
for t in "${tsan_targets[@]}"; do
  ninja -C build/tsan -t targets all | grep -q "^$t:" && present+=("$t")
done
ninja -C build/tsan "${present[@]}"
label=$(IFS='|'; echo "^(${present[*]})\$")
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan "$label"
