#!/usr/bin/env bash
# Builds the Debian package (Release, dynamically linked, in build-pkg/),
# checks its contents and control fields, runs lintian on it (any error or
# warning fails), installs it into a scratch root, runs the installed
# program on the sample archive, removes the package again and checks that
# its files are gone; with the library packages (libquillex1,
# libquillex-dev) it builds and runs a C program against the installed
# library through pkg-config. Exits non-zero at the first failure.
#
#   bash scripts/package_test.sh          # build dir: build-pkg/
#   QUILLEX_PKG_BUILD=DIR bash scripts/package_test.sh
#
# Needs no root: dpkg runs on the scratch root with --force-not-root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLEX_PKG_BUILD:-$root/build-pkg}

fail() {
  echo "package test: FAIL: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

# What the packaging needs beyond the build: dpkg-shlibdeps works out the
# dependencies, groff checks the manual page, lintian the package.
"$root/scripts/setup.sh"
need=()
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v groff >/dev/null || need+=(groff)
command -v lintian >/dev/null || need+=(lintian)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v cc >/dev/null || need+=(gcc)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The sample archive that ships in the repository.
sample=$root/sample/SAMPLE.ARC
[ -f "$sample" ] || fail "no sample archive (sample/SAMPLE.ARC)"
sample=$(cd "$(dirname "$sample")" && pwd)/$(basename "$sample")

step "manual page renders without warnings"
warnings=$(groff -man -ww -z "$root/docs/quillex.1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warnings: $warnings"

step "building the package in $build"
# Debian wants programs linked dynamically (lintian: statically-linked-binary).
# Installed under /usr, the library goes to the multiarch folder
# (lib/<triplet>), where Debian wants it and its pkg-config file.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLEX_STATIC=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j2 >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/quillex_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
[ -f "$deb" ] || fail "cpack made no $deb"

step "checking the control fields (dpkg-deb -I)"
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quillex ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# A dynamically linked program must declare the libraries it loads; the
# default static program needs none.
if readelf -d "$build/quillex" 2>/dev/null | grep -q NEEDED; then
  [[ "$depends" == *libc6* ]] || fail "dynamic program but Depends is '$depends'"
fi
step "  Depends: ${depends:-(none: static program)}"

step "checking the contents (dpkg-deb -c)"
contents=$(dpkg-deb -c "$deb")
grep -q ' \./usr/bin/quillex$' <<<"$contents" || fail "no usr/bin/quillex in the package"
for file in usr/share/man/man1/quillex.1.gz usr/share/doc/quillex/copyright usr/share/doc/quillex/changelog.gz; do
  grep -q " \./${file//./\\.}\$" <<<"$contents" || fail "no $file in the package"
done
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/quillex$' <<<"$contents" || fail "usr/bin/quillex is not root-owned mode 755"

step "checking that the version is the same everywhere"
changelog_version=$(sed -n '1s/^quillex (\([^)]*\)).*/\1/p' "$root/packaging/quillex/changelog")
[ "$changelog_version" = "$version" ] || fail "packaging/quillex/changelog is at '$changelog_version', not $version"
grep -q "^\.TH QUILLEX 1 \"[^\"]*\" \"quillex $version\"" "$root/docs/quillex.1" || fail "docs/quillex.1 does not say quillex $version"

step "checking the library packages"
lib_deb=$build/libquillex1_${version}_${arch}.deb
dev_deb=$build/libquillex-dev_${version}_${arch}.deb
[ -f "$lib_deb" ] && [ -f "$dev_deb" ] || fail "cpack made no libquillex1 or libquillex-dev package"
[ "$(dpkg-deb -f "$lib_deb" Section)" = libs ] || fail "libquillex1 is not in section libs"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "libquillex1 (= $version)" ] || fail "libquillex-dev Depends is '$(dpkg-deb -f "$dev_deb" Depends)'"
lib_contents=$(dpkg-deb -c "$lib_deb")
dev_contents=$(dpkg-deb -c "$dev_deb")
grep -q ' \./usr/lib/.*libquillex\.so\.1 -> libquillex\.so\.1\.[0-9.]*$' <<<"$lib_contents" || fail "no libquillex.so.1 in libquillex1"
! grep -q 'libquillex\.so -> \|include/\|\.a$\|\.pc$' <<<"$lib_contents" || fail "development files in libquillex1"
for file in include/quillex.h 'lib/.*libquillex\.a' 'lib/.*libquillex\.so -> libquillex\.so\.1' 'lib/.*pkgconfig/quillex\.pc'; do
  grep -q " \./usr/$file\$" <<<"$dev_contents" || fail "no usr/$file in libquillex-dev"
done
[ "$(objdump -T "$build/libquillex.so.1" | awk '$2 == "g" && $4 == ".text" {print $NF}' | grep -vc '^qx_')" -eq 0 ] \
  || fail "libquillex.so.1 exports symbols other than qx_"

step "lintian (fails on any error or warning)"
lintian --fail-on error,warning "$deb" "$lib_deb" "$dev_deb" >"$build/lintian.log" 2>&1 || { cat "$build/lintian.log" >&2; fail "lintian"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dest=$scratch/root
mkdir -p "$dest/var/lib/dpkg/info" "$dest/var/lib/dpkg/updates" "$dest/var/log"
touch "$dest/var/lib/dpkg/status"
dpkg_root() {
  dpkg --root="$dest" --log="$dest/var/log/dpkg.log" --force-not-root --force-script-chrootless "$@"
}

step "installing into a scratch root"
force=()
# The scratch root's package database is empty, so declared dependencies
# cannot be met there; the host provides them.
[ -z "$depends" ] || force=(--force-depends)
dpkg_root "${force[@]}" -i "$deb" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "dpkg -i failed"; }
[ "$(dpkg-query --root="$dest" -W -f='${Status}' quillex)" = "install ok installed" ] || fail "package not installed"
program=$dest/usr/bin/quillex
[ -x "$program" ] || fail "installed program missing"
[ -f "$dest/usr/share/man/man1/quillex.1.gz" ] || fail "installed manual page missing"
man -l "$dest/usr/share/man/man1/quillex.1.gz" >/dev/null 2>"$scratch/man.err" || fail "man -l failed"
[ ! -s "$scratch/man.err" ] || fail "man -l warnings: $(cat "$scratch/man.err")"

step "running the installed program on $sample"
work=$scratch/work
mkdir -p "$work/out"
cd "$work"
set +e
"$program" -V "$sample" >list.txt; rc_list=$?
"$program" -T "$sample" >test.txt; rc_test=$?
"$program" -R "$sample" out/ >extract.txt </dev/null; rc_extract=$?
"$program" -h >usage.txt; rc_usage=$?
"$program" --help >help.txt; rc_help=$?
"$program" --version >version.txt; rc_version=$?
"$program" --test "$sample" >linux_test.txt 2>linux_test.err; rc_linux_test=$?
"$program" -zz >zz.txt; rc_zz=$?
set -e
[ "$rc_list" -eq 0 ] || fail "-V exited $rc_list"
grep -q "^Searching: $sample"$'\r$' list.txt || fail "-V wrote no title line"
# The totals line after the last rule starts with the member count.
members=$(tr -d '\r' <list.txt | awk '/^----  /{getline; print $1 + 0; exit}')
members=${members:-0}
[ "$members" -gt 0 ] || fail "-V listed no member"
[ "$rc_test" -eq 0 ] || { cat test.txt; fail "-T exited $rc_test"; }
grep -q " has no errors."$'\r$' test.txt || fail "-T did not report 'has no errors.'"
[ "$(grep -c 'Ok'$'\r$' test.txt)" -eq "$members" ] || fail "-T did not pass all $members members"
[ "$rc_extract" -eq 0 ] || { cat extract.txt; fail "extraction exited $rc_extract"; }
[ "$(find out -type f | wc -l)" -eq "$members" ] || fail "extraction did not write $members files"
[ "$rc_usage" -eq 1 ] || fail "-h exited $rc_usage"
grep -q '^Usage:  quillex' usage.txt || fail "-h showed no usage screen"
# --help shows both command lines, with LF line ends.
[ "$rc_help" -eq 0 ] && grep -q '^Usage: quillex --list' help.txt && grep -q '^Usage:  quillex \[-Q\]' help.txt &&
  ! grep -q $'\r' help.txt || fail "--help: exit $rc_help, or not both command lines"
[ "$rc_version" -eq 0 ] && [ "$(cat version.txt)" = "quillex $version" ] || fail "--version: exit $rc_version, '$(cat version.txt)'"
[ "$rc_linux_test" -eq 0 ] && [ "$(grep -c ': OK$' linux_test.txt)" -eq "$members" ] && [ ! -s linux_test.err ] ||
  fail "--test: exit $rc_linux_test, or not $members members OK"
[ "$rc_zz" -eq 36 ] && [ ! -s zz.txt ] || fail "-zz: exit $rc_zz, $(wc -c <zz.txt) bytes written"
step "  $members members listed, tested and extracted"
cd "$root"

step "building a C program against the installed library (pkg-config)"
dpkg_root --force-depends -i "$lib_deb" "$dev_deb" >"$scratch/install-lib.log" 2>&1 || { cat "$scratch/install-lib.log" >&2; fail "dpkg -i of the library packages failed"; }
pc=$(find "$dest/usr" -name quillex.pc)
[ -n "$pc" ] || fail "quillex.pc not installed"
cat >"$scratch/list.c" <<'C'
#include <quillex.h>
#include <stdio.h>
static int count(void *user, const void *data, size_t size) { (void)data; *(size_t *)user += size; return 0; }
int main(int argc, char **argv) {
    qx_archive *a;
    qx_entry e;
    int status, bad = 0;
    if (argc < 2 || qx_open_file(argv[1], NULL, &a) != QX_OK) return 2;
    while ((status = qx_next(a, &e)) == QX_OK) {
        size_t n = 0;
        bad |= qx_extract(a, count, &n) != QX_OK || n != e.original_size;
        printf("%s\n", e.name);
    }
    qx_close(a);
    return bad || status != QX_END;
}
C
PKG_CONFIG_PATH=$(dirname "$pc") cc -Wall -Werror -o "$scratch/list" "$scratch/list.c" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quillex) || fail "cannot build against the installed library"
LD_LIBRARY_PATH=$(dirname "$(dirname "$pc")") "$scratch/list" "$sample" >"$scratch/list.txt" || fail "the C program failed on $sample"
[ "$(wc -l <"$scratch/list.txt")" -eq "$members" ] || fail "the C program read $(wc -l <"$scratch/list.txt") members, not $members"
dpkg_root -r libquillex-dev libquillex1 >"$scratch/remove-lib.log" 2>&1 || { cat "$scratch/remove-lib.log" >&2; fail "dpkg -r of the library packages failed"; }
step "  $members members read through libquillex"

step "removing the package"
dpkg_root -r quillex >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; fail "dpkg -r failed"; }
status=$(dpkg-query --root="$dest" -W -f='${Status}' quillex 2>/dev/null || true)
[ "$status" != "install ok installed" ] || fail "package still installed after dpkg -r"
[ ! -e "$dest/usr/bin/quillex" ] || fail "usr/bin/quillex left after dpkg -r"
[ ! -e "$dest/usr/share/man/man1/quillex.1.gz" ] || fail "manual page left after dpkg -r"
left=$(find "$dest" -path "$dest/var" -prune -o -type f -print)
[ -z "$left" ] || fail "files left after dpkg -r: $left"

step "PASS ($deb)"
