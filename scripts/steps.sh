# shellcheck shell=bash
# The steps of scripts/test and scripts/fuzz (sourced by both, which name the
# source folder $root). Each step writes its whole output to a log in its
# build folder and prints one line: what it did and how long it took. A step
# that fails prints what failed and the part of its log that shows why, then
# ends the script with status 1.

jobs=$(nproc)

# Should a command fail outside the steps' own checks, say which, rather than
# end without a word.
set -E
# shellcheck disable=SC2154
trap 'echo "== stopped: a command failed with status $? at line $LINENO of ${BASH_SOURCE[0]#"$root"/}"' ERR

# The time since $1, a value of $SECONDS: "42 s" or "3 min 5 s".
took() {
  local s=$((SECONDS - $1))
  if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}

# A path as seen from the source folder.
rel() { echo "${1#"$root"/}"; }

# Indents what it reads and cuts lines a person cannot read anyway.
indent() { cut -c1-300 | sed 's/^/    /'; }

# The last lines of a log, and where the rest is.
show_tail() {
  tail -n "${2:-40}" "$1" | indent
  echo "    (the whole log: $(rel "$1"))"
}

# configure DIR CMAKE-OPTION...
configure() {
  local dir=$1 start=$SECONDS
  shift
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    echo "== $(rel "$dir"): configuring FAILED ($(took "$start")); the end of $(rel "$dir")/configure.log:"
    show_tail "$dir/configure.log"
    exit 1
  fi
  echo "== $(rel "$dir"): configured ($(took "$start"))"
}

# What failed to build, from a ninja log: each failed target with the
# compiler's or linker's words on it (not its long command line), at most
# three of them, then how many more failed.
show_build_errors() {
  local log=$1
  if ! grep -q '^FAILED: ' "$log"; then
    show_tail "$log"
    return
  fi
  awk '
    /^FAILED: / {
      failed++; inside = failed <= 3; command = 1; lines = 0
      if (inside) print "  -- " substr($0, 9)
      next
    }
    /^\[[0-9]+\/[0-9]+\] / || /^ninja: / { inside = 0; next }
    inside && command { command = 0; next }
    inside && lines < 40 { print "    " substr($0, 1, 300); lines++ }
    END { if (failed > 3) print "  -- and " failed - 3 " more" }
  ' "$log"
  echo "    (the whole log: $(rel "$log"))"
}

# build DIR [CMAKE-BUILD-OPTION...]
build() {
  local dir=$1 start=$SECONDS log=$1/build.log
  shift
  if ! cmake --build "$dir" -j "$jobs" "$@" >"$log" 2>&1; then
    echo "== $(rel "$dir"): build FAILED ($(took "$start")):"
    show_build_errors "$log"
    exit 1
  fi
  local steps warnings
  steps=$(grep -c '^\[[0-9]*/[0-9]*\] ' "$log" || true)
  warnings=$(grep -c 'warning: ' "$log" || true)
  if [ "$steps" -eq 0 ]; then
    echo "== $(rel "$dir"): up to date ($(took "$start"))"
  else
    echo "== $(rel "$dir"): built ($steps steps, $warnings warnings; $(took "$start"))"
  fi
  # A few of the warnings, so that new ones are seen.
  { grep 'warning: ' "$log" || true; } | sort -u | head -n 5 | indent
}

