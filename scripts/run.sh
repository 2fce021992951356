#!/usr/bin/env bash
# Installs what is missing, builds the program with the release preset and starts it. On a machine
# with no mailbox profile and no mailbox in the usual places, it first prepares the sample
# mailbox and a profile naming it; the first run's agreement and setup wizard follow as usual.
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

# A mailbox in one of the usual places the program searches when no profile names one.
usual_mailbox_found() {
  local home="${HOME:-}"
  [ -n "$home" ] || return 1
  [ -d "$home/Maildir" ] || [ -e "$home/mail" ] && return 0
  compgen -G "$home/.thunderbird/*/Mail/*/" >/dev/null && return 0
  compgen -G "$home/.thunderbird/*/ImapMail/*/" >/dev/null && return 0
  [ -d "$home/.local/share/evolution/mail/local" ] && return 0
  [ -d "$home/Documents" ] &&
    [ -n "$(find "$home/Documents" -maxdepth 4 -type f \( -iname '*.pst' -o -iname '*.ost' \) -print -quit 2>/dev/null)" ]
}

# With no mailbox anywhere, the sample mailbox and a profile naming it are prepared, so there is
# something to try; the first run then asks its questions (agreement, wizard) as for any mail.
if [ -z "${KIVREL_PROFILE:-}" ] && [ ! -e "$data_dir/profile.json" ] && ! usual_mailbox_found; then
  echo "[SETUP] No mailbox profile in $data_dir and no mailbox in the usual places"
  echo "[SETUP] Preparing the sample mailbox and a profile naming it..."
  mkdir -p "$data_dir"
  mailbox="$data_dir/sample_mailbox"
  owner="alex.morgan@riverbend-legal.example"
  rm -rf "$mailbox"
  python3 "$here/tools/generate_mailbox.py" --format maildir --count 5000 --seed 7 \
    --owner "$owner" --out "$mailbox"
  python3 - "$data_dir" "$mailbox" "$owner" <<'PY'
import json, os, sys
data_dir, mailbox, owner = sys.argv[1:]
path = os.path.join(data_dir, "profile.json")
with open(path + ".tmp", "w", encoding="utf-8") as f:
    json.dump({"stores": [{"path": mailbox, "display_name": owner}]}, f, indent=2)
    f.flush()
    os.fsync(f.fileno())
os.replace(path + ".tmp", path)
print("[SETUP] Wrote %s; the setup wizard lists this mailbox" % path)
PY
fi

exec "$here/build/release/bin/selvarin" "$@"
