#!/usr/bin/env bash
# Fetches the WebView2 SDK, the NuGet package Microsoft.Web.WebView2 at the version pinned below,
# through the .NET SDK's NuGet client (a throw-away project with one PackageReference, restored),
# and keeps of it only the C++ headers (build/native/include) and the x64 loader DLL. The Windows
# build compiles the page host against those headers and ships the DLL beside morvik.exe; nothing
# of the package is part of the clone.
#
# The result goes to the same cache as the cross-built libraries, keyed by the version:
#   ${XDG_CACHE_HOME:-~/.cache}/morvik-mingw/webview2-<version>/{include,x64}
# A folder that is already complete is reused. Prints its path.
#
# Usage: scripts/fetch-webview2-sdk.sh
set -euo pipefail

version=1.0.2903.40
package=Microsoft.Web.WebView2

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvik-mingw"
dest="$cache_root/webview2-$version"
mkdir -p "$cache_root"
exec 9>"$cache_root/.webview2.lock"
flock 9

if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

fail() {
  echo "fetch-webview2-sdk: the WebView2 SDK (NuGet $package $version) could not be fetched: $1" >&2
  exit 1
}
command -v dotnet >/dev/null || fail "the .NET SDK (dotnet) is not installed"

work=$(mktemp -d "$cache_root/.webview2.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project" "$work/packages"
cat >"$work/project/fetch.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="$package" Version="[$version]" />
  </ItemGroup>
</Project>
XML
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
if ! dotnet restore "$work/project/fetch.csproj" --packages "$work/packages" \
  >"$work/restore.log" 2>&1; then
  tail -n 20 "$work/restore.log" >&2
  fail "dotnet restore failed"
fi

pkg="$work/packages/$(echo "$package" | tr '[:upper:]' '[:lower:]')/$version"
for f in build/native/include/WebView2.h build/native/include/WebView2EnvironmentOptions.h \
  build/native/x64/WebView2Loader.dll; do
  [ -f "$pkg/$f" ] || fail "the restored package has no $f"
done

stage="$work/stage"
mkdir -p "$stage/include" "$stage/x64"
cp "$pkg/build/native/include/WebView2.h" "$pkg/build/native/include/WebView2EnvironmentOptions.h" \
  "$stage/include/"
cp "$pkg/build/native/x64/WebView2Loader.dll" "$stage/x64/"
echo "$package $version" >"$stage/VERSION"
touch "$stage/.complete"
rm -rf "$dest"
mv "$stage" "$dest"
echo "$dest"
