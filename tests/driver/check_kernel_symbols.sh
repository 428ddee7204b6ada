#!/bin/sh
# Fails when the driver's objects need the C++ runtime: operator new/delete,
# exception or RTTI support, the C++ library, or global constructors. None of
# these exist in the kernel.
set -eu
archive="$1"
# Sanitizers add module constructors of their own; the section check is then skipped.
sanitized="${2:-}"
[ -f "$archive" ] || { echo "no driver archive at $archive" >&2; exit 2; }

undefined=$(nm -u --format=posix "$archive" | awk '{print $1}' | sort -u)

forbidden=$(printf '%s\n' "$undefined" | grep -E \
  '^(_Znw|_Zna|_Zdl|_Zda|__cxa_|__gxx_personality|_Unwind_|_ZTI|_ZTS|_ZTV|_ZSt|_ZNSt|_ZNKSt|__dynamic_cast|malloc$|free$|calloc$|realloc$)' \
  || true)
if [ -n "$forbidden" ]; then
  echo "driver objects reference C++ runtime or C library allocation symbols:" >&2
  printf '  %s\n' $forbidden >&2
  exit 1
fi

ctors=$(nm --format=posix "$archive" | awk '{print $1}' | grep -E '^_GLOBAL__sub_I' || true)
if [ -n "$ctors" ]; then
  echo "driver objects have global constructors:" >&2
  printf '  %s\n' $ctors >&2
  exit 1
fi

if [ -z "$sanitized" ] && readelf -S -W "$archive" | grep -E '\.(init_array|ctors)' >/dev/null; then
  echo "driver objects have a constructor section (.init_array or .ctors)" >&2
  exit 1
fi

echo "driver objects: no C++ runtime, no allocation from the C library, no global constructors"
