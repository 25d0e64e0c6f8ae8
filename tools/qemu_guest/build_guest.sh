#!/bin/sh
# build_guest.sh [OUTDIR] -- build the small Linux guest that the QEMU engine
# of the VirtualBox substitute boots: Debian's kernel and a busybox initramfs
# whose /init is guest_init.sh beside this script.
#
# Nothing is installed on the host: the two packages are fetched with
# "apt-get download" and unpacked with dpkg-deb. OUTDIR (default
# $HW_QEMU_GUEST_DIR, else ~/.cache/hyperwarden/qemu-guest) receives vmlinux
# (the PVH ELF that QEMU boots directly), vmlinuz, initrd.gz, KVER and stamp.
# A build whose stamp matches this script and the init script is kept as it
# is. The last line of standard output is OUTDIR.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
INIT=$HERE/guest_init.sh
OUT=${1:-${HW_QEMU_GUEST_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hyperwarden/qemu-guest}}
OUT=$(realpath -m "$OUT")
STAMP=$(cat "$HERE/build_guest.sh" "$INIT" | sha256sum | cut -d' ' -f1)

# Modules the guest needs; their dependencies are added from the modules.
WANTED="virtio_pci 9pnet_virtio 9p floppy virtio_net virtio_blk button evdev"

say() { echo "build_guest: $*" >&2; }
die() { say "$*"; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || die "$1 is needed${2:+ (package $2)}"; }

is_current() {
  [ -f "$OUT/stamp" ] && [ "$(cat "$OUT/stamp")" = "$STAMP" ] || return 1
  for f in vmlinux vmlinuz initrd.gz KVER; do [ -s "$OUT/$f" ] || return 1; done
}

if is_current; then
  echo "$OUT"
  exit 0
fi

need apt-get apt
need dpkg-deb dpkg
need gzip gzip
# busybox's unxz lacks the x86 filter the kernel is packed with.
need xz xz-utils

PARENT=$(dirname "$OUT")
mkdir -p "$PARENT"
# Builds for the same OUTDIR take turns; the second finds the first's result.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$OUT.lock"
  flock 9
  if is_current; then
    echo "$OUT"
    exit 0
  fi
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/hw-guest-build.XXXXXX")
STAGE=$(mktemp -d "$OUT.new.XXXXXX")
trap 'rm -rf "$WORK" "$STAGE"' EXIT INT TERM

# The packages are kept beside OUTDIR, so a change to the init script does
# not download the kernel again.
DEBS=$OUT.debs
mkdir -p "$DEBS"
APT_OPTS=""
[ "$(id -u)" = 0 ] && APT_OPTS="-o APT::Sandbox::User=root"

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
KPKG=$(kernel_package)
if [ -z "$KPKG" ] && [ "$(id -u)" = 0 ]; then
  say "no package lists; running apt-get update"
  apt-get update -qq >&2 || true
  KPKG=$(kernel_package)
fi
[ -n "$KPKG" ] || die "apt-cache does not know linux-image-amd64 (run apt-get update)"
KVER=${KPKG#linux-image-}

fetch() {
  # shellcheck disable=SC2086
  (cd "$DEBS" && apt-get -q $APT_OPTS download "$@" >&2)
}
if ! fetch "$KPKG" busybox-static; then
  [ "$(id -u)" = 0 ] || die "apt-get download $KPKG busybox-static failed"
  say "download failed; running apt-get update and trying again"
  apt-get update -qq >&2 || true
  fetch "$KPKG" busybox-static || die "apt-get download $KPKG busybox-static failed"
fi
newest() { ls -t "$DEBS"/$1_*.deb 2>/dev/null | head -n 1; }
KDEB=$(newest "$KPKG")
BDEB=$(newest busybox-static)
[ -n "$KDEB" ] && [ -n "$BDEB" ] || die "downloaded packages not found in $DEBS"
# Older versions of the two packages are of no further use.
for f in "$DEBS"/*.deb; do
  [ "$f" = "$KDEB" ] || [ "$f" = "$BDEB" ] || rm -f "$f"
done

say "unpacking $(basename "$KDEB") and $(basename "$BDEB")"
dpkg-deb -x "$KDEB" "$WORK/k"
dpkg-deb -x "$BDEB" "$WORK/bb"
BB=$WORK/bb/bin/busybox
[ -x "$BB" ] || die "busybox missing from $(basename "$BDEB")"
MODDIR=$WORK/k/lib/modules/$KVER/kernel
[ -d "$MODDIR" ] || die "no modules for $KVER in $(basename "$KDEB")"

R=$WORK/root
mkdir -p "$R/bin" "$R/lib/modules" "$R/dev" "$R/proc" "$R/sys" "$R/tmp" "$R/mnt/shared"
cp "$BB" "$R/bin/busybox"
cp "$INIT" "$R/init"
chmod 755 "$R/init" "$R/bin/busybox"

# Copy each module after the modules it depends on, so that insmod in the
# order of lib/modules/order never meets an unknown symbol.
ORDER=""
add_module() {
  case " $ORDER " in *" $1 "*) return ;; esac
  local file dep
  file=$(find "$MODDIR" \( -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" \) | head -n 1)
  [ -n "$file" ] || die "module $1 not found for $KVER"
  for dep in $("$BB" strings "$file" | sed -n 's/^depends=//p' | tr , ' '); do
    add_module "$dep"
  done
  cp "$file" "$R/lib/modules/$1.ko"
  ORDER="$ORDER $1"
}
for m in $WANTED; do add_module "$m"; done
echo $ORDER >"$R/lib/modules/order"

(cd "$R" && find . | LC_ALL=C sort | "$BB" cpio -o -H newc 2>/dev/null) | gzip -9n >"$STAGE/initrd.gz"

K=$WORK/k/boot/vmlinuz-$KVER
[ -f "$K" ] || die "no kernel image in $(basename "$KDEB")"
cp "$K" "$STAGE/vmlinuz"
# The bzImage's payload is the xz-packed ELF kernel with a PVH entry note.
# QEMU boots that ELF directly, which saves the 3.5 s that decompression
# takes under software emulation. setup_sects (0x1f1) and payload_offset
# (0x248) of the boot header locate it.
ss=$(od -An -tu1 -j$((0x1f1)) -N1 "$K" | tr -d ' ')
po=$(od -An -tu4 -j$((0x248)) -N4 "$K" | tr -d ' ')
tail -c +$(((ss + 1) * 512 + po + 1)) "$K" | xz -dc --single-stream >"$STAGE/vmlinux" 2>/dev/null || true
[ "$(head -c 4 "$STAGE/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
  die "the kernel's payload is not an ELF image"

echo "$KVER" >"$STAGE/KVER"
echo "$STAMP" >"$STAGE/stamp"
chmod 755 "$STAGE"

# Put the build in place; an older build is moved aside first and removed.
if [ -e "$OUT" ]; then
  OLD=$(mktemp -d "$OUT.old.XXXXXX")
  mv -T "$OUT" "$OLD/guest"
  rm -rf "$OLD"
fi
if ! mv -T "$STAGE" "$OUT" 2>/dev/null; then
  # Another build got there first (no flock here); keep its result.
  is_current || die "cannot move the build to $OUT"
fi
say "guest for kernel $KVER built in $OUT"
echo "$OUT"
