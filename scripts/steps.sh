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

# "status<TAB>name" for each test of a ctest log: Passed, ***Skipped,
# ***Failed, ***Timeout, ***Not Run, Subprocess aborted***Exception: ...
# The name drops the bytes of a parameter that Google Test cannot print, which
# differ from build to build.
test_results() {
  awk '
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
      rest = substr($0, RLENGTH + 1)
      cut = index(rest, " ...")
      status = substr(rest, cut)
      sub(/^ \.+ */, "", status); sub(/ +[0-9.]+ sec$/, "", status)
      name = substr(rest, 1, cut - 1); sub(/ +# GetParam\(\) = .*/, "", name)
      print status "\t" name
    }
  ' "$1"
}

# Why each failed test of a ctest log failed, for the first three: from a
# sanitizer report on, or else the last lines the test printed, without
# Google Test's headings and closing summary.
show_test_failures() {
  awk '
    function flush(   k, from, to) {
      while (n > 0 && lines[n] ~ /^[[:space:]]*$/) n--
      if (name != "" && n > 0 && ++shown <= 3) {
        from = n > 30 ? n - 29 : 1
        for (k = 1; k <= n; k++) if (lines[k] ~ /(Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|runtime error:/) { from = k; break }
        to = from + 39 < n ? from + 39 : n
        print "  -- " name ":"
        for (k = from; k <= to; k++) print "    " substr(lines[k], 1, 300)
      }
      name = ""; n = 0
    }
    /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ {
      flush()
      if ($0 ~ /Test +#/ && $0 !~ / +Passed +[0-9.]+ sec$/ && $0 !~ /\*\*\*Skipped/) {
        name = $0; sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", name); sub(/ \.\.\..*/, "", name)
        sub(/ +# GetParam\(\) = .*/, "", name)
        quiet = 0
      }
      next
    }
    name == "" { next }
    /^\[----------\] Global test environment tear-down/ { quiet = 1 }
    quiet || /^\[(==========|----------)\]/ || /^Running main\(\) from / || /^Note: Google Test filter/ { next }
    { lines[++n] = $0 }
    END { flush() }
  ' "$1"
}

# The reason Google Test gave for each skipped test: "name<TAB>reason".
skip_reasons() {
  [ -f "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/ +# GetParam\(\) = .*/, "", name) }
    /: Skipped$/ { if ((getline reason) > 0) print name "\t" reason }
  ' "$1"
}

# run_tests DIR: runs the tests of DIR; writes the names of those that passed
# to DIR/passed-tests.txt.
run_tests() {
  local dir=$1 start=$SECONDS log=$1/ctest.log status=0
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 >"$log" 2>&1 || status=$?
  test_results "$log" >"$dir/test-results.txt"
  awk -F '\t' '$1 == "Passed" { print $2 }' "$dir/test-results.txt" | sort -u >"$dir/passed-tests.txt"
  local passed skipped failed
  passed=$(wc -l <"$dir/passed-tests.txt")
  skipped=$(awk -F '\t' '$1 ~ /Skipped/' "$dir/test-results.txt" | wc -l)
  failed=$(awk -F '\t' '$1 != "Passed" && $1 !~ /Skipped/' "$dir/test-results.txt" | wc -l)
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    echo "== $(rel "$dir"): $failed of $((passed + skipped + failed)) tests FAILED ($(took "$start")):"
    if grep -q '^The following tests FAILED:' "$log"; then
      sed -n '/^The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - /    /p' "$log" \
        | sed 's/ *# GetParam() = .* (\([^)]*\))$/ (\1)/' | head -n 30
      show_test_failures "$log"
      echo "    (the whole log: $(rel "$log"))"
    else
      show_tail "$log"
    fi
    exit 1
  fi
  echo "== $(rel "$dir"): $passed tests passed, $skipped skipped ($(took "$start"))"
  local reasons
  reasons=$(skip_reasons "$dir/Testing/Temporary/LastTest.log")
  awk -F '\t' '$1 ~ /Skipped/ { print $2 }' "$dir/test-results.txt" | while read -r name; do
    echo "    skipped: $name: $(printf '%s\n' "$reasons" | awk -F '\t' -v n="$name" '$1 == n { print $2; exit }')" | cut -c1-300
  done
}
