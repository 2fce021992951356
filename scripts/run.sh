#!/usr/bin/env bash
# Installs what is missing, builds the program with the release preset and starts it. On a machine
# with no mailbox profile and no configuration yet, it first prepares the sample mailbox and
# the settings the setup wizard would write, so the program indexes it and opens the main
# interface.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
# Presets are read from the working directory; the program itself keeps the caller's. Only
# the program is built here; scripts/test.sh builds and runs everything else.
(cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release --target selvarin)

# The data directory as the program resolves it: KIVREL_DATA_DIR (relative to the working
# directory), else the development-mode folder "data" in the working directory, since this
# runs the build tree's executable rather than an installed one.
data_dir="${KIVREL_DATA_DIR:-}"
if [ -z "$data_dir" ]; then
  data_dir="$PWD/data"
elif [ "${data_dir#/}" = "$data_dir" ]; then
  data_dir="$PWD/$data_dir"
fi

if [ -z "${KIVREL_PROFILE:-}" ] && [ ! -e "$data_dir/profile.json" ] && [ ! -e "$data_dir/config.json" ]; then
  echo "[SETUP] No mailbox profile and no configuration in $data_dir"
  echo "[SETUP] Preparing the sample mailbox and its settings (the setup wizard's choices)..."
  mkdir -p "$data_dir"
  mailbox="$data_dir/sample_mailbox"
  owner="alex.morgan@riverbend-legal.example"
  rm -rf "$mailbox"
  python3 "$here/tools/generate_mailbox.py" --format maildir --count 5000 --seed 7 \
    --owner "$owner" --out "$mailbox"
  # The folders and the time range come from the generator's own tables, so every message of
  # the sample is indexed: all top-level folders (their subfolders follow), every date.
  python3 - "$here/tools" "$data_dir" "$mailbox" "$owner" <<'PY'
import datetime, json, os, sys
tools, data_dir, mailbox, owner = sys.argv[1:]
sys.path.insert(0, tools)
import generate_mailbox as gen

def write(name, record):
    path = os.path.join(data_dir, name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".tmp", path)

folders = []
for path, _, _ in gen.FOLDERS:
    top = path.split("/")[0]
    if top not in folders:
        folders.append(top)
oldest = datetime.date(2019, 1, 1)  # the generator's first date
days = (datetime.date.today() - oldest).days + 31
now = datetime.datetime.now().replace(microsecond=0).isoformat()
write("profile.json", {"stores": [{"path": mailbox, "display_name": owner}]})
write("config.json", {
    "first_run_complete": True,
    "setup_date": now,
    "mailbox": {"account_name": owner, "folders": folders, "selected_folders": folders},
    "indexing": {"time_range_days": days, "max_items_per_folder": 999999,
                 "custom_date_range": None},
})
print("[SETUP] Wrote %s and %s (%d folders, last %d days, no item limit)"
      % (os.path.join(data_dir, "profile.json"), os.path.join(data_dir, "config.json"),
         len(folders), days))
PY
fi

exec "$here/build/release/bin/selvarin" "$@"
