#!/usr/bin/env bash
# System calls per request of mossgate and its peers (strace -c -f on each
# server during a fixed wrk run of the 4 KiB file and of the 100-entry
# listing), and mossgate's heap allocations per request (bench/alloc_count.c
# preloaded). The servers, their configurations and the fixture are those of
# bench/run.sh; this is its --syscalls mode. Takes about two minutes.
#
#   bench/syscalls.sh
#   MOSSGATE_BIN=build-bench/src/server/mossgate bench/syscalls.sh
exec "$(dirname "$0")/run.sh" --syscalls "$@"
