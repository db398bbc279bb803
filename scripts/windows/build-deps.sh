#!/usr/bin/env bash
# Builds the Windows (x86-64, mingw-w64 posix threads) dependency chain from
# Debian's source packages into a cache folder outside the clone, named by
# what was built: the source versions and forms (Debian's source or, when a
# piece of it could not be fetched, the upstream tarball or another revision),
# the patches, this script and the CMake files beside it, the toolchain file
# and the compiler version.
#
# Which versions apt offers is known before anything is fetched, what can be
# fetched only after: requests/<offered key> records which built folder
# answers that offer, so that a warm run fetches nothing.
#
#   build-deps.sh            install the tools, then build the chain if the cache lacks it
#   build-deps.sh tools      install the cross compilers, wine and the source tools only
#   build-deps.sh prefix     print the installed prefix for the current offer (builds
#                            nothing; fails when it was never built)
#   build-deps.sh key        print the key of the built folder for the current offer
#
# KELMORIA_WINDOWS_DEPS_CACHE  cache root (default /var/cache/kelmoria-windows-deps)
# KELMORIA_WINDOWS_DEPS_JOBS   parallel jobs (default: nproc)
# KELMORIA_WINDOWS_DEPS_LISTS_MAX_AGE  seconds before the private source lists are refreshed
#                              (default 86400; a warm run reads them and needs no network)
#
# The machine's own apt configuration is left alone: the source lists, their
# state and apt's cache for this script live under the cache root.
set -Eeuo pipefail
shopt -s inherit_errexit

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cache_root="${KELMORIA_WINDOWS_DEPS_CACHE:-/var/cache/kelmoria-windows-deps}"
jobs="${KELMORIA_WINDOWS_DEPS_JOBS:-$(nproc)}"
lists_max_age="${KELMORIA_WINDOWS_DEPS_LISTS_MAX_AGE:-86400}"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
mode="${1:-build}"

# Source packages in build order (a library after what it links). The
# benchmarks are not built for Windows (cmake/windows-left-out.cmake), so
# neither is their library.
sources=(zlib openssl abseil protobuf c-ares re2 grpc nng fmtlib yaml-cpp libzstd curl
  googletest)
# Two lanes build side by side, in two steps; a lane builds its part in the
# order above. A configure step runs its checks one at a time, and c-ares'
# and curl's take minutes: beside another lane's compiles, the second core
# is not left idle.
lanes_first=("zlib openssl abseil re2 protobuf" "c-ares nng fmtlib yaml-cpp libzstd googletest")
lanes_then=("grpc" "curl")
# Header-only libraries taken from the host's Debian packages.
host_headers=(nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libexpected-dev)

tool_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  dpkg-dev unicode-data python3 perl cmake ninja-build make patch
  "${host_headers[@]}")

log() { echo "windows-deps: $*" >&2; }

install_tools() {
  local missing=() p
  for p in "${tool_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# --- private apt for source packages -------------------------------------
apt_dir="$cache_root/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/dev/null" -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")

private_apt_ready() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The same archives the machine uses, as source entries; suites by name,
  # so that the newest revision of each release is taken.
  cat >"$apt_dir/sources.list.new" <<'LIST'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
LIST
  if ! cmp -s "$apt_dir/sources.list.new" "$apt_dir/sources.list"; then
    mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
    rm -f "$apt_dir/updated"
  else
    rm -f "$apt_dir/sources.list.new"
  fi
  local now stamp=0
  now=$(date +%s)
  [ -f "$apt_dir/updated" ] && stamp=$(cat "$apt_dir/updated")
  if [ $((now - stamp)) -gt "$lists_max_age" ]; then
    log "refreshing the private source lists"
    if apt-get "${apt_opts[@]}" -qq update; then
      echo "$now" >"$apt_dir/updated"
    elif compgen -G "$apt_dir/lists/*Sources" >/dev/null; then
      log "could not refresh the source lists; going on with the ones from before"
    else
      exit 1
    fi
  fi
}

# The version apt would fetch for each source package (the highest
# candidate), read in one pass over the private lists.
declare -A versions=() all_versions=()
read_versions() {
  local name ver
  while read -r name ver; do
    versions[$name]="$ver"
    all_versions[$name]+="$ver"$'\n'
  done < <(
    apt-cache "${apt_opts[@]}" showsrc "${sources[@]}" 2>/dev/null |
      awk '/^Package: /{p=$2} /^Version: /{print p, $2}' | sort -k1,1 -k2,2V)
  for name in "${sources[@]}"; do
    [ -n "${versions[$name]:-}" ] || { log "no source package $name"; exit 1; }
  done
}
source_version() { echo "${versions[$1]}"; }

