#!/usr/bin/env bash
# Builds the request-head fuzz target with Debian's clang (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs it. Not part of the test run.
#   tests/fuzz/run_http_fuzz.sh [seconds=120] [build folder=build-fuzz]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-120}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out/corpus"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")
srcs=("$root/tests/fuzz/http_head_fuzz.cpp" "$root/src/server/http_parse.cpp" "$root/src/runtime/text.cpp")
printf 'GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:19842\r\nContent-Length: 2\r\n\r\n{}' > "$out/corpus/seed1"
printf 'POST /api/setup/status_tier?tier=small HTTP/1.1\r\nOrigin: http://localhost:19842\r\n\r\n' > "$out/corpus/seed2"
clang++ "${flags[@]}" "${srcs[@]}" -o "$out/http_head_fuzz"
"$out/http_head_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "$out/corpus"
