# Sourced by the scripts that make what outlives a clone: the QEMU machines'
# kernel and roots, the Debian 13 root with Wine 10, the release tier's
# chroots, the .deb and the compiler's cache. They live in one folder outside
# the work tree, so that a fresh clone on the same machine (CI's, a second
# worktree) finds them made; KORRIND_CACHE moves it. Every entry is named by
# its recipe, so a changed recipe is made afresh, never served stale.

source scripts/lib/locks.sh
korrind_cache=${KORRIND_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korrind-bootloader-update}
mkdir -p "$korrind_cache/locks"
# The compiler's cache, for the builds that ask for it (KORRIND_COMPILER_CACHE).
export CCACHE_DIR=${CCACHE_DIR:-$korrind_cache/ccache}

# The lock of one cache entry: two runs that want it at once make it once.
with_cache_lock() {  # name, command...
  local name=$1
  shift
  with_lock "$korrind_cache/locks/$name.lock" "$@"
}

# Marks an entry as used now, and removes those of the same kind (the
# entries matching the glob) that no run has used for a week: old recipes'
# roots are large, but another work tree may still boot one for a while.
note_cache_use() {  # entry, glob of its kind
  local entry=$1 glob=$2 other
  touch "$entry/.used"
  for other in $glob; do
    [ "$other" != "$entry" ] && [ -d "$other" ] || continue
    if [ -z "$(find "$other" -maxdepth 1 -name .used -mtime -7)" ]; then
      rm -rf "$other"
    fi
  done
}
