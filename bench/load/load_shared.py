"""bench/compare's helpers, which the load benchmark shares: its folder joins sys.path here, so
that the load modules reach them as `import load_shared as C` whatever the working directory."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "compare"))

# The names the load modules use, gathered under one module.
from compare_mailbox import generate, maildir_folder_paths  # noqa: E402,F401
from compare_measure import REPO, BenchError, fail, percentile, run_checked, tail, \
    write_json_atomic  # noqa: E402,F401
from compare_selvarin import API_HOST, API_PORT, TOKEN_RE, prepare_selvarin, proc_memory_mib, \
    selvarin_env  # noqa: E402,F401
