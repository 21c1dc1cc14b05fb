#!/usr/bin/env bash
# scripts/configure, as scripts/run, scripts/test and scripts/bench call it, in
# one folder by turns: each sets the tests and benchmarks as it needs them,
# whatever the one before left in the cache, and after the test or benchmark
# configuration ctest lists the tests; a folder configured only for running
# holds none, and ctest fails there. Configures only: nothing is built.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

configure() {
  "$root/scripts/configure" "$1" "$build" >"$work/out" 2>&1 || { fail "configure $1 failed"; sed 's/^/  | /' "$work/out"; }
}
# The tests ctest lists in the folder, one a line; empty when it finds none.
listed() { (cd "$build" && ctest -N --no-tests=error 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p'); }
option() { sed -n "s/^$1:BOOL=//p" "$build/CMakeCache.txt"; }

# kind to configure | tests and benchmarks in the cache | what ctest finds:
# "tests", "none" (and a run fails), or "-" (left unchecked: ctest still reads
# the files an earlier configuration wrote, which no script runs it on)
steps=(
  "run|OFF OFF|none"
  "test|ON ON|tests"
  "run|OFF OFF|-"
  "bench|ON ON|tests"
  "run|OFF OFF|-"
  "test|ON ON|tests"
)
for step in "${steps[@]}"; do
  IFS='|' read -r kind options finds <<<"$step"
  before=$failures
  configure "$kind"
  cached="$(option TESSAROUNE_BUILD_TESTS) $(option TESSAROUNE_BUILD_BENCH)"
  [ "$cached" = "$options" ] || fail "after '$kind': tests and benchmarks '$cached', expected '$options'"
  names=$(listed)
  case "$finds" in
    tests)
      # A unit test, a script test and one that starts the program's services.
      for name in unit_layering scripts_configure integration_test_audio_pulse; do
        grep -qxF "$name" <<<"$names" || fail "after '$kind': ctest does not list $name"
      done
      ;;
    none)
      [ -z "$names" ] || fail "after '$kind': ctest lists tests: $(head -n3 <<<"$names" | tr '\n' ' ')"
      (cd "$build" && ctest --no-tests=error >/dev/null 2>&1) && fail "after '$kind': ctest found no test and passed"
      ;;
  esac
  [ "$failures" -gt "$before" ] || echo "ok: configured for '$kind'"
done

"$root/scripts/configure" bogus "$build" >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown kind does not end with status 2"
[ "$failures" -eq 0 ]
