#!/usr/bin/env bash
# Prints the end of each failed test's output from a build's last CTest run,
# so that the reason is at the tail of the log, where a truncated CI log
# still shows it, and not only in the middle of a long run.
# Usage: scripts/show-failures.sh BUILD_DIR [LINES]
set -uo pipefail
dir=$1
lines=${2:-60}
failed=$dir/Testing/Temporary/LastTestsFailed.log
log=$dir/Testing/Temporary/LastTest.log
[[ -s $failed && -s $log ]] || exit 0
# A skipped test is listed there too; its block says it passed.
while IFS= read -r entry; do
  name=${entry#*:}
  awk -v name="$name" -v lines="$lines" '
    index($0, " Testing: ") && substr($0, index($0, " Testing: ") + 10) == name { on = 1 }
    on { kept[n++] = $0; if ($0 ~ /^Test Pass/) passed = 1 }
    on && index($0, "\"" name "\" end time:") == 1 { exit }
    END {
      if (!on || passed) exit
      print "==> output of failed test: " name
      for (i = (n > lines ? n - lines : 0); i < n; i++) print kept[i]
    }
  ' "$log"
done <"$failed"
