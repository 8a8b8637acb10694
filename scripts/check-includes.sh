#!/usr/bin/env bash
# Fails when an include points up the layers. From the bottom:
#   base, then platform, then state and grabkit, then media and auth, then app,
#   then tools, bench and fuzz.
# Inside media, from the bottom: its top files (log targets, the private
# folder), then ffmpeg, then audio and capture, then recording and publish,
# then pipeline (the composition), then engine.
# Inside app, from the bottom: its floor files (shared_state, cli), then shell
# (the seams to the window, events, hotkeys, the preview slot, the request
# reader), then rows (the command row and what a body is written with), watch
# (the engine link and the background tasks) and window (the page, its server
# and bridge, the manifest), then commands, then dispatch, then its roof files
# (studio_core, studio_setup, main).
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
  # The level of a file of app: its folder, or for a file at the top of app
  # the floor or the roof its name is given.
  function app_part(folder, file,    stem) {
    if (folder != "") return folder
    stem = file
    sub(/\.[a-z]+$/, "", stem)
    return stem in app_top ? app_top[stem] : "?" stem
  }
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
    app_rank["floor"] = 0
    app_rank["shell"] = 1
    app_rank["rows"] = 2; app_rank["watch"] = 2; app_rank["window"] = 2
    app_rank["commands"] = 3
    app_rank["dispatch"] = 4
    app_rank["roof"] = 5
    app_top["shared_state"] = "floor"; app_top["cli"] = "floor"
    app_top["studio_core"] = "roof"; app_top["studio_setup"] = "roof"; app_top["main"] = "roof"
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
    if (parts[1] == "src" && layer == "app") {
      part = app_part(n > 3 ? parts[3] : "", parts[n])
      if (!(part in app_rank)) {
        printf "%s: %s has no level in scripts/check-includes.sh\n", FILENAME, n > 3 ? "the folder app/" parts[3] : "the file"
        bad = 1
        nextfile
      }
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
      if (parts[1] != "src" || (layer != "media" && layer != "app")) next
      n_inc = split(header, inc, "/")
      if (layer == "app") inner = app_part(n_inc > 2 ? inc[2] : "", inc[n_inc])
      else inner = n_inc > 2 ? inc[2] : ""
      if (inner == part) next
      if (layer == "app" && (!(inner in app_rank) || app_rank[inner] < app_rank[part])) next
      if (layer == "media" && (!(inner in media_rank) || media_rank[inner] < media_rank[part])) next
      if ((FILENAME ":" header) in allowed) next
      same = layer == "app" ? app_rank[inner] == app_rank[part] : media_rank[inner] == media_rank[part]
      printf "%s:%d: %s/%s includes %s (%s/%s is %s %s/%s)\n", FILENAME, FNR, layer, part, header, layer, inner,
             same ? "beside" : "above", layer, part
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
