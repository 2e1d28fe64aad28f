#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a C program with pkg-config and
# a C++ program with find_package against it, as users outside this tree do.
# Usage: install_test.sh <build dir> <C compiler> <C++ compiler> [compile and link flags of both
#        programs [of the C program only]]
set -euo pipefail
build=$1 cc=$2 cxx=$3 flags=${4:-} cflags=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The engine keeps its values in a file of this run; its log goes beside it.
export TROVE_CASK_DISKS=$work/cask0.dat CASKBOX_FILE_CAPACITY=64M CASKBOX_REGION_SIZE=4M
export CASKBOX_LOG_DIR=$work/log TROVE_LOG_LEVEL=WARN
unset CASKBOX_DISKS LD_LIBRARY_PATH

echo "=== C with pkg-config"
pcdir=$(dirname "$(find "$prefix" -name trove_kvc.pc)")
export PKG_CONFIG_PATH=$pcdir
libdirs=$(pkg-config --variable=libdir trove_kvc vx_hoard | tr '\n' ' ')
rpath=""
for d in $libdirs; do rpath+=" -Wl,-rpath,$d"; done
# shellcheck disable=SC2046,SC2086
"$cc" $flags $cflags -Wall -Werror -o "$work/c_user" "$here/c_user/app.c" \
  $(pkg-config --cflags --libs trove_kvc vx_hoard) $rpath
"$work/c_user"

echo "=== C++ with find_package"
cmake -S "$here/cxx_user" -B "$work/cxx_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cxx_build" >/dev/null
"$work/cxx_build/cxx_user"
