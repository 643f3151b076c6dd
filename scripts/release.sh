#!/usr/bin/env bash
# Builds the television release: the armv7 preset, its emulated tests, and a
# reproducible tarball with the programs (stripped), the pairing bitmaps, the
# integrator docs, SHA256SUMS and a manifest.
#
#   scripts/release.sh               build, test, write build/release/<name>.tar.gz
#   scripts/release.sh --no-tests    skip the emulated tests
#   scripts/release.sh --verify      build the tarball twice in two separate
#                                    build trees and require identical bytes
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

run_tests=1 verify=0
for a in "$@"; do
  case "$a" in
    --no-tests) run_tests=0 ;;
    --verify) verify=1; run_tests=0 ;;
    *) echo "usage: $0 [--no-tests|--verify]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
bash scripts/deps-armv7.sh

version=$(cat VERSION)
name="vorsel-root-gates-${version}-armv7"
programs=(c1-gate c1-keyfilter lifecycle-gate gate-doctor home-helper)
# Timestamps inside the tarball come from the sources, not from the clock.
if git rev-parse --git-dir >/dev/null 2>&1; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
  commit=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain --untracked-files=no)" ] || commit="$commit (with local changes)"
else
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}
  commit=unknown
fi

# build_tree DIR: configures and builds the shipped programs in DIR.
build_tree() {
  local dir=$1
  cmake --preset armv7 -B "$dir" -DGATES_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j2 --target "${programs[@]}" >/dev/null
}

# compile_flags BUILD_DIR SOURCE: the compiler's flags for one source, with
# the build and source paths taken out.
compile_flags() {
  python3 - "$1" "$top" "$2" <<'PY'
import json, shlex, sys
build, src, rel = sys.argv[1:]
for e in json.load(open(build + "/compile_commands.json")):
    if e["file"].endswith("/" + rel):
        args = shlex.split(e["command"])[1:]
        keep, skip = [], False
        for a in args:
            if skip: skip = False; continue
            if a in ("-o", "-c"): skip = True; continue
            if a.startswith(("-I", "-ffile-prefix-map")) or a.endswith(".cpp"): continue
            keep.append(a)
        print(" ".join(keep))
PY
}

# link_flags BUILD_DIR TARGET: the flags of the program's link line.
link_flags() {
  tr ' ' '\n' < "$1/$2/CMakeFiles/$2.dir/link.txt" | grep -E '^-(static|O|march|mfpu|mfloat|W)' | tr '\n' ' '
}

# package BUILD_DIR OUT_DIR: writes OUT_DIR/$name.tar.gz.
package() {
  local build=$1 out=$2
  local stage="$out/$name"
  rm -rf "$stage" && mkdir -p "$stage/bin" "$stage/share/home-helper" "$stage/docs" "$stage/examples"
  for p in "${programs[@]}"; do
    arm-linux-gnueabihf-strip --strip-all -o "$stage/bin/$p" "$build/$p/$p"
    # The test-only crash steps (gate/crash_step.h) must never ship.
    if grep -aq -e GATE_CRASH -e journal.before -e stop_record.after "$stage/bin/$p"; then
      echo "release: $p carries the test-only crash steps" >&2
      exit 1
    fi
  done
  cp home-helper/assets/pair-en.bmp home-helper/assets/pair-ru.bmp "$stage/share/home-helper/"
  cp docs/*.md "$stage/docs/"
  # The reference parties (POSIX shell for BusyBox ash); modes set here, so
  # that the tarball does not depend on the checkout's.
  cp examples/*.sh "$stage/examples/"
  chmod 0755 "$stage"/examples/*.sh
  [ -d docs/images ] && cp -r docs/images "$stage/docs/"

  local glibc_min
  glibc_min=$(arm-linux-gnueabihf-objdump -T "$stage/bin/home-helper" |
              grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
  {
    echo "name: $name"
    echo "version: $version"
    echo "commit: $commit"
    echo "source_date_epoch: $SOURCE_DATE_EPOCH"
    echo "target: armv7-a, hard float (arm-linux-gnueabihf), cortex-a9 class"
    echo "compiler: $(arm-linux-gnueabihf-g++ --version | head -1)"
    echo "c_library: glibc $(dpkg-query -W -f='${Version}' libc6-dev-armhf-cross 2>/dev/null || echo unknown) (static in c1-gate, c1-keyfilter, lifecycle-gate and gate-doctor)"
    echo "build_type: $(grep -E '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt" | cut -d= -f2)"
    echo "compile: $(compile_flags "$build" c1-gate/main.cpp)"
    echo "link_c1_gate: $(link_flags "$build" c1-gate)"
    echo "link: c1-gate, c1-keyfilter, lifecycle-gate and gate-doctor -static; home-helper dynamic (loads libSDL2-2.0.so.0 at run time)"
    echo "home_helper_needs: $glibc_min or newer"
    echo "sizes (bytes, stripped):"
    for p in "${programs[@]}"; do
      printf '  %s: %s\n' "$p" "$(stat -c %s "$stage/bin/$p")"
    done
  } > "$stage/MANIFEST"
  (cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
     xargs sha256sum > SHA256SUMS)

  find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$out" && LC_ALL=C tar --sort=name --owner=0 --group=0 --numeric-owner \
      --mtime="@$SOURCE_DATE_EPOCH" --format=gnu -cf - "$name" | gzip -9n > "$name.tar.gz")
  rm -rf "$stage"
}

if [ "$verify" = 1 ]; then
  for t in a b; do
    rm -rf "build/release-$t"
    build_tree "$top/build/release-$t"
    package "$top/build/release-$t" "$top/build/release-$t/out"
  done
  a=$(sha256sum < "build/release-a/out/$name.tar.gz")
  b=$(sha256sum < "build/release-b/out/$name.tar.gz")
  if [ "$a" != "$b" ]; then
    echo "release: two builds from the same sources differ" >&2
    exit 1
  fi
  echo "release: reproducible ($a)"
  exit 0
fi

if [ "$run_tests" = 1 ]; then
  cmake --preset armv7
  cmake --build --preset armv7
  ctest --preset armv7
fi
rm -rf build/release
build_tree "$top/build/release"
package "$top/build/release" "$top/build/release"
echo "release: build/release/$name.tar.gz"
tar -xOzf "build/release/$name.tar.gz" "$name/MANIFEST"
