# Sourced by the scripts that write what others read: cache entries
# (scripts/lib/cache.sh) and the parts of this work tree's build/ that
# several tiers build or rewrite. scripts/test runs tiers side by side, so
# two of them may want the same part at once; they take turns.

# Runs a command while holding a lock file (flock), so that two callers at
# once take turns: the second waits, then finds the work done.
with_lock() {  # lock file, command...
  local file=$1
  shift
  (
    exec {lock}> "$file"
    flock "$lock"
    # What the command starts must not hold the lock after it ends.
    "$@" {lock}>&-
  )
}

# The lock of one part of this work tree's build/ (a build folder, an
# initramfs): scripts/test runs tiers side by side, and each builds what it
# needs; they must not configure, build or rewrite the same part at once.
with_build_lock() {  # name, command...
  local name=$1
  shift
  mkdir -p build/locks
  with_lock "build/locks/$name.lock" "$@"
}

# Configures and builds a preset's folder (only the targets named, if any)
# while no other tier does.
build_preset() {  # preset, target...
  with_build_lock "preset-$1" configure_and_build "$@"
}

configure_and_build() {  # preset, target...
  local preset=$1
  shift
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" ${1:+--target "$@"}
}

# Runs the calling script again, whole, under a build lock, and exits with
# its status; in that second run, which holds the lock, returns at once.
# Usage, first thing in a script: run_script_locked NAME "$0" "$@"
run_script_locked() {  # name, script, argument...
  local variable=korrind_holds_${1//-/_}
  [ -z "${!variable:-}" ] || return 0
  local name=$1
  shift
  export "$variable=1"
  with_build_lock "$name" "$@"
  exit 0
}
