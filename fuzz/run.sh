#!/bin/sh
# Runs the fuzz targets built in BUILD (make fuzz), each for SECONDS seconds
# of fuzzing from its seed corpus in fuzz/corpus/<target>, and fails when any
# of them finds a crash, a leak, a hang (an input running longer than 10 s),
# runs out of memory (2 GiB) or gets a sanitizer report. Prints one line per
# target: its run time, executions and executions a second. The inputs it
# finds go to BUILD/corpus/<target>, a failing input to BUILD/artifacts/ and
# the whole output to BUILD/logs/<target>.log.
#
#   sh fuzz/run.sh BUILD [SECONDS [TARGET...]]
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-30}
[ $# -ge 2 ] && shift 2 || shift $#
targets=${*:-config flow address date tz control msg squish hudson pktlist}

mkdir -p "$build/artifacts" "$build/logs"
# The targets' scratch files (message bases, packets) are written, flushed
# and removed for every input: in memory where the machine has a place for it.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    TMPDIR=/dev/shm
    export TMPDIR
fi
# Reports name files and lines when a symbolizer is found (the versioned
# name is the one clang's own package brings).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && ! command -v llvm-symbolizer >/dev/null 2>&1; then
    for s in /usr/bin/llvm-symbolizer-*; do
        [ -x "$s" ] && ASAN_SYMBOLIZER_PATH=$s && export ASAN_SYMBOLIZER_PATH
    done
fi
failed=""
passed=0
failures=0
printf '%-10s %8s %12s %10s  %s\n' target seconds executions 'per s' result
for t in $targets; do
    corpus=$build/corpus/$t
    log=$build/logs/$t.log
    mkdir -p "$corpus"
    start=$(date +%s)
    # The outer limit only stops a fuzzer that no longer keeps its own time.
    timeout -k 10 $((seconds * 3 + 120)) "$build/fuzz_$t" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
        "$corpus" "$here/corpus/$t" >"$log" 2>&1
    status=$?
    took=$(($(date +%s) - start))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    result=ok
    if [ "$status" -ne 0 ]; then
        result="failed (status $status)"
    elif grep -q -e '^==[0-9]*==ERROR' -e 'runtime error:' -e '^SUMMARY: ' "$log"; then
        result="failed (sanitizer report)"
    fi
    printf '%-10s %8s %12s %10s  %s\n' "$t" "$took" "${execs:-?}" "${rate:-?}" "$result"
    if [ "$result" = ok ]; then
        passed=$((passed + 1))
    else
        failed="$failed $t"
        failures=$((failures + 1))
        # What it found, for the CI log.
        grep -m 20 -e 'ERROR' -e 'runtime error' -e 'SUMMARY' -e '^    #[0-9]' -e 'Test unit written' \
            "$log" | sed 's/^/    /'
    fi
done
[ -n "$failed" ] && echo "fuzzing failed:$failed (logs in $build/logs)"
echo "fuzz: $passed passed, $failures failed"
[ -z "$failed" ]
