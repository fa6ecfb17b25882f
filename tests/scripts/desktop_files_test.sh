#!/usr/bin/env bash
# The desktop entry and icons of scripts/run: installed from the build folder given (its desktop component,
# as `cmake --install` puts it) into a prefix under a temporary user data folder, copied into that folder
# by scripts/desktop-files as the run does, then removed by `scripts/run --uninstall`. Everything happens
# inside the test's own temporary folder; the folder's name holds a space and a "$", which the entry's
# Exec must quote.
#
#   tests/scripts/desktop_files_test.sh BUILD_DIR
set -euo pipefail
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
data="$tmp/data home\$x"
prefix="$data/muvelo/install"
sizes=(16 22 24 32 48 64 128 256)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
bash "$root/scripts/desktop-files" install "$prefix" "$data" 2>/dev/null

# The entry: the same in the prefix and the user's applications folder, with the keys the desktop reads.
entry="$data/applications/muvelo.desktop"
[ -f "$entry" ] || fail "no $entry"
cmp -s "$entry" "$prefix/share/applications/muvelo.desktop" || fail "the user's entry differs from the prefix's"
[ "$(head -n 1 "$entry")" = "[Desktop Entry]" ] || fail "the entry does not open with its group"
# In Exec the "$" is quoted as \$, and the value's own escape doubles that backslash.
for line in "Type=Application" "Version=1.5" "Name=Muvelo" "Icon=muvelo" "Terminal=false" "Categories=Network;" \
            "StartupWMClass=Muvelo" \
            "Exec=\"$tmp/data home\\\\\$x/muvelo/install/bin/Muvelo\"" \
            "TryExec=$tmp/data home\$x/muvelo/install/bin/Muvelo"; do
  grep -qxF -- "$line" "$entry" || fail "the entry lacks the line: $line"
done
# Every key appears once, each line is a key=value, a group header, or empty.
dupes="$(grep -o '^[A-Za-z0-9-]*=' "$entry" | sort | uniq -d)"
[ -z "$dupes" ] || fail "keys repeated: $dupes"
if grep -qvE '^(\[Desktop Entry\]|[A-Za-z0-9-]+(\[[A-Za-z_@.]+\])?=.*|)$' "$entry"; then fail "a line is no key=value"; fi

# The icons: the scalable one and an image of each size, a PNG of that width and height.
for place in "$prefix/share" "$data"; do
  svg="$place/icons/hicolor/scalable/apps/muvelo.svg"
  grep -q '<svg' "$svg" || fail "no scalable icon in $place"
  for side in "${sizes[@]}"; do
    png="$place/icons/hicolor/${side}x${side}/apps/muvelo.png"
    [ -f "$png" ] || fail "no $png"
    [ "$(od -An -c -j1 -N3 "$png" | tr -d ' ')" = "PNG" ] || fail "$png is no PNG"
    read -r w1 w2 w3 w4 h1 h2 h3 h4 <<<"$(od -An -tu1 -j16 -N8 "$png")"
    [ $(((w1 << 24) + (w2 << 16) + (w3 << 8) + w4)) -eq "$side" ] || fail "$png is not $side wide"
    [ $(((h1 << 24) + (h2 << 16) + (h3 << 8) + h4)) -eq "$side" ] || fail "$png is not $side high"
  done
done

# The uninstall removes exactly those files: another app's entry and icon, and the prefix's programs, stay.
touch "$data/applications/other.desktop" "$data/icons/hicolor/48x48/apps/other.png"
mkdir -p "$prefix/bin" && touch "$prefix/bin/Muvelo"
XDG_DATA_HOME="$data" bash "$root/scripts/run" --uninstall 2>/dev/null
for place in "$prefix/share" "$data"; do
  left="$(find "$place" -name 'muvelo.*' -type f)"
  [ -z "$left" ] || fail "left after the uninstall: $left"
done
for kept in "$data/applications/other.desktop" "$data/icons/hicolor/48x48/apps/other.png" "$prefix/bin/Muvelo"; do
  [ -f "$kept" ] || fail "the uninstall removed $kept"
done
echo "desktop entry and icons: installed and removed"
