#!/bin/sh
# Every path of this repository that the documentation names must exist. Looks at the inline code (`…`) of the
# Markdown files known to git, outside fenced blocks; a word there that begins with one of the repository's
# top-level folders ("app/main.cpp", "platform/gtk/", "app/delegate_*.cpp") must name a file or folder of the
# tree, a "*" matching at least one. Paths elsewhere (build/, ~/.local/…, the bundle's Contents/…) are not looked
# at. Prints each missing path with its place and exits non-zero when there is one.
set -eu
cd "$(dirname "$0")/.."

folders=$(git ls-files | sed -n 's|^\([^/]*\)/.*|\1|p' | sort -u | tr '\n' ' ')
docs=$(git ls-files '*.md')

status=0
# "file:line word" for each word of an inline code span that begins with a top-level folder.
# shellcheck disable=SC2086  # one file name per word; the tree has no names with spaces
candidates=$(awk -v folders="$folders" '
  BEGIN { n = split(folders, list, " "); for (i = 1; i <= n; i++) top[list[i]] = 1 }
  FNR == 1 { fenced = 0 }
  /^[ \t]*```/ { fenced = !fenced; next }
  fenced { next }
  {
    count = split($0, parts, "`")
    for (i = 2; i <= count; i += 2) {
      words = split(parts[i], word, /[ \t]+/)
      for (j = 1; j <= words; j++) {
        w = word[j]
        sub(/^\.\//, "", w)
        slash = index(w, "/")
        if (slash > 1 && (substr(w, 1, slash - 1) in top)) print FILENAME ":" FNR " " w
      }
    }
  }' $docs)

while read -r place path; do
  [ -n "$path" ] || continue
  found=""
  # shellcheck disable=SC2086  # a "*" in the path is meant to match
  for match in $path; do
    if [ -e "$match" ]; then found=1; fi
    break
  done
  if [ -z "$found" ]; then
    echo "check-docs: $place names $path, which is not in the tree" >&2
    status=1
  fi
done <<EOF
$candidates
EOF

exit "$status"
