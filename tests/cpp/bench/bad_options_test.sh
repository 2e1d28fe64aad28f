#!/usr/bin/env bash
# The benchmarks refuse bad options before doing any work: each case must end with status 2 and a
# message naming the problem on standard error.
# Usage: bad_options_test.sh <bin dir>
set -uo pipefail
bin=$1
failures=0
# Where a benchmark that wrongly started would put its files; it must stay empty.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# program | expected text on stderr | arguments
cases=(
  "cask_throughput|usage|--total-mib abc"
  "cask_throughput|usage|--total-mib -1"
  "cask_throughput|usage|--total-mib 0"
  "cask_throughput|usage|--total-mib 18446744073709551617"
  "cask_throughput|usage|--threads 0"
  "cask_throughput|usage|--threads 12x"
  "cask_throughput|usage|--threads 4294967297"
  "cask_throughput|usage|--total-mib"
  "cask_throughput|usage|--bogus"
  "direct_read_bench|too short|--mib 1"
  "direct_read_bench|usage|--mib x"
  "direct_read_bench|usage|--batch 5x"
  "direct_read_bench|usage|--rounds -3"
)
for c in "${cases[@]}"; do
  IFS='|' read -r prog expect args <<<"$c"
  # shellcheck disable=SC2086
  err=$(TROVE_BENCH_DIR=$scratch timeout 30 "$bin/$prog" $args 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne 2 ] || ! grep -qi -- "$expect" <<<"$err" || [ -n "$(ls -A "$scratch")" ]; then
    echo "FAIL: $prog $args: status $rc, stderr: $err" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases refused"
exit $((failures > 0))
