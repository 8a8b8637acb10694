#!/usr/bin/env bash
# Fails when an include points up the layers. From the bottom:
#   base, then platform, then state and grabkit, then media and auth, then app,
#   then tools, bench and fuzz.
# Inside media, from the bottom: its top files (log targets, the private
# folder), then ffmpeg, then audio and capture, then recording and publish,
# then pipeline (the composition), then engine.
# A file may include its own folder and any folder of a lower rank; folders of
# one rank do not include each other. Usage: check-includes.sh [source root]
# (the project by default).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Known upward includes, one "file:included header" per line, each with the
# reason it is still here. Remove an entry as soon as its include is gone.
allowed=(
)

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(
  find src tools bench fuzz -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print0 2>/dev/null | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-includes: no sources under $(pwd)" >&2
  exit 2
fi

printf '%s\n' "${allowed[@]}" | awk -v allowed_list=/dev/stdin '
  BEGIN {
    rank["base"] = 0
    rank["platform"] = 1
    rank["state"] = 2; rank["grabkit"] = 2
    rank["media"] = 3; rank["auth"] = 3
    rank["app"] = 4
    rank["tools"] = 5; rank["bench"] = 5; rank["fuzz"] = 5
    media_rank[""] = 0
    media_rank["ffmpeg"] = 1
    media_rank["audio"] = 2; media_rank["capture"] = 2
    media_rank["recording"] = 3; media_rank["publish"] = 3
    media_rank["pipeline"] = 4
    media_rank["engine"] = 5
    while ((getline line < allowed_list) > 0) if (line != "") allowed[line] = 1
  }
  FNR == 1 {
    n = split(FILENAME, parts, "/")
    layer = parts[1] == "src" ? parts[2] : parts[1]
    if (!(layer in rank)) {
      printf "%s: the folder %s has no layer in scripts/check-includes.sh\n", FILENAME, layer
      bad = 1
      nextfile
    }
    part = ""
    if (parts[1] == "src" && layer == "media" && n > 3) part = parts[3]
    if (parts[1] == "src" && layer == "media" && !(part in media_rank)) {
      printf "%s: the folder media/%s has no level in scripts/check-includes.sh\n", FILENAME, part
      bad = 1
      nextfile
    }
  }
  /^[ \t]*#[ \t]*include[ \t]*["<][a-z_]+\// {
    header = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", header)
    sub(/[">].*$/, "", header)
    target = header
    sub(/\/.*$/, "", target)
    if (!(target in rank)) next
    if (target == layer) {
      if (layer != "media" || parts[1] != "src") next
      n_inc = split(header, inc, "/")
      inner = n_inc > 2 ? inc[2] : ""
      if (!(inner in media_rank) || inner == part) next
      if (media_rank[inner] < media_rank[part]) next
      if ((FILENAME ":" header) in allowed) next
      how = media_rank[inner] == media_rank[part] ? "beside" : "above"
      printf "%s:%d: media/%s includes %s (media/%s is %s media/%s)\n", FILENAME, FNR, part, header, inner, how, part
      bad = 1
      next
    }
    if (rank[target] < rank[layer]) next
    if ((FILENAME ":" header) in allowed) next
    how = rank[target] == rank[layer] ? "beside" : "above"
    printf "%s:%d: %s includes %s (%s is %s %s)\n", FILENAME, FNR, layer, header, target, how, layer
    bad = 1
  }
  END { exit bad ? 1 : 0 }
' "${files[@]}" || { echo "check-includes: includes point up the layers" >&2; exit 1; }
