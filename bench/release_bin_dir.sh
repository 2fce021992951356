# shellcheck shell=bash
# Sourced by the benchmark drivers (bench/compare/run.sh, bench/load/run.sh), whose options are
# their Python script's: finds --bin-dir among them, answers --help with the script's own, and
# otherwise builds the release preset's executables to run.

# bench_read_bin_dir SCRIPT ARGS...: sets `args` to ARGS and `bin_dir` to the --bin-dir value
# (empty without one); -h or --help runs `python3 SCRIPT --help` in place of the driver.
bench_read_bin_dir() {
  local script="$1"
  shift
  bin_dir=""
  args=("$@")
  local i
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      --bin-dir) bin_dir="${args[i + 1]:-}" ;;
      --bin-dir=*) bin_dir="${args[i]#--bin-dir=}" ;;
      -h | --help) exec python3 "$script" --help ;;
    esac
  done
}

# bench_build_release REPO TAG TARGET...: without a --bin-dir, installs the build's packages,
# builds the targets with the release preset and adds that build's bin/ to `args`.
bench_build_release() {
  local repo="$1" tag="$2"
  shift 2
  [ -z "$bin_dir" ] || return 0
  "$repo/scripts/deps.sh" --tests
  echo "[$tag] building the release preset" >&2
  (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target "$@")
  args+=(--bin-dir "$repo/build/release/bin")
}
