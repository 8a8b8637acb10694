#!/usr/bin/env bash
# Fails when an import of the page (src-ui/) points up its floors, when a view
# imports a view, or when modules import each other in a circle. From the
# bottom:
#   1 modules/tables/   constants and pure tables
#   2 modules/*.js      the store, the selectors, the bridge and the kit
#   3 modules/actions/  actions: call the bridge, write the store
#   4 modules/views/    views: draw the store, handed their intents
#   5 *.js              app.js: the wiring
# A module may import its own floor and any floor below, except that a view
# imports neither a view nor an action.
# Usage: check-page-imports.sh [source root] (the project by default).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(find src-ui -type f -name '*.js' -print0 2>/dev/null | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-page-imports: no page scripts under $(pwd)/src-ui" >&2
  exit 2
fi

awk '
  function floor_of(path) {
    if (path ~ /^src-ui\/modules\/tables\/[^\/]+\.js$/) return 1
    if (path ~ /^src-ui\/modules\/[^\/]+\.js$/) return 2
    if (path ~ /^src-ui\/modules\/actions\/[^\/]+\.js$/) return 3
    if (path ~ /^src-ui\/modules\/views\/[^\/]+\.js$/) return 4
    if (path ~ /^src-ui\/[^\/]+\.js$/) return 5
    return 0
  }
  # The path of `spec` imported by `from`: relative to its folder, or from the page root for "/...".
  function resolve(from, spec,    n, parts, segs, i, k, m, seg) {
    if (spec ~ /^\//) { base = "src-ui"; spec = substr(spec, 2) }
    else { base = from; sub(/\/[^\/]*$/, "", base) }
    n = split(base "/" spec, parts, "/")
    m = 0
    for (i = 1; i <= n; i++) {
      seg = parts[i]
      if (seg == "." || seg == "") continue
      if (seg == "..") { if (m > 0) m--; continue }
      segs[++m] = seg
    }
    path = ""
    for (k = 1; k <= m; k++) path = path (k > 1 ? "/" : "") segs[k]
    return path
  }
  function note(file, line, text) {
    printf "%s:%d: %s\n", file, line, text
    bad = 1
  }
  function take(file, line, spec,    target, ff, ft) {
    if (spec !~ /^(\.|\/)/) { note(file, line, "imports " spec " (the page imports its own files only)"); return }
    target = resolve(file, spec)
    ff = floor_of(file); ft = floor_of(target)
    if (ft == 0) { note(file, line, "imports " target ", which stands on no floor"); return }
    if (ft > ff) note(file, line, "imports " target " (floor " ft " is above floor " ff ")")
    else if (ft == 4 && ff == 4) note(file, line, "imports " target " (a view imports no view)")
    else if (ft == 3 && ff == 4) note(file, line, "imports " target " (a view is handed its intents: it imports no action)")
    if (!((file, target) in edge)) { edge[file, target] = line; out[file] = out[file] " " target }
  }
  FNR == 1 {
    if (floor_of(FILENAME) == 0) note(FILENAME, 1, "stands on no floor of scripts/check-page-imports.sh")
    order[++count] = FILENAME
  }
  {
    text = $0
    if (text ~ /^[ \t]*(import|export)[ \t{*]/ || text ~ /^[ \t]*[}][ \t]*from[ \t]/) {
      if (match(text, /from[ \t]*["\047][^"\047]+["\047]/)) {
        spec = substr(text, RSTART, RLENGTH); sub(/^from[ \t]*["\047]/, "", spec); sub(/["\047]$/, "", spec)
        take(FILENAME, FNR, spec)
      } else if (match(text, /^[ \t]*import[ \t]*["\047][^"\047]+["\047]/)) {
        spec = substr(text, RSTART, RLENGTH); sub(/^[ \t]*import[ \t]*["\047]/, "", spec); sub(/["\047]$/, "", spec)
        take(FILENAME, FNR, spec)
      }
    }
    while (match(text, /import[ \t]*\([ \t]*["\047][^"\047]+["\047]/)) {
      spec = substr(text, RSTART, RLENGTH); sub(/^import[ \t]*\([ \t]*["\047]/, "", spec); sub(/["\047]$/, "", spec)
      take(FILENAME, FNR, spec)
      text = substr(text, RSTART + RLENGTH)
    }
  }
  # Depth-first walk; a file met again while it is on the walk closes a circle.
  function walk(file, trail,    n, next_files, i) {
    state[file] = 1
    n = split(out[file], next_files, " ")
    for (i = 1; i <= n; i++) {
      if (!(next_files[i] in state)) {
        walk(next_files[i], trail " -> " next_files[i])
      } else if (state[next_files[i]] == 1) {
        from_here = substr(trail, index(" " trail " ", " " next_files[i] " "))
        note(file, edge[file, next_files[i]], "imports " next_files[i] " in a circle: " from_here " -> " next_files[i])
      }
    }
    state[file] = 2
  }
  END {
    for (i = 1; i <= count; i++) if (!(order[i] in state)) walk(order[i], order[i])
    exit bad ? 1 : 0
  }
' "${files[@]}" || { echo "check-page-imports: page imports point up its floors or run in a circle" >&2; exit 1; }
