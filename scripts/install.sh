#!/usr/bin/env bash
# Installs Velmor for one user from a build folder, or removes what an
# install put there. The data folder (~/.local/share/Velmor) is never touched.
#
#   install.sh install BUILD_DIR [PREFIX]    (PREFIX defaults to ~/.local)
#   install.sh uninstall [PREFIX]
#
# PREFIX/lib/velmor    the install root: the program, resources/ (with the
#                      native libraries in resources/lib), the installer's
#                      marker, which lets the updater replace the program in
#                      place, and the manifest of everything installed
# PREFIX/bin/velmor    the launcher (a link to the root's program)
# PREFIX/share/applications/velmor.desktop, PREFIX/share/icons/hicolor/...
set -euo pipefail

die() { printf 'install: %s\n' "$*" >&2; exit 1; }

absolute_prefix() {
  local prefix="${1:-${HOME:?HOME is not set}/.local}"
  [[ "$prefix" == /* ]] || die "PREFIX must be an absolute path, not $prefix"
  printf '%s' "${prefix%/}"
}

# A desktop entry's Exec argument: quoted, with its reserved characters escaped.
exec_word() {
  local s="$1"
  s="${s//\\/\\\\}"; s="${s//\"/\\\"}"; s="${s//\`/\\\`}"; s="${s//\$/\\\$}"; s="${s//%/%%}"
  printf '"%s"' "$s"
}

uninstall() {
  local prefix root manifest
  prefix=$(absolute_prefix "${1:-}")
  root="$prefix/lib/velmor"
  manifest="$root/.install-manifest"
  if [ ! -f "$manifest" ]; then
    printf 'Velmor is not installed in %s\n' "$prefix"
    return 0
  fi
  local -a entries=()
  mapfile -t entries < "$manifest"
  local i kind path
  # Files first, then the root, then the folders the install made (deepest first).
  for kind in f r d; do
    for (( i=${#entries[@]}-1; i>=0; i-- )); do
      [ "${entries[i]%% *}" = "$kind" ] || continue
      path="${entries[i]#* }"
      case "$kind" in
        f) rm -f -- "$path" ;;
        r) [ -f "$path/.velmor-install-root" ] && rm -rf -- "$path" ;;
        d) rmdir -- "$path" 2>/dev/null || true ;;
      esac
    done
  done
  printf 'Velmor removed from %s (your data in the data folder is kept)\n' "$prefix"
}

install() {
  local build="${1:?usage: install.sh install BUILD_DIR [PREFIX]}" prefix
  prefix=$(absolute_prefix "${2:-}")
  local list="$build/install-files.txt"
  [ -f "$list" ] || die "$list is missing: configure and build $build first"
  local program="" resources="" icons="" vec0="" onnxruntime="" key value
  while IFS='=' read -r key value; do
    case "$key" in
      program|resources|icons|vec0|onnxruntime) printf -v "$key" '%s' "$value" ;;
    esac
  done < "$list"
  local f
  for f in "$program" "$vec0" "$onnxruntime" "$icons/scalable/apps/velmor.svg"; do
    [ -f "$f" ] || die "$f is missing: build $build first"
  done
  [ -d "$resources" ] || die "the resource folder $resources is missing"

  local root="$prefix/lib/velmor"
  # A reinstall replaces the previous install as a whole.
  [ -f "$root/.install-manifest" ] && uninstall "$prefix" >/dev/null
  [ -e "$root" ] && die "$root exists and was not made by this installer"
  local launcher="$prefix/bin/velmor"
  local entry="$prefix/share/applications/velmor.desktop"
  local theme="$prefix/share/icons/hicolor"
  for f in "$launcher" "$entry"; do
    [ -e "$f" ] || [ -L "$f" ] && die "$f exists and was not made by this installer"
  done

  local -a made=() files=()
  # mkdir -p that notes each folder it makes.
  make_dir() {
    local dir="$1"
    local -a missing=()
    while [ ! -d "$dir" ]; do missing=("$dir" "${missing[@]}"); dir=$(dirname -- "$dir"); done
    for dir in "${missing[@]}"; do mkdir -- "$dir"; made+=("d $dir"); done
  }

  make_dir "$prefix/lib"
  local staging
  staging=$(mktemp -d "$prefix/lib/.velmor-install-XXXXXX")
  trap 'rm -rf -- "$staging"' EXIT
  chmod 755 "$staging"
  cp -- "$program" "$staging/velmor"
  chmod 755 "$staging/velmor"
  cp -R -- "$resources" "$staging/resources"
  mkdir -- "$staging/resources/lib"
  cp -- "$vec0" "$staging/resources/lib/vec0.so"
  cp -- "$onnxruntime" "$staging/resources/lib/libonnxruntime.so.1"
  : > "$staging/.velmor-install-root"
  mv -T -- "$staging" "$root"
  trap - EXIT

  make_dir "$prefix/bin"
  ln -s -- "$root/velmor" "$launcher"
  files+=("f $launcher")

  local size icon
  while IFS= read -r icon; do
    size=$(basename -- "$(dirname -- "$(dirname -- "$icon")")")
    make_dir "$theme/$size/apps"
    cp -- "$icon" "$theme/$size/apps/velmor.${icon##*.}"
    files+=("f $theme/$size/apps/velmor.${icon##*.}")
  done < <(find "$icons" -path '*/apps/velmor.*' -type f | sort)

  # The theme's name where the desktop looks for themes, else the file itself.
  local icon_field="velmor"
  [ "$prefix/share" = "${XDG_DATA_HOME:-$HOME/.local/share}" ] || [ "$prefix" = /usr/local ] || [ "$prefix" = /usr ] \
    || icon_field="$theme/scalable/apps/velmor.svg"
  make_dir "$prefix/share/applications"
  cat > "$entry" <<EOF
[Desktop Entry]
Type=Application
Name=Velmor
GenericName=Asistente de IA
Comment=Asistente de inteligencia artificial para estudiantes y personal de la institución
Exec=$(exec_word "$launcher")
Icon=$icon_field
Terminal=false
Categories=Education;
StartupNotify=true
StartupWMClass=Velmor
EOF
  files+=("f $entry")

  { [ ${#made[@]} -eq 0 ] || printf '%s\n' "${made[@]}"; printf 'r %s\n' "$root"; printf '%s\n' "${files[@]}"; } \
    > "$root/.install-manifest"
  printf 'Velmor installed in %s: start it from the application menu or with %s\n' "$root" "$launcher"
}

case "${1:-}" in
  install) shift; install "$@" ;;
  uninstall) shift; uninstall "$@" ;;
  *) die "usage: install.sh install BUILD_DIR [PREFIX] | install.sh uninstall [PREFIX]" ;;
esac