# The key of a list of "<source> <version> <form>" lines (stdin) with
# everything else a build depends on.
compute_key() {
  {
    local h
    cat
    for h in "${host_headers[@]}"; do echo "$h $(dpkg-query -W -f='${Version}' "$h")"; done
    # The compilers, and the Windows headers and runtime they build against.
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
      gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    x86_64-w64-mingw32-g++-posix -dumpfullversion
    sha256sum "$0" "$toolchain" "$here"/*.cmake | awk '{print $1}'
    find "$here/patches" -type f -name '*.patch' | sort | xargs -r sha256sum | awk '{print $1}'
  } | sha256sum | cut -c1-16
}

case "$mode" in
tools)
  install_tools >&2
  exit 0
  ;;
build) install_tools >&2 ;;
key | prefix) ;;
*)
  echo "usage: $0 [build|tools|key|prefix]" >&2
  exit 2
  ;;
esac

mkdir -p "$cache_root/requests"
private_apt_ready
read_versions
offer_key="$(for s in "${sources[@]}"; do echo "$s $(source_version "$s") offered"; done |
  compute_key)"
request="$cache_root/requests/$offer_key"
key=""
[ -f "$request" ] && key="$(cat "$request")"
case "$mode" in
key | prefix)
  [ -n "$key" ] && [ -f "$cache_root/$key/complete" ] ||
    { log "the chain for this offer is not built: run $0"; exit 1; }
  [ "$mode" = key ] && echo "$key" || echo "$cache_root/$key/prefix"
  exit 0
  ;;
esac

if [ -n "$key" ] && [ -f "$cache_root/$key/complete" ]; then
  log "cached: $cache_root/$key/prefix"
  echo "$cache_root/$key/prefix"
  exit 0
fi

# One run per offer at a time; the sources are fetched into the offer's
# staging folder, and only then is it known what will be built.
exec 9>"$cache_root/requests/$offer_key.lock"
flock 9
[ -f "$request" ] && key="$(cat "$request")"
if [ -n "$key" ] && [ -f "$cache_root/$key/complete" ]; then
  echo "$cache_root/$key/prefix"
  exit 0
fi
if [ -n "$key" ]; then
  work="$cache_root/$key/work"  # an interrupted build goes on where it stopped
else
  work="$cache_root/staging-$offer_key/work"
fi
mkdir -p "$work"
# Nothing of the chain should start a program under wine, but a stray
# configure check must not create a prefix in the home folder.
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all

# Fetches and unpacks a source package into $work/src-<name>, whose .built
# says what it holds ("<name> <version> debian|upstream"); prints the
# folder. Pieces of a security revision have been seen answering 404 on a
# given day: then the upstream .orig tarball of the same version, when it came,
# is built as is; when even that did not come, the next revision of the same
# upstream version is tried.
fetch() {
  local name="$1" dir ver upstream candidates
  dir="$work/src-$name"
  if [ -f "$dir/.unpacked" ]; then echo "$dir"; return; fi
  ver="$(source_version "$name")"
  upstream="${ver%-*}"
  candidates="$(echo "$ver"; printf '%s\n' "${all_versions[$name]}" | grep -F -x -v "$ver" |
    grep -F "$upstream-" | sort -V -r || true)"
  rm -rf "$dir"
  local c dl orig
  for c in $candidates; do
    dl="$work/dl-$name-$c"
    rm -rf "$dl"
    mkdir -p "$dl"
    if (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "$name=$c" >&2 &&
      dpkg-source --no-check -x ./*.dsc "$dir" >&2); then
      [ "$c" = "$ver" ] || log "$name: $ver could not be fetched, built $c"
      echo "$name $c debian" >"$dl.built"
      break
    fi
    orig="$(find "$dl" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' | head -n1)"
    if [ -n "$orig" ]; then
      log "$name $c: Debian's part could not be fetched, building the upstream $(basename "$orig")"
      rm -rf "$dir"
      mkdir -p "$dir"
      tar -xf "$orig" -C "$dir" --strip-components=1
      echo "$name ${c%-*} upstream" >"$dl.built"
      break
    fi
  done
  [ -d "$dir" ] || { log "$name: no source could be fetched"; return 1; }
  mv "$dl.built" "$dir/.built"
  local p
  for p in "$here/patches/$name"-*.patch; do
    [ -f "$p" ] || continue
    log "$name: applying $(basename "$p")"
    patch -d "$dir" -p1 -N -s <"$p" >&2
  done
  touch "$dir/.unpacked"
  echo "$dir"
}

cmake_dep() {
  local src="$1" bld="$2"
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKELMORIA_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$bld.configure.log" 2>&1 ||
    { tail -n 40 "$bld.configure.log" >&2; return 1; }
}

build_install() {
  cmake --build "$1" -j "$jobs" ${2:+--target "$2"} >"$1.build.log" 2>&1 ||
    { tail -n 60 "$1.build.log" >&2; return 1; }
  if [ -z "${2:-}" ]; then
    cmake --install "$1" >"$1.install.log" 2>&1 || { tail -n 40 "$1.install.log" >&2; return 1; }
  fi
}

# One recipe per source package: build_<name> <source dir> <build dir>.
build_zlib() {
  # The Debian tarball lacks win32/zlib1.rc, which only the shared library
  # needs: build the static one and install it by hand.
  cmake_dep "$1" "$2"
  build_install "$2" zlibstatic
  cp "$2/libzlibstatic.a" "$prefix/lib/libz.a"
  cp "$1/zlib.h" "$2/zconf.h" "$prefix/include/"
}

build_openssl() {
  (
    cd "$1"
    CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
      no-shared no-tests no-module --prefix="$prefix" --libdir=lib \
      -D_WIN32_WINNT=0x0A00 >"$2.configure.log" 2>&1
    # The libraries and headers only: nothing runs the openssl program.
    make -j "$jobs" build_libs >"$2.build.log" 2>&1 || { tail -n 60 "$2.build.log" >&2; exit 1; }
    make install_dev >"$2.install.log" 2>&1
  )
}

build_abseil() {
  cmake_dep "$1" "$2" -DABSL_PROPAGATE_CXX_STD=ON -DCMAKE_CXX_STANDARD=17 -DABSL_BUILD_TESTING=OFF
  build_install "$2"
}

build_protobuf() {
  # The host's protoc generates the code; the cross-built compiler would be
  # a Windows program nothing runs.
  cmake_dep "$1" "$2" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_WITH_ZLIB=ON -Dprotobuf_BUILD_LIBPROTOC=OFF
  build_install "$2"
}

build_c-ares() {
  cmake_dep "$1" "$2" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF
  build_install "$2"
}

build_re2() {
  # Debian's tarball drops the generated Unicode tables; regenerate them from
  # the unicode-data package as Debian's own build does.
  (cd "$1" && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_groups.cc \
    re2/unicode_casefold.cc >"$2.tables.log" 2>&1) || { tail -n 30 "$2.tables.log" >&2; return 1; }
  cmake_dep "$1" "$2" -DRE2_BUILD_TESTING=OFF
  build_install "$2"
}

build_grpc() {
  # Its C++ sources compile in units of eight (grpc-unity.cmake says which
  # compile alone): a quarter of the CPU of compiling each file alone.
  cmake_dep "$1" "$2" -DCMAKE_PROJECT_INCLUDE="$here/grpc-unity.cmake" \
    -DCMAKE_CXX_STANDARD=17 -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF \
    -DgRPC_ZLIB_PROVIDER=package -DgRPC_CARES_PROVIDER=package -DgRPC_RE2_PROVIDER=package \
    -DgRPC_SSL_PROVIDER=package -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_ABSL_PROVIDER=package \
    -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -DgRPC_BENCHMARK_PROVIDER=none \
    -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF
  build_install "$2"
}

build_nng() {
  cmake_dep "$1" "$2" -DNNG_TESTS=OFF -DNNG_TOOLS=OFF -DNNG_ENABLE_NNGCAT=OFF
  build_install "$2"
}

build_fmtlib() {
  cmake_dep "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF
  build_install "$2"
}

build_yaml-cpp() {
  cmake_dep "$1" "$2" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  build_install "$2"
}

build_libzstd() {
  cmake_dep "$1/build/cmake" "$2" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF
  build_install "$2"
}

build_curl() {
  # HTTP and HTTPS only: the fetcher allows no other scheme.
  cmake_dep "$1" "$2" -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DBUILD_CURL_EXE=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_FALLBACK=OFF
  build_install "$2"
}

build_googletest() {
  cmake_dep "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  build_install "$2"
}

host_header_libs() {
  # Header-only: the host's headers serve. The CMake package files of
  # nlohmann-json, CLI11 and tl-expected find the headers relative to
  # themselves; Debian builds toml++ as a shared library, so its package file
  # is written here for the header-only form.
  cp -r /usr/include/nlohmann /usr/include/toml++ /usr/include/CLI /usr/include/tl "$prefix/include/"
  mkdir -p "$prefix/share/cmake/tomlplusplus"
  cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 /usr/share/cmake/tl-expected \
    "$prefix/share/cmake/"
  cat >"$prefix/share/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<'CFG'
# toml++, header-only.
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
CFG
}

# Everything is fetched first: the folder is named by what was fetched.
total_start=$(date +%s)
if [ -z "$key" ]; then
  for s in "${sources[@]}"; do fetch "$s" >/dev/null; done
  key="$(for s in "${sources[@]}"; do cat "$work/src-$s/.built"; done | compute_key)"
  if [ -f "$cache_root/$key/complete" ]; then
    # Another offer already led to the same build.
    rm -rf "$cache_root/staging-$offer_key"
  else
    mkdir -p "$cache_root/$key"
    rm -rf "$cache_root/$key/work"
    mv "$work" "$cache_root/$key/work"
    rm -rf "$cache_root/staging-$offer_key"
    work="$cache_root/$key/work"
    export WINEPREFIX="$work/wineprefix"
  fi
  echo "$key" >"$request.new"
  mv "$request.new" "$request"
fi
dest="$cache_root/$key"
prefix="$dest/prefix"
if [ -f "$dest/complete" ]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi
mkdir -p "$prefix/lib" "$prefix/include" "$dest/stamps"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
log "key $key, prefix $prefix, $jobs jobs"

# The CPU seconds the finished children of shell $1 have used.
children_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print int(($16 + $17) / hz)}' "/proc/$1/stat"; }

build_one() {
  local s="$1" shell=$BASHPID start cpu src
  [ -f "$dest/stamps/$s" ] && return 0
  start=$(date +%s)
  cpu=$(children_cpu "$shell")
  src="$(fetch "$s")"
  # A build folder left by an interrupted run is built on, not started anew.
  mkdir -p "$work/build-$s"
  trap 'log "$s failed (logs in $work)"' ERR
  "build_$s" "$src" "$work/build-$s"
  trap - ERR
  echo "$(($(date +%s) - start)) s, $(($(children_cpu "$shell") - cpu)) s of CPU" >"$dest/stamps/$s"
  log "$(cat "$src/.built"): $(cat "$dest/stamps/$s")"
}

# Each argument is one lane's list; all lanes run at once, and a failed
# lane fails the step once every lane has ended.
run_lanes() {
  local lane pids=() pid rc=0
  for lane in "$@"; do
    (
      for s in $lane; do build_one "$s"; done
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  return $rc
}

# Fetched one at a time before the lanes start: apt's private state is not
# shared safely.
for s in "${sources[@]}"; do fetch "$s" >/dev/null; done
run_lanes "${lanes_first[@]}"
run_lanes "${lanes_then[@]}"
for s in "${sources[@]}"; do
  [ -f "$dest/stamps/$s" ] || { log "$s is in no lane"; exit 1; }
done
host_header_libs
# The pkg-config files name the prefix from where they lie, so that the
# folder still serves after it was moved or copied (CMake's package files
# already do so).
for d in "$prefix/lib/pkgconfig" "$prefix/share/pkgconfig"; do
  if [ -d "$d" ]; then
    find "$d" -name '*.pc' -exec sed -i "s|$prefix|\${pcfiledir}/../..|g" {} +
  fi
done

# Only the prefix and the list of what was built are kept; the sources and
# build trees are large.
for s in "${sources[@]}"; do cat "$work/src-$s/.built"; done >"$dest/built"
rm -rf "$work"
echo "$(($(date +%s) - total_start))" >"$dest/complete"
log "done in $(cat "$dest/complete") s: $prefix"
echo "$prefix"
