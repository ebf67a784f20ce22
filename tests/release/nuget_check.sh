#!/usr/bin/env bash
# The NuGet package as Visual C++ users take it: installed from a folder
# feed by Debian's nuget (2.8) and by NuGet.exe 5.8.0 on mono (fetched by
# scripts/setup), each install holding the release trees' DLLs, import
# libraries and header byte for byte; then its targets evaluated by xbuild
# for every platform: the platform's DLL copied beside the output, and an
# unknown platform stopped before anything is built, naming those there
# are. (xbuild ignores ItemDefinitionGroup: the include folder and the link
# line are for Visual C++'s own MSBuild, which Linux does not have.)
#   nuget_check.sh NUPKG ARCHIVE_TOP SOURCE_DIR WORK_DIR
set -euo pipefail
nupkg=$1 top=$2 src=$3 work=$4
rm -rf "$work"
mkdir -p "$work/feed" "$work/home"
cp "$nupkg" "$work/feed/"
name=$(basename "$nupkg" .nupkg)
version=${name#spybridge.}
# Neither client touches the user's NuGet configuration or caches.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config NUGET_PACKAGES=$work/home/packages
declare -A trees=()
while read -r platform tree; do trees[$platform]=$tree; done < <("$src/scripts/builds" --where nuget!=- nuget tree)

same_as_trees() { # INSTALLED_PACKAGE_DIR CLIENT
  local dir=$1 client=$2 platform tree
  cmp "$dir/build/native/include/spybridge.h" "$top/${trees[Win32]}/include/spybridge.h"
  for platform in "${!trees[@]}"; do
    tree=$top/${trees[$platform]}
    cmp "$dir/build/native/bin/$platform/spybridge.dll" "$tree/bin/spybridge.dll" &&
      cmp "$dir/build/native/lib/$platform/spybridge.lib" "$tree/lib/spybridge.lib" ||
      { echo "nuget: $client installed another $platform DLL or import library than the release's"; exit 1; }
  done
  echo "nuget: $client installed $name; its DLLs, import libraries and header are the release trees'"
}

clients=0
if command -v nuget >/dev/null; then
  timeout 300 nuget install spybridge -Version "$version" -Source "$work/feed" -OutputDirectory "$work/nuget2" \
    -NonInteractive >"$work/nuget2.log" 2>&1 || { cat "$work/nuget2.log"; echo "nuget: nuget 2 did not install it"; exit 1; }
  # (its version from dpkg: "nuget help" spins when its output is a pipe)
  same_as_trees "$work/nuget2/$name" "nuget $(dpkg-query -W -f='${Version}' nuget 2>/dev/null | sed 's/+.*//')"
  clients=$((clients + 1))
else
  echo "nuget: skipped Debian's nuget: not installed (scripts/setup installs it where this release of Debian has it)"
fi
nuget5=$src/build/tools/nuget-exe-5.8.0/nuget-5.8.0.exe
if [ -f "$nuget5" ] && command -v mono >/dev/null; then
  timeout 300 mono "$nuget5" install spybridge -Version "$version" -Source "$work/feed" -OutputDirectory "$work/nuget5" \
    -NonInteractive >"$work/nuget5.log" 2>&1 || { cat "$work/nuget5.log"; echo "nuget: NuGet.exe 5.8.0 did not install it"; exit 1; }
  same_as_trees "$work/nuget5/$name" "NuGet.exe 5.8.0"
  clients=$((clients + 1))
else
  echo "nuget: skipped NuGet.exe 5.8.0: scripts/setup could not fetch it (see its output)"
fi
[ "$clients" -gt 0 ] || exit 0

installed=$work/nuget2/$name
[ -d "$installed" ] || installed=$work/nuget5/$name
targets=$installed/build/native/spybridge.targets
if ! command -v xbuild >/dev/null; then
  echo "nuget: skipped the targets: no xbuild (scripts/setup installs mono-xbuild where this release of Debian has it)"; exit 0
fi
for row in Win32:Win32 x86:Win32 x64:x64 ARM64:ARM64; do
  platform=${row%%:*} want=${row#*:}
  out=$work/out-$platform
  timeout 300 xbuild /nologo /v:normal /p:Platform="$platform" /p:OutDir="$out/" /p:SpybridgeTargets="$targets" \
    "$src/tests/release/nuget/consumer.proj" >"$work/xbuild-$platform.log" 2>&1 ||
    { cat "$work/xbuild-$platform.log"; echo "nuget: xbuild for $platform failed"; exit 1; }
  cmp "$out/spybridge.dll" "$top/${trees[$want]}/bin/spybridge.dll" ||
    { echo "nuget: xbuild for $platform copied another DLL than the $want one"; exit 1; }
  echo "nuget: the targets for Platform=$platform copy the $want DLL beside the output"
done
if timeout 300 xbuild /nologo /v:normal /p:Platform=Itanium /p:OutDir="$work/out-Itanium/" /p:SpybridgeTargets="$targets" \
     "$src/tests/release/nuget/consumer.proj" >"$work/xbuild-Itanium.log" 2>&1; then
  echo "nuget: a build for Platform=Itanium went through"; exit 1
fi
grep -q "no build for the platform 'Itanium': it has Win32 (or x86), x64 and ARM64" "$work/xbuild-Itanium.log" &&
  ! grep -q "consumer: building" "$work/xbuild-Itanium.log" && [ ! -e "$work/out-Itanium" ] ||
  { cat "$work/xbuild-Itanium.log"; echo "nuget: Platform=Itanium was not refused before the build"; exit 1; }
echo "nuget: the targets refuse Platform=Itanium before anything is built, naming the platforms there are"
