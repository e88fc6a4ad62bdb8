#!/usr/bin/env bash
# Cross-builds, for x86_64-w64-mingw32 (posix threads), the libraries of the Windows build that
# Debian ships only for Linux: SQLite, libsodium, the brotli decoder, curl (Schannel, HTTP only),
# GoogleTest and cpp-httplib, all static, from Debian's source packages of the versions installed
# on this machine. fmt and spdlog are compiled once as well (as Debian's Linux packages are):
# used header-only, they cost each translation unit several seconds of compiling. nlohmann-json,
# header-only, is used from the host's package.
#
# The result goes to a cache outside the clone, keyed by those versions and by this script:
#   ${XDG_CACHE_HOME:-~/.cache}/morvik-mingw/<key>/  with  .../morvik-mingw/current -> <key>
# A prefix that is already there is reused; only a missing one is built. Prints the prefix.
#
# Usage: scripts/build-mingw-deps.sh [-j JOBS]
set -euo pipefail

jobs=$(nproc)
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS]" >&2; exit 2 ;;
  esac
done

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
for tool in "$cc" "$cxx" "$host-ar" "$host-windres" tclsh make python3 dpkg-source; do
  command -v "$tool" >/dev/null || { echo "build-mingw-deps: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Source package and version of each library, as built for the host by Debian.
declare -A from_binary=(
  [sqlite3]=libsqlite3-dev [libsodium]=libsodium-dev [brotli]=libbrotli-dev
  [curl]=libcurl4-openssl-dev [googletest]=googletest [cpp-httplib]=libcpp-httplib-dev
  [fmtlib]=libfmt-dev [spdlog]=libspdlog-dev
)
order=(sqlite3 libsodium brotli curl googletest cpp-httplib fmtlib spdlog)
declare -A version
key=""
for src in "${order[@]}"; do
  v=$(dpkg-query -W -f='${source:Version}' "${from_binary[$src]}" 2>/dev/null) ||
    { echo "build-mingw-deps: ${from_binary[$src]} is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  version[$src]=$v
  key+="${src}_${v//:/_}."  # an epoch's colon is no part of a folder name
done
gcc_version=$("$cc" -dumpfullversion)
recipe=$(sha256sum "$0" | cut -c1-12)
key+="gcc_${gcc_version}.r${recipe}"

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/morvik-mingw"
prefix="$cache_root/$key"
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
  ln -sfn "$key" "$cache_root/current"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache_root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib" "$work/src" "$work/logs"
started=$SECONDS

# --- Sources: Debian's source packages through a private apt list, the system's left untouched.
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
{
  echo "deb-src http://deb.debian.org/debian bookworm main"
  echo "deb-src http://deb.debian.org/debian bookworm-updates main"
  echo "deb-src http://deb.debian.org/debian-security bookworm-security main"
} >"$apt_dir/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User=root -qq)
echo "build-mingw-deps: fetching sources" >&2
apt-get "${apt_opts[@]}" update >&2
cd "$work/src"
for src in "${order[@]}"; do
  # apt checks every file against the signed index. The exact version first; when the mirror no
  # longer serves it, the newest release's own version of the same upstream version.
  if ! apt-get "${apt_opts[@]}" source --download-only "$src=${version[$src]}" >/dev/null 2>&1; then
    upstream=${version[$src]%-*}
    upstream=${upstream#*:}
    fetched=""
    for suite in bookworm-security bookworm-updates bookworm; do
      rm -f "${src}"_*
      apt-get "${apt_opts[@]}" source --download-only "$src/$suite" >/dev/null 2>&1 || continue
      dsc=$(ls "${src}"_*.dsc 2>/dev/null | head -n1)
      v=${dsc#"${src}_"}
      v=${v%.dsc}
      if [ "${v%-*}" = "$upstream" ]; then
        fetched=$v
        break
      fi
    done
    [ -n "$fetched" ] || { echo "build-mingw-deps: no source of $src $upstream on the mirror" >&2; exit 1; }
    echo "build-mingw-deps: $src ${version[$src]} is not on the mirror; using $fetched" >&2
    version[$src]=$fetched
  fi
  dsc=$(ls "${src}_${version[$src]#*:}.dsc")
  dpkg-source --no-check -x "$dsc" "$src" >/dev/null
done
for src in "${order[@]}"; do echo "$src ${version[$src]}"; done >"$stage/SOURCES"

# Each build logs to its own file; a failure prints the end of that log.
run_logged() {
  local name=$1 rc=0
  shift
  set +e
  (
    set -e
    "$@"
  ) >"$work/logs/$name.log" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    echo "build-mingw-deps: $name failed; end of its log:" >&2
    tail -n 40 "$work/logs/$name.log" >&2
    return 1
  fi
  echo "build-mingw-deps: $name done at $((SECONDS - started)) s" >&2
}

# Compiles the files named on stdin (relative to the current folder), $jobs at a time, into
# objects in the folder $1, with the compiler $2 and the flags that follow.
compile_each() {
  local out=$1
  shift
  mkdir -p "$out"
  xargs -P "$jobs" -I{} sh -c 'o=$0; f=$1; shift; exec "$@" -c "$f" -o "$o/$(echo "$f" | tr / _).o"' \
    "$out" {} "$@"
}

build_sqlite() {
  # The amalgamation is generated with host tools; only sqlite3.c is cross-compiled. The flags
  # that change SQLite's behaviour are those of Debian's Linux build, so both builds act alike.
  mkdir -p "$work/sqlite" && cd "$work/sqlite"
  "$work/src/sqlite3/configure" --disable-tcl --disable-readline --disable-shared
  make -j"$jobs" sqlite3.c
  "$cc" -O2 -fno-strict-aliasing -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_UNLOCK_NOTIFY -c sqlite3.c -o sqlite3.o
  "$host-ar" rcs "$stage/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$stage/include/"
}

build_sodium() {
  # Compiled without its configure script (a cross configure plus libtool costs minutes for ~100
  # files): the facts it would find for this target are given below. Only the portable C
  # implementations are built (no per-file SIMD variants), which is all this program needs of it:
  # signatures, hashes and MACs of short texts.
  local src="$work/src/libsodium"
  local ac="$src/configure.ac"
  local version major minor
  version=$(sed -n 's/^AC_INIT(\[libsodium\],\[\([0-9.]*\)\].*/\1/p' "$ac")
  major=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MAJOR=//p' "$ac")
  minor=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MINOR=//p' "$ac")
  [ -n "$version" ] && [ -n "$major" ] && [ -n "$minor" ]
  sed -e "s/@VERSION@/$version/" -e "s/@SODIUM_LIBRARY_VERSION_MAJOR@/$major/" \
    -e "s/@SODIUM_LIBRARY_VERSION_MINOR@/$minor/" -e "s/@SODIUM_LIBRARY_MINIMAL_DEF@//" \
    "$src/src/libsodium/include/sodium/version.h.in" >"$src/src/libsodium/include/sodium/version.h"
  cd "$src/src/libsodium"
  find . -name '*.c' | sed 's|^\./||' | sort | compile_each "$work/sodium" "$cc" -O2 -fno-strict-aliasing \
    -fno-strict-overflow -DNDEBUG -DCONFIGURED=1 -DSODIUM_STATIC=1 -DNATIVE_LITTLE_ENDIAN=1 \
    -DHAVE_TI_MODE=1 -DHAVE_INLINE_ASM=1 -DHAVE_CPUID=1 -DHAVE_ATOMIC_OPS=1 \
    -DCPU_UNALIGNED_ACCESS=1 -DTLS=_Thread_local -DHAVE_STDINT_H=1 -DHAVE_INTTYPES_H=1 \
    -Iinclude -Iinclude/sodium
  "$host-ar" rcs "$stage/lib/libsodium.a" "$work/sodium"/*.o
  cp -r include/sodium include/sodium.h "$stage/include/"
}

build_brotli_curl() {
  # brotli: only the decoder and the common part (curl decodes; nothing here encodes).
  cd "$work/src/brotli"
  find c/common c/dec -name '*.c' | sort |
    compile_each "$work/brotli" "$cc" -O2 -DNDEBUG -DBROTLI_BUILD_PORTABLE -Ic/include
  "$host-ar" rcs "$stage/lib/libbrotlicommon.a" "$work/brotli"/c_common_*.o
  "$host-ar" rcs "$stage/lib/libbrotlidec.a" "$work/brotli"/c_dec_*.o
  cp -r c/include/brotli "$stage/include/"

  # curl: the static library only (no tool, no manual, no tests), by curl's own makefile for
  # mingw, which takes its settings from config-win32.h instead of running hundreds of checks.
  # HTTP(S) only, TLS by Schannel, IPv6, brotli decoding.
  cd "$work/src/curl/lib"
  mkdir -p "$("$cc" -dumpmachine)"
  CPPFLAGS="-DHTTP_ONLY -DCURL_DISABLE_LDAP" CFLAGS="-O2" \
    make -f Makefile.mk -j"$jobs" CC="$cc" AR="$host-ar" RC="$host-windres" \
    CFG=-schannel-sspi-ipv6-brotli BROTLI_PATH="$stage" libcurl.a
  cp libcurl.a "$stage/lib/"
  mkdir -p "$stage/include/curl"
  cp ../include/curl/*.h "$stage/include/curl/"
}

build_gtest() {
  # Four translation units, compiled directly (its CMake configure costs more than they do).
  cd "$work/src/googletest"
  mkdir -p "$work/gtest"
  local flags=(-O2 -DNDEBUG -std=c++17 -DGTEST_HAS_PTHREAD=0 -Igoogletest/include -Igoogletest
    -Igooglemock/include -Igooglemock)
  local unit
  for unit in googletest/src/gtest-all googletest/src/gtest_main googlemock/src/gmock-all \
    googlemock/src/gmock_main; do
    "$cxx" "${flags[@]}" -c "$unit.cc" -o "$work/gtest/$(basename "$unit").o" &
  done
  wait
  "$host-ar" rcs "$stage/lib/libgtest.a" "$work/gtest/gtest-all.o"
  "$host-ar" rcs "$stage/lib/libgtest_main.a" "$work/gtest/gtest_main.o"
  "$host-ar" rcs "$stage/lib/libgmock.a" "$work/gtest/gmock-all.o"
  "$host-ar" rcs "$stage/lib/libgmock_main.a" "$work/gtest/gmock_main.o"
  cp -r googletest/include/gtest googlemock/include/gmock "$stage/include/"
}

build_httplib() {
  # Split into its declarations and its implementation, which is compiled once (no TLS, no
  # compression: the loopback fakes speak plain HTTP).
  cd "$work/src/cpp-httplib"
  python3 ./split.py --out "$work/httplib"
  "$cxx" -O2 -DNDEBUG -std=c++17 -I"$work/httplib" -c "$work/httplib/httplib.cc" \
    -o "$work/httplib/httplib.o"
  "$host-ar" rcs "$stage/lib/libcpp-httplib.a" "$work/httplib/httplib.o"
  cp "$work/httplib/httplib.h" "$stage/include/"
}

build_fmt_spdlog() {
  # spdlog with the external fmt, as Debian builds it (its bundled copy is removed from the source).
  cd "$work/src/fmtlib"
  printf '%s\n' src/format.cc src/os.cc |
    compile_each "$work/fmt" "$cxx" -std=c++17 -O2 -DNDEBUG -Iinclude
  "$host-ar" rcs "$stage/lib/libfmt.a" "$work/fmt"/*.o
  cp -r include/fmt "$stage/include/"
  cd "$work/src/spdlog"
  local units
  units=$(ls src/*.cpp | grep -v '/fmt\.cpp$')
  printf '%s\n' $units | compile_each "$work/spdlog" "$cxx" -std=c++17 -O2 -DNDEBUG \
    -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -Iinclude -I"$work/src/fmtlib/include"
  "$host-ar" rcs "$stage/lib/libspdlog.a" "$work/spdlog"/*.o
  cp -r include/spdlog "$stage/include/"
}

# How the project's CMake finds each library: pkg-config files for the libraries it asks
# pkg-config about, CMake package files for those it finds as packages. curl's links its system
# libraries and says it is static; nlohmann-json's points at the host's headers.
write_package_files() {
  mkdir -p "$stage/lib/pkgconfig" "$stage/host-include"
  pc() {
    printf 'prefix=${pcfiledir}/../..\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\n'
    printf 'Name: %s\nDescription: %s\nVersion: %s\n' "$1" "$1 (static, mingw-w64)" "$2"
    printf 'Cflags: -I${includedir}%s\nLibs: %s\n' "$3" "$4"
  }
  pc libsodium "${version[libsodium]%-*}" " -DSODIUM_STATIC=1" '-L${libdir} -lsodium' \
    >"$stage/lib/pkgconfig/libsodium.pc"
  pc libbrotlicommon "${version[brotli]%-*}" "" '-L${libdir} -lbrotlicommon' \
    >"$stage/lib/pkgconfig/libbrotlicommon.pc"
  pc libbrotlidec "${version[brotli]%-*}" "" '-L${libdir} -lbrotlidec -lbrotlicommon' \
    >"$stage/lib/pkgconfig/libbrotlidec.pc"
  pc cpp-httplib "${version[cpp-httplib]%-*}" "" '-L${libdir} -lcpp-httplib -lws2_32' \
    >"$stage/lib/pkgconfig/cpp-httplib.pc"

  local dir
  for dir in nlohmann; do
    [ -d "/usr/include/$dir" ] || { echo "host headers /usr/include/$dir missing" >&2; return 1; }
    ln -s "/usr/include/$dir" "$stage/host-include/$dir"
  done
  config() {
    mkdir -p "$stage/lib/cmake/$1"
    cat >"$stage/lib/cmake/$1/$1Config.cmake"
  }
  config CURL <<'EOF'
if(NOT TARGET CURL::libcurl)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_root}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_root}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "${_root}/lib/libbrotlidec.a;${_root}/lib/libbrotlicommon.a;ws2_32;crypt32;bcrypt")
endif()
EOF
  config GTest <<'EOF'
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_pair "gtest;" "gtest_main;GTest::gtest" "gmock;GTest::gtest" "gmock_main;GTest::gmock")
  list(GET _pair 0 _lib)
  list(GET _pair 1 _dep)
  if(NOT TARGET GTest::${_lib})
    add_library(GTest::${_lib} STATIC IMPORTED)
    set_target_properties(GTest::${_lib} PROPERTIES
      IMPORTED_LOCATION "${_root}/lib/lib${_lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_root}/include"
      INTERFACE_COMPILE_DEFINITIONS GTEST_HAS_PTHREAD=0
      INTERFACE_LINK_LIBRARIES "${_dep}")
  endif()
endforeach()
EOF
  config nlohmann_json <<'EOF'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../host-include")
endif()
EOF
  config fmt <<'EOF'
if(NOT TARGET fmt::fmt)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(fmt::fmt STATIC IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    IMPORTED_LOCATION "${_root}/lib/libfmt.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_root}/include")
endif()
EOF
  config spdlog <<'EOF'
include(CMakeFindDependencyMacro)
find_dependency(fmt)
if(NOT TARGET spdlog::spdlog)
  get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(spdlog::spdlog STATIC IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    IMPORTED_LOCATION "${_root}/lib/libspdlog.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_root}/include"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_COMPILED_LIB;SPDLOG_FMT_EXTERNAL"
    INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
EOF
}

echo "build-mingw-deps: building into $prefix" >&2
pids=()
run_logged sqlite build_sqlite & pids+=($!)
run_logged libsodium build_sodium & pids+=($!)
run_logged brotli+curl build_brotli_curl & pids+=($!)
run_logged googletest build_gtest & pids+=($!)
run_logged cpp-httplib build_httplib & pids+=($!)
run_logged fmt+spdlog build_fmt_spdlog & pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
((failed == 0)) || exit 1
write_package_files

touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
ln -sfn "$key" "$cache_root/current"
echo "build-mingw-deps: built in $((SECONDS - started)) s" >&2
echo "$prefix"
