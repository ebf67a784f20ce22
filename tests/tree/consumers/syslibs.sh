#!/usr/bin/env bash
# The system import libraries a program with no C run-time links (there is
# no Windows SDK on Linux): kernel32.lib and user32.lib for MACHINE, made by
# llvm-dlltool from the .def files beside this script.
#   syslibs.sh x86|x64|arm64 DIR
set -euo pipefail
machine=$1 dir=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
llvm=$(cat "$here/../../../cmake/llvm-bin.txt")
mkdir -p "$dir"
for lib in kernel32 user32; do
  case $machine in
    # -k takes the stdcall decorations off the names the DLL exports.
    x86) "$llvm/llvm-dlltool" -m i386 -k -d "$here/$lib.def" -l "$dir/$lib.lib" ;;
    # Other machines have no decorations at all.
    x64 | arm64)
      sed 's/@[0-9]*$//' "$here/$lib.def" >"$dir/$lib.def"
      "$llvm/llvm-dlltool" -m "$([ "$machine" = x64 ] && echo i386:x86-64 || echo arm64)" -d "$dir/$lib.def" -l "$dir/$lib.lib" ;;
    *) echo "syslibs.sh: no machine $machine" >&2; exit 2 ;;
  esac
done
