# Private wine prefixes for the Windows programs (sourced, not run).
#
# A prefix takes about 7 s to create, so one template per build directory is
# made with `wineboot -i` and each run copies it (cp -a: wine keeps its server
# directory by inode, so hard links would make runs share a server). Each run
# gets its own directory holding the prefix and a TMPDIR for wine's server
# socket directory; the whole directory goes away when the run ends.
#
#   tarnik_wine_begin BUILD_DIR   creates and enters a run (exports WINEPREFIX,
#                                 TMPDIR, WINEDEBUG, WINEDLLOVERRIDES) and boots
#                                 it; the services' output goes to
#                                 $TARNIK_WINE_BOOT_LOG
#   tarnik_wine_end               stops the run's wineserver and removes it all

tarnik_wine_template() {
  local build_dir=$1
  local template="$build_dir/wine-template"
  mkdir -p "$build_dir"
  (
    flock 9
    if [ ! -f "$template/.tarnik-ready" ]; then
      rm -rf "$template" "$template.tmp"
      local scratch
      scratch=$(mktemp -d /tmp/tkw-tpl.XXXXXX)
      # No mono or gecko prompts, no wine32 hint.
      WINEPREFIX="$template" TMPDIR="$scratch" WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
      WINEPREFIX="$template" TMPDIR="$scratch" wineserver -w || true
      rm -rf "$scratch"
      if [ ! -f "$template/system.reg" ]; then
        echo "wine-prefix: wineboot did not create $template" >&2
        exit 1
      fi
      touch "$template/.tarnik-ready"
    fi
  ) 9>"$build_dir/wine-template.lock" || return 1
  printf '%s\n' "$template"
}

tarnik_wine_begin() {
  local template
  template=$(tarnik_wine_template "$1") || return 1
  # Short path: wine's server socket lives below TMPDIR and socket paths are
  # limited to 108 bytes.
  TARNIK_WINE_RUN=$(mktemp -d /tmp/tkw.XXXXXX) || return 1
  cp -a "$template" "$TARNIK_WINE_RUN/prefix" || return 1
  mkdir "$TARNIK_WINE_RUN/tmp"
  export TARNIK_WINE_RUN
  export WINEPREFIX="$TARNIK_WINE_RUN/prefix"
  export TMPDIR="$TARNIK_WINE_RUN/tmp"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
  # Debian's wineserver wrapper passes -p0, which ends services.exe and its
  # services as soon as the last ordinary process exits; a persistent server
  # keeps them for the whole run.
  wineserver -p || return 1
  # The first program starts services.exe and its services, which keep that
  # program's standard streams for the whole run: boot with streams of our
  # own, so that no caller waits on a pipe a service holds open.
  export TARNIK_WINE_BOOT_LOG="$TARNIK_WINE_RUN/boot.log"
  wine cmd /c exit </dev/null >>"$TARNIK_WINE_BOOT_LOG" 2>&1
}

tarnik_wine_end() {
  [ -n "${TARNIK_WINE_RUN:-}" ] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$TARNIK_WINE_RUN"
  unset TARNIK_WINE_RUN
}

# Windows path of a Unix path, through wine's Z: drive.
tarnik_winpath() {
  local p
  p=$(realpath -m "$1")
  printf 'Z:%s\n' "${p//\//\\}"
}
