#!/bin/sh
# Runs one case of the table in CMakeLists.txt beside this script:
#
#   run_case.sh --program=PATH [--launcher=LIST] [--eol=lf|crlf] --dir=DIR
#               --status=N --stdout=FILE|nothing --stderr=TEXT -- COMMAND
#
# COMMAND is shell code, run in the empty folder DIR, in which the word
# `parity_report` runs the program under test. LIST, a CMake list (its
# elements parted by `;`, and each may hold spaces), is a command and its
# arguments that go before the program: a checker such as valgrind, or the
# emulator that runs a cross-compiled program, or both. Its standard output
# goes through a pipe, unless COMMAND redirects it.
# The case passes when COMMAND exits with status N, writes exactly the bytes of
# FILE (or nothing) to standard output, and writes exactly TEXT, as one line,
# to standard error (or nothing, when TEXT is empty). With --eol=crlf, the
# expected lines end in a carriage return and a line feed.
#
# Exits 0 when the case passes, 1 when it fails and 77 when it cannot run
# here.

set -u

program= launcher= eol=lf dir= status= stdout= stderr=
while [ $# -gt 0 ]; do
    case $1 in
    --program=*) program=${1#*=} ;;
    --launcher=*) launcher=${1#*=} ;;
    --eol=*) eol=${1#*=} ;;
    --dir=*) dir=${1#*=} ;;
    --status=*) status=${1#*=} ;;
    --stdout=*) stdout=${1#*=} ;;
    --stderr=*) stderr=${1#*=} ;;
    --) shift; break ;;
    *) echo "run_case.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$program" ] || [ -z "$dir" ] || [ -z "$status" ] ||
    [ -z "$stdout" ] || [ $# -ne 1 ]; then
    echo "run_case.sh: usage: see the head of this script" >&2
    exit 2
fi
command=$1

rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 2

# Writes its standard input with each line ended as the build under test ends
# lines.
with_line_ends() {
    if [ "$eol" = crlf ]; then
        awk '{ printf "%s\r\n", $0 }'
    else
        cat
    fi
}

if [ "$stdout" = nothing ]; then
    : >expected.out
else
    with_line_ends <"$stdout" >expected.out || exit 2
fi
if [ -n "$stderr" ]; then
    printf '%s\n' "$stderr" | with_line_ends >expected.err
else
    : >expected.err
fi

# --- Words that COMMAND may use ---------------------------------------------

parity_report() {
    # The launcher's words, split on `;` alone, go before the program.
    set -f
    saved_ifs=$IFS
    IFS=';'
    set -- $launcher "$program" "$@"
    IFS=$saved_ifs
    set +f
    "$@"
}

# needs PATH: gives up on the case where PATH does not exist.
needs() {
    if [ ! -e "$1" ]; then
        echo "skipped: $1 does not exist here" >&2
        exit 77
    fi
}

# into_readerless_pipe COMMAND...: runs COMMAND with standard output a pipe
# whose reading end is already closed.
into_readerless_pipe() {
    mkfifo pipe || exit 2
    # A fifo opened for reading and writing lends the reader that lets the
    # write-only open return at once; closing it leaves a pipe without one.
    exec 3<>pipe 4>pipe 3<&-
    "$@" >&4
}

# lines_written_one_by_one parity_report [ARGUMENT...]: runs the program
# under strace, passes on what it wrote to standard output, and fails unless
# each line went out in a write of its own and standard input was never read.
lines_written_one_by_one() {
    shift
    if [ -n "$launcher" ]; then
        echo "skipped: strace would trace the launcher, not the program" >&2
        exit 77
    fi
    if ! command -v strace >/dev/null 2>&1; then
        echo "skipped: strace is not installed" >&2
        exit 77
    fi
    # LeakSanitizer, in a sanitized build, cannot run under a tracer.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        strace -o trace -s 4096 -e trace=read,write,writev \
        "$program" "$@" >written
    traced_status=$?
    cat written
    lines=$(awk 'END { print NR }' written)
    # A write to standard output, ended by a line end: the written text is the
    # last quoted string of the call.
    writes=$(grep -c '^writev\{0,1\}(1,' trace)
    line_writes=$(grep -c '^writev\{0,1\}(1,.*\\n"[^"]*$' trace)
    if [ "$writes" -ne "$lines" ] || [ "$line_writes" -ne "$lines" ]; then
        echo "$lines lines went out in $writes writes, $line_writes of them ending a line:" >&2
        grep '^writev\{0,1\}(1,' trace >&2
        exit 3
    fi
    if grep '^read(0,' trace >&2; then
        echo "standard input was read" >&2
        exit 3
    fi
    return "$traced_status"
}

# --- The case ----------------------------------------------------------------

{
    (eval "$command") 2>actual.err
    echo $? >actual.status
} | cat >actual.out
actual_status=$(cat actual.status)

if [ "$actual_status" -eq 77 ]; then
    cat actual.err >&2
    exit 77
fi

result=0
if [ "$actual_status" -ne "$status" ]; then
    echo "exit status: expected $status, got $actual_status" >&2
    result=1
fi
for stream in out err; do
    if ! cmp -s expected.$stream actual.$stream; then
        echo "standard $stream: expected these bytes:" >&2
        od -An -c expected.$stream >&2
        echo "standard $stream: got these:" >&2
        od -An -c actual.$stream >&2
        result=1
    fi
done
exit $result
