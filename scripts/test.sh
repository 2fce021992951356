#!/usr/bin/env bash
# Installs what is missing (for the tests too), builds the debug preset (ASan + UBSan) and runs
# every test, as many at once as the machine has cores. Ends with the time of each stage and of
# the slowest tests, among them the builds that tests make (the fuzzing tree, the run command's
# release tree). Arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build/debug"
cores="$(nproc)"
stages=()
started=$SECONDS

report() {
  local rc=$?
  set +e
  echo
  echo "== Stage times (${cores} cores)"
  for s in "${stages[@]}"; do echo "$s"; done
  printf '  %-44s %6ss\n' "all" "$((SECONDS - started))"
  if [ -f "$build/ctest-junit.xml" ]; then
    echo "== Slowest tests"
    python3 - "$build/ctest-junit.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time") or 0), c.get("name"), c.get("status") or "")
         for c in ET.parse(sys.argv[1]).getroot().iter("testcase")]
for t, name, status in sorted(cases, reverse=True)[:12]:
    print("  %-44s %6.0fs %s" % (name[:44], t, "" if status == "run" else status))
print("  %-44s %6.0fs (%d tests)" % ("sum of all tests", sum(t for t, _, _ in cases), len(cases)))
PY
  fi
  exit "$rc"
}
trap report EXIT

# Runs a stage and records how long it took.
stage() {
  local name="$1" t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  stages+=("$(printf '  %-44s %6ss%s' "$name" "$((SECONDS - t0))" "$([ $rc -eq 0 ] || echo " (failed: $rc)")")")
  return $rc
}

stage "dependencies (scripts/deps.sh --tests)" "$here/scripts/deps.sh" --tests
cd "$here"
stage "configure (debug preset)" cmake --preset debug >/dev/null
stage "debug build" cmake --build --preset debug -j "$cores"
rm -f "$build/ctest-junit.xml"
stage "tests (ctest -j $cores)" ctest --preset debug -j "$cores" --output-junit "$build/ctest-junit.xml" "$@"
