#!/usr/bin/env bash
# scripts/lint over its fixture: each unused #include is a finding, a removal that needs another
# include in its place names it, and a header that stands for the one a name lives in is kept.
set -euo pipefail
for tool in clang-tidy-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (run scripts/setup)"; exit 1; }
done
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
fixture="$root/tests/lint/paired_include.cpp"
printf '[{"directory": "%s", "file": "%s", "arguments": ["c++", "-std=c++23", "-c", "%s"]}]\n' \
  "$build" "$fixture" "$fixture" >"$build/compile_commands.json"
status=0
got="$(JOBS=1 "$root/scripts/lint" "$build" "$fixture" 2>/dev/null)" || status=$?
want="tests/lint/paired_include.cpp:4: unused <sstream> (add <string> instead)
tests/lint/paired_include.cpp:5: unused <map>"
if [ "$status" -ne 1 ] || [ "$got" != "$want" ]; then
  printf 'lint exited %s with:\n%s\nexpected 1 with:\n%s\n' "$status" "$got" "$want"
  exit 1
fi
