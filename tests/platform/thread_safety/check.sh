#!/usr/bin/env bash
# The thread-safety analysis fires: each way of touching the substitute's
# state without its lock fails to compile, and the same file with the lock
# held compiles clean. Run by CTest with the compiler and include folders.
#   check.sh CLANG PLATFORM_DIR
set -uo pipefail
clang=$1
platform=$2
source=$(dirname "$0")/touch_without_lock.cpp
compile() {
  "$clang" -std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety \
    -I"$platform/include" -I"$platform" "$@" "$source" 2>&1
}
out=$(compile) || { echo "the file with its lock held does not compile clean:"; echo "$out"; exit 1; }
expect() {
  local define=$1 pattern=$2
  if out=$(compile "-D$define"); then
    echo "-D$define compiled: the analysis did not fire"
    exit 1
  fi
  if ! grep -q "$pattern" <<<"$out"; then
    echo "-D$define failed for another reason than the analysis:"
    echo "$out"
    exit 1
  fi
}
expect TOUCH_READ "reading variable 'powered' requires holding the framework lock 'frameworkLock'"
expect TOUCH_WRITE "writing variable 'idle' requires holding the framework lock 'frameworkLock'"
expect TOUCH_CALL "calling function 'add' requires holding mutex 'mutex_'"
echo "the analysis fires for a read, a write and a call without the lock"