# What ctest's JUnit file (ctest --output-junit) and its log say, in one of
# three forms:
#   junit_read FILE LOG results    "status<TAB>name" for each test: Passed,
#                                  ***Skipped, ***Not Run, or ***Failed,
#                                  ***Timeout, ***SEGFAULT, ***Subprocess
#                                  aborted... as ctest's log says why it
#                                  failed
#   junit_read FILE LOG failures   each failed test as "    name (why)", then
#                                  for the first three the part of their
#                                  output that shows why: from a sanitizer
#                                  report on, or else their last lines,
#                                  without Google Test's headings and closing
#                                  summary; or that they printed nothing
#   junit_read FILE LOG skips      "name<TAB>reason" for each skipped test,
#                                  the reason Google Test gave
# A name drops the bytes of a parameter that Google Test cannot print, which
# differ from build to build.
junit_read() {
  python3 - "$@" <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

path, log, form = sys.argv[1], sys.argv[2], sys.argv[3]
cases = ET.parse(path).getroot().iter("testcase")

# The JUnit file of this ctest leaves a failure's message empty; its log ends
# with the failed tests and why, as "\t  3 - Suite.Name (Timeout)".
reasons = {}
with open(log, encoding="utf-8", errors="replace") as lines:
    for line in lines:
        found = re.match(r"^\s+\d+ - (.+) \(([^()]+)\)$", line.rstrip("\n"))
        if found:
            reasons[found.group(1)] = found.group(2)


def name_of(case):
    return re.sub(r" +# GetParam\(\) = .*", "", case.get("name", ""))


def output_of(case):
    out = case.find("system-out")
    return (out.text or "") if out is not None else ""


def status_of(case):
    status = case.get("status")
    if status == "run":
        return "Passed"
    skipped = case.find("skipped")
    if skipped is not None:
        if skipped.get("message", "").startswith("SKIP_"):
            return "***Skipped"
        return "***Not Run"
    failure = case.find("failure")
    message = failure.get("message") if failure is not None else ""
    return "***" + (message or reasons.get(case.get("name", "")) or "Failed")


def why(case):
    lines = output_of(case).splitlines()
    kept, quiet = [], False
    for line in lines:
        if line.startswith("[----------] Global test environment tear-down"):
            quiet = True
        if quiet or re.match(r"\[(==========|----------)\]", line) or line.startswith(
                ("Running main() from ", "Note: Google Test filter")):
            continue
        kept.append(line)
    while kept and not kept[-1].strip():
        kept.pop()
    start = max(len(kept) - 30, 0)
    for k, line in enumerate(kept):
        if re.search(r"(Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|runtime error:", line):
            start = k
            break
    return [line[:300] for line in kept[start:start + 40]]


if form == "results":
    for case in cases:
        print(f"{status_of(case)}\t{name_of(case)}")
elif form == "failures":
    failed = [c for c in cases if status_of(c) not in ("Passed", "***Skipped")]
    for case in failed[:30]:
        print(f"    {name_of(case)} ({status_of(case).lstrip('*')})")
    for case in failed[:3]:
        lines = why(case)
        if not lines:
            print(f"  -- {name_of(case)}: it printed nothing")
            continue
        print(f"  -- {name_of(case)}:")
        for line in lines:
            print(f"    {line}")
elif form == "skips":
    for case in cases:
        if status_of(case) != "***Skipped":
            continue
        lines = output_of(case).splitlines()
        for k, line in enumerate(lines[:-1]):
            if line.endswith(": Skipped"):
                print(f"{name_of(case)}\t{lines[k + 1]}")
                break
PY
}

# run_tests DIR: runs the tests of DIR; writes the names of those that passed
# to DIR/passed-tests.txt.
run_tests() {
  local dir=$1 start=$SECONDS log=$1/ctest.log junit=$1/ctest-results.xml status=0
  rm -f "$junit"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
    --output-junit "$junit" >"$log" 2>&1 || status=$?
  if [ ! -s "$junit" ]; then
    echo "== $(rel "$dir"): the tests did not run ($(took "$start")); the end of $(rel "$log"):"
    show_tail "$log"
    exit 1
  fi
  junit_read "$junit" "$log" results >"$dir/test-results.txt"
  awk -F '\t' '$1 == "Passed" { print $2 }' "$dir/test-results.txt" | sort -u >"$dir/passed-tests.txt"
  local passed skipped failed
  passed=$(wc -l <"$dir/passed-tests.txt")
  skipped=$(awk -F '\t' '$1 ~ /Skipped/' "$dir/test-results.txt" | wc -l)
  failed=$(awk -F '\t' '$1 != "Passed" && $1 !~ /Skipped/' "$dir/test-results.txt" | wc -l)
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "== $(rel "$dir"): $failed of $((passed + skipped + failed)) tests FAILED ($(took "$start")):"
    if [ "$failed" -ne 0 ]; then
      junit_read "$junit" "$log" failures
      echo "    (the whole log: $(rel "$log"))"
    else
      show_tail "$log"
    fi
    exit 1
  fi
  echo "== $(rel "$dir"): $passed tests passed, $skipped skipped ($(took "$start"))"
  local reasons
  reasons=$(junit_read "$junit" "$log" skips)
  awk -F '\t' '$1 ~ /Skipped/ { print $2 }' "$dir/test-results.txt" | while read -r name; do
    echo "    skipped: $name: $(printf '%s\n' "$reasons" | awk -F '\t' -v n="$name" '$1 == n { print $2; exit }')" | cut -c1-300
  done
}
