#!/usr/bin/env bash
# Runs one libFuzzer harness of fuzz/ for a while:
#
#     scripts/fuzz.sh NAME SECONDS [libFuzzer options...]
#     scripts/fuzz.sh --build      # only build them (the `fuzz` preset, clang-14)
#     scripts/fuzz.sh --list       # the harnesses' names
#
# Builds the `fuzz` preset when needed, then runs build/fuzz/bin/fuzz_NAME seeded from
# ../shared/corpora (when present) and small files of the project, all copied into a temporary
# corpus folder that is removed afterwards: nothing in the project or the corpora changes. A
# crash leaves its input in build/fuzz/crashes/NAME/ and makes the script fail. KIVREL_FUZZ_KEEP
# names a folder that keeps the grown corpus instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
shared="$(cd "$here/.." && pwd)/shared/corpora"
build="$here/build/fuzz"
names=$(sed -n 's/^set(KIVREL_FUZZERS \(.*\))$/\1/p' "$here/fuzz/fuzzers.cmake")

usage() {
  echo "usage: scripts/fuzz.sh NAME SECONDS [libFuzzer options...] | --build | --list" >&2
  echo "names: $names" >&2
  exit 2
}

build_fuzzers() {
  if ! command -v clang++-14 >/dev/null 2>&1; then
    echo "clang++-14 is missing: run scripts/deps.sh --tests" >&2
    exit 1
  fi
  # One build at a time: runs started side by side would relink each other's executables.
  mkdir -p "$build"
  (
    flock 9
    cd "$here"
    [ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "${KIVREL_FUZZ_JOBS:-$(nproc)}"
  ) 9>"$build/.build.lock"
}

case "${1:-}" in
  --list) echo "$names"; exit 0 ;;
  --build) build_fuzzers; exit 0 ;;
  ""|-*) usage ;;
esac
name="$1"
seconds="${2:-}"
shift 2 || usage
[[ " $names " == *" $name "* ]] || usage
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

# Rebuilds only what changed; quick when the tree is current.
build_fuzzers >/dev/null

# The run works in a temporary folder: the corpus, and the fuzz-N.log files of -jobs (which
# libFuzzer prints when each job ends).
work="$(mktemp -d "${TMPDIR:-/tmp}/kivrel-fuzz-$name-XXXXXX")"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
mkdir "$corpus"
cd "$work"

# Copies each file of at most `limit` bytes given on stdin (one path a line) into the corpus.
seed_files() {
  local limit="$1" n=0 f
  while IFS= read -r f; do
    [ -f "$f" ] || continue
    [ "$(stat -c %s "$f")" -le "$limit" ] || continue
    cp "$f" "$corpus/seed-$(printf '%04d' "$n")-$(basename "$f" | tr -c 'A-Za-z0-9._-' '_')"
    n=$((n + 1))
  done
}

# Writes `prefix` followed by the file's bytes for each file on stdin: the harnesses whose first
# byte picks a mode get each seed in every mode.
seed_with_prefixes() {
  local modes="$1" f m n=0
  while IFS= read -r f; do
    [ -f "$f" ] || continue
    for ((m = 0; m < modes; m++)); do
      { printf "\\x$(printf '%02x' "$m")"; cat "$f"; } >"$corpus/seed-$n-$m"
    done
    n=$((n + 1))
  done
}

messages() {
  if [ -d "$shared" ]; then
    find "$shared/mailing-list-maildir" "$shared/broken-messages" -type f 2>/dev/null | sort
  else
    echo "fuzz.sh: $shared is absent: seeding from the project's own files only" >&2
  fi
  find "$here/fuzz/seeds/mime" -type f | sort
}

max_len=65536
case "$name" in
  mime)
    messages | seed_files 65536
    ;;
  encoded_words)
    find "$here/fuzz/seeds/encoded_words" -type f | sort | seed_files 4096
    max_len=4096
    ;;
  mbox)
    find "$here/fuzz/seeds/mbox" -type f | sort | seed_files 65536
    # One mbox of a few real messages, separated as mail programs write them.
    if [ -d "$shared" ]; then
      i=0
      while IFS= read -r f; do
        { echo "From sender@example.org Thu Jan  4 10:00:00 2024"; sed 's/^From />From /' "$f"; echo; } \
          >>"$corpus/seed-corpora.mbox"
        i=$((i + 1))
        [ "$i" -lt 6 ] || break
      done < <(messages | grep -v '/fuzz/seeds/')
    fi
    ;;
  pst)
    if [ -d "$shared" ]; then
      printf '%s\n' "$shared/folders-and-contacts.pst" "$shared/outlook-com-4k-pages.ost" |
        seed_files 4194304
    else
      echo "fuzz.sh: $shared is absent: the PST harness starts from nothing" >&2
    fi
    max_len=4194304
    ;;
  snapshot)
    { find "$here/storage/tests/data" -name '*.json' -size -64k; find "$here/fuzz/seeds/snapshot" -type f; } |
      sort | seed_with_prefixes 5
    ;;
  dates)
    find "$here/fuzz/seeds/dates" -type f | sort | seed_files 1024
    max_len=1024
    ;;
  request_body)
    find "$here/fuzz/seeds/request_body" -type f | sort | seed_files 65536
    ;;
  quoted_header)
    find "$here/fuzz/seeds/quoted_header" -type f | sort | seed_files 65536
    ;;
esac

dict=()
case "$name" in
  mime | encoded_words | mbox) dict=(-dict="$here/fuzz/dicts/mime.dict") ;;
  snapshot | request_body) dict=(-dict="$here/fuzz/dicts/json.dict") ;;
esac
crashes="$build/crashes/$name"
mkdir -p "$crashes"
out="$corpus"
if [ -n "${KIVREL_FUZZ_KEEP:-}" ]; then
  mkdir -p "$KIVREL_FUZZ_KEEP"
  cp -n "$corpus"/* "$KIVREL_FUZZ_KEEP"/ 2>/dev/null || true
  out="$KIVREL_FUZZ_KEEP"
fi

echo "fuzz.sh: $name for ${seconds}s from $(find "$out" -type f | wc -l) seeds"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export LSAN_OPTIONS="suppressions=$here/cmake/lsan.supp:print_suppressions=0"
# The programs' own console lines are closed off (-close_fd_mask=3); libFuzzer and the
# sanitizers keep reporting.
status=0
"$build/bin/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 \
  -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$crashes/" \
  "${dict[@]}" "$@" "$out" || status=$?
exit "$status"
