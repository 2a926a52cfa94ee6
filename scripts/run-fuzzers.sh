#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build folder for SECONDS seconds, from its seeds and from
# what earlier runs found (BUILD/corpus/<target>, which keeps the run's findings). A crash, a
# leak, a hang or an exhausted memory limit fails the run and leaves its input in BUILD/artifacts.
#
#   run-fuzzers.sh BUILD SECONDS             (make fuzz) one target after the other, with
#                                            libFuzzer's own output
#   run-fuzzers.sh --parallel BUILD SECONDS  (make test) all targets at once, one processor each;
#                                            a line per target, and the log and the input of
#                                            each that failed (in base64, as a CI machine's
#                                            artifacts do not outlive it)
set -euo pipefail
cd "$(dirname "$0")/.."

parallel=0
if [ "${1:-}" = "--parallel" ]; then
  parallel=1
  shift
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 [--parallel] BUILD SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz target in $build/tests/fuzz" >&2
  exit 1
fi
mkdir -p "$build/artifacts" "$build/logs"

# One target: its name, then libFuzzer's options of the caller.
run_target() {
  local name=$1
  shift
  local dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then
    dict=(-dict="tests/fuzz/$name.dict")
  fi
  mkdir -p "$build/corpus/$name"
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 "${dict[@]}" \
    "$@" -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$build/tests/fuzz/seeds/$name"
}

if [ $parallel -eq 0 ]; then
  for bin in "${targets[@]}"; do
    name=${bin##*/fuzz_}
    echo "== $name: $seconds s"
    run_target "$name"
  done
  exit 0
fi

# Marks the start, so that only this run's inputs are shown.
started=$build/logs/.started
touch "$started"
pids=()
names=()
for bin in "${targets[@]}"; do
  name=${bin##*/fuzz_}
  # An input that takes 2 minutes is reported as a hang: generous on a loaded machine, where the
  # slowest takes well under a second, and far below libFuzzer's default of 20 minutes.
  run_target "$name" -timeout=120 >"$build/logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=$build/logs/$name.log
  if wait "${pids[$i]}"; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo done), no fault"
    continue
  fi
  failed=1
  echo "fuzz $name: FAILED (log: $log)"
  # From the first report line (a sanitizer's, libFuzzer's, or the target's own "... fuzz: ..."),
  # or the log's end when there is none.
  if grep -qE 'ERROR|runtime error|fuzz: ' "$log"; then
    sed -nE '/ERROR|runtime error|fuzz: /,$p' "$log" | head -n 200
  else
    tail -n 80 "$log"
  fi
  for input in $(find "$build/artifacts" -name "$name-*" -newer "$started"); do
    echo "fuzz $name: input $input (base64):"
    base64 "$input"
  done
done
exit $failed
