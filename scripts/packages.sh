# Sourced by scripts/setup, which installs these, and by the release's
# tools check, which only looks for them: the Debian packages the project
# uses, each as PACKAGE:FILE:PURPOSE, FILE proving that it is installed.
# The demo's needs (the compilers, CMake and make, Wine, and what its build
# reads) come first and must install; each of the rest serves one check,
# which is skipped, and says so, where the host's release has no such
# package. Packages a tool really needs are named here, never left to
# another package's dependencies.
llvm=$(cat "$(dirname "${BASH_SOURCE[0]}")/../cmake/llvm-bin.txt")
need=(
  "wine:/usr/bin/wine-stable:"
  "wine32:i386:/usr/lib/wine/wine:"
  "wine64:/usr/lib/wine/wine64:"
  "g++-mingw-w64-i686-posix:/usr/bin/i686-w64-mingw32-g++-posix:"
  "gcc-mingw-w64-i686-posix:/usr/bin/i686-w64-mingw32-gcc-posix:"
  "binutils-mingw-w64-i686:/usr/bin/i686-w64-mingw32-windres:"
  "g++-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-g++-posix:"
  "gcc-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-gcc-posix:"
  "binutils-mingw-w64-x86-64:/usr/bin/x86_64-w64-mingw32-windres:"
  "cmake:/usr/bin/cmake:"
  "make:/usr/bin/make:"
  "googletest:/usr/src/googletest/CMakeLists.txt:"
  "python3:/usr/bin/python3:"
  "python3-pefile:/usr/lib/python3/dist-packages/pefile.py:"
  "nlohmann-json3-dev:/usr/include/nlohmann/json.hpp:"
  "zip:/usr/bin/zip:"
  "unzip:/usr/bin/unzip:"
  "clang-19:$llvm/clang:"
  "lld-19:$llvm/lld-link:"
  "llvm-19:$llvm/llvm-dlltool:"
  "python3-jsonschema:/usr/lib/python3/dist-packages/jsonschema/__init__.py:"
  "pkg-config:/usr/bin/pkg-config:"
  "osslsigncode:/usr/bin/osslsigncode:"
  "openssl:/usr/bin/openssl:"
  "curl:/usr/bin/curl:"
)
want=(
  "mmdebstrap:/usr/bin/mmdebstrap:the ARM64 run"
  "mount:/usr/bin/mount:the ARM64 run"
  "nuget:/usr/bin/nuget:the NuGet package's test with Debian's NuGet client"
  "mono-xbuild:/usr/bin/xbuild:the NuGet package's MSBuild test"
  "mono-mcs:/usr/bin/mcs:the compile of consuming.md's C#"
  "libmono-system-net-http4.0-cil:/usr/lib/mono/4.5/System.Net.Http.dll:the NuGet package's test with NuGet.exe"
  "libmono-system-io-compression4.0-cil:/usr/lib/mono/4.5/System.IO.Compression.dll:the NuGet package's test with NuGet.exe"
  "libmono-system-componentmodel-composition4.0-cil:/usr/lib/mono/4.5/System.ComponentModel.Composition.dll:the NuGet package's test with NuGet.exe"
  "libmono-system-componentmodel-dataannotations4.0-cil:/usr/lib/mono/4.5/System.ComponentModel.DataAnnotations.dll:the NuGet package's test with NuGet.exe"
  "libmono-windowsbase4.0-cil:/usr/lib/mono/4.5/WindowsBase.dll:the NuGet package's test with NuGet.exe"
  "libmono-system-data-services-client4.0-cil:/usr/lib/mono/4.5/System.Data.Services.Client.dll:the NuGet package's test with NuGet.exe"
  "libmono-system-servicemodel4.0a-cil:/usr/lib/mono/4.5/System.ServiceModel.dll:the NuGet package's test with NuGet.exe"
  "libmono-microsoft-csharp4.0-cil:/usr/lib/mono/4.5/Microsoft.CSharp.dll:the NuGet package's test with NuGet.exe"
)
# ("wine32:i386" holds a colon of its own: the file is the second field from the end.)
pkg_of() { local r=${1%:*}; printf '%s' "${r%:*}"; }
file_of() { local r=${1%:*}; printf '%s' "${r##*:}"; }
