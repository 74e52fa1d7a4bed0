#!/bin/sh
# Times parity_report from start to exit against /bin/true (the least a
# program can do) and against printf writing the same six lines, and prints
# the median ratios and the program's peak resident memory.
#
#   bench/startup.sh [PROGRAM]     PROGRAM defaults to build/parity_report

set -eu

program=${1:-build/parity_report}
runs=${RUNS:-2000}

if [ ! -x "$program" ]; then
    echo "startup.sh: $program is not built; run: cmake -S . -B build && cmake --build build" >&2
    exit 2
fi
for tool in hyperfine /usr/bin/time /usr/bin/printf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "startup.sh: $tool is missing; on Debian: apt-get install hyperfine time coreutils" >&2
        exit 2
    fi
done

results=$(mktemp)
trap 'rm -f "$results"' EXIT

# The expected report, as a printf format: each line end written as \n.
report=$(awk '{ printf "%s\\n", $0 }' "$(dirname "$0")/../tests/report.txt")

# -N runs each command without a shell between, so the shell's own start-up
# does not drown the figures.
hyperfine -N --style basic --warmup 100 --runs "$runs" --export-json "$results" \
    "$program" /bin/true "/usr/bin/printf '$report'" >&2

# The medians, in the order of the commands above.
medians=$(sed -n 's/^ *"median": *\([0-9.eE+-]*\),*$/\1/p' "$results")
# shellcheck disable=SC2086 # split into its numbers, which hold no glob
set -- $medians
if [ $# -ne 3 ]; then
    echo "startup.sh: found $# medians in hyperfine's results, not 3" >&2
    exit 1
fi

peak_kib=$(/usr/bin/time -v "$program" 2>&1 >/dev/null |
    sed -n 's/^.*Maximum resident set size (kbytes): *//p')

awk -v p="$1" -v t="$2" -v f="$3" -v kib="$peak_kib" 'BEGIN {
    printf "median time, parity_report / true:   %.2f\n", p / t
    printf "median time, parity_report / printf: %.2f\n", p / f
    printf "peak resident memory: %d KiB (%.2f MiB)\n", kib, kib / 1024
}'
