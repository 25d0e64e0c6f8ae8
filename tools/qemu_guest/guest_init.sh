#!/bin/busybox sh
# /init of the test guest that the QEMU engine of the VirtualBox substitute
# boots. It plays the guest's side of a task: it reads the floppy channel,
# writes heartbeat, fraction-done, trigger and end files into the shared
# folder, serves a web page, and powers off at the end.
#
# Behaviour comes from KEY=value words on the kernel command line (the kernel
# hands them to init as environment variables), overridden by the lines of
# /mnt/shared/guest.conf; see README.md beside this file for the knobs.
#
# Host CPU matters more than anything here: under software emulation every
# wake-up of the guest costs the host, so no loop sleeps less than a second
# and every waiting helper blocks in a read instead of polling.

/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# Only emergency kernel messages from here on: the console is the guest's
# log, read line by line on the host.
echo 1 >/proc/sys/kernel/printk
stty -onlcr 2>/dev/null

log() { echo "GUEST: $*"; }

# nap SECONDS: wait without starting a process (a fork and exec costs the
# host more than a whole idle second): a read with a time-out on a pipe that
# nobody writes.
mkfifo /tmp/never
exec 3<>/tmp/never
nap() { read -r -t "$1" _ <&3; }

# Anything unplanned on standard error still reaches the console as a
# "GUEST: " line: a reader turns each line of the pipe into one.
mkfifo /tmp/stray
(while IFS= read -r line; do echo "GUEST: $line"; done </tmp/stray) &
exec 2>/tmp/stray

# The floppy driver keeps the last track it read and serves reads from it
# until it sees a disk change; the host rewrites the image behind its back.
# With broken_dcl every open counts as a disk change, so each open reads the
# image afresh.
for m in $(cat /lib/modules/order); do
  args=""
  [ "$m" = floppy ] && args=floppy=broken_dcl
  insmod "/lib/modules/$m.ko" $args 2>/dev/null || log "module $m not loaded"
done

# Every 9p export the machine offers is mounted at /mnt/<tag>.
mounts=""
for t in /sys/bus/virtio/drivers/9pnet_virtio/virtio*/mount_tag; do
  [ -r "$t" ] || continue
  read -r tag <"$t"
  case "$tag" in ''|*[!A-Za-z0-9_.-]*) log "folder tag '$tag' skipped"; continue ;; esac
  mkdir -p "/mnt/$tag"
  if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 "$tag" "/mnt/$tag" 2>/dev/null; then
    mounts="$mounts /mnt/$tag"
    log "folder $tag mounted"
  else
    log "folder $tag not mounted"
  fi
done
S=/mnt/shared
mkdir -p $S

# Knobs: the test's guest.conf overrides the kernel command line. A file the
# shell cannot read is reported and ignored, since a failing "." would end
# init and panic the kernel.
if [ -f $S/guest.conf ]; then
  if (. $S/guest.conf) >/dev/null 2>&1; then
    . $S/guest.conf
    log "guest.conf read"
  else
    log "guest.conf has errors; ignored"
  fi
fi

# A number knob that is not a whole number falls back to its default, and
# leading zeros go (the shell reads 08 as a bad octal number), since shell
# arithmetic on a bad number would end init.
number() { # number NAME DEFAULT
  eval "v=\${$1:-}"
  case "$v" in
    '') v=$2 ;;
    *[!0-9]*) log "$1='$v' is not a number; using $2"; v=$2 ;;
  esac
  v=${v#"${v%%[!0]*}"}
  eval "$1=${v:-0}"
}
number RUN_SECS 10
number HB_SECS 1
number TRICKLE_AT 2
number UPLOAD_AT 3
number FLOPPY_WAIT 60
number BURN 0
number PROGRESS_ON_DISK 0
number NOPOWEROFF 0
[ "$HB_SECS" -gt 0 ] || HB_SECS=1
# Knobs that are off unless given: a bad number turns them off.
optional_number() { # optional_number NAME
  eval "v=\${$1:-}"
  case "$v" in
    '') ;;
    *[!0-9]*) log "$1='$v' is not a number; ignored"; eval "$1=''" ;;
    *) number "$1" 0 ;;
  esac
}
optional_number PANIC
optional_number HB_UNTIL
: "${HB_FILE:=}" "${FRACTION_FILE:=}" "${TRICKLE_FILE:=}" "${UPLOAD_FILE:=}"
: "${FLOPPY_OUT:=}" "${HTTP_PORT:=}" "${LINK_FILE:=}" "${PANIC:=}" "${HB_UNTIL:=}"
: "${TRICKLE_TEXT:=trickle from guest}" "${UPLOAD_TEXT:=upload from guest}"
: "${HTTP_PAGE:=hello from the guest}" "${END:=completed}" "${END_FILE:=completed}"
# The end file's lines are written as given, so a test can hand the host
# any text there.
: "${EXIT_STATUS:=0}" "${EXIT_NOTICE:=0}"
EXIT_MESSAGE=${EXIT_MESSAGE:-}

# put NAME LINE...: write the lines as shared/NAME through a temporary name
# in the same folder, so the host never reads a half-written file.
put() {
  f=$S/$1
  shift
  tmp=${f%/*}/.${f##*/}.tmp
  printf '%s\n' "$@" >"$tmp" && mv -f "$tmp" "$f"
}

power_off() {
  sync
  for m in $mounts; do umount "$m" 2>/dev/null; done
  log "powering off"
  poweroff -f
  while :; do nap 3600; done
}

# ACPI power button: each button's event device is read once, blocking.
for e in /sys/class/input/event*; do
  read -r name <"$e/device/name" 2>/dev/null || continue
  [ "$name" = "Power Button" ] || continue
  (
    [ "$(dd if="/dev/input/${e##*/}" bs=24 count=1 2>/dev/null | wc -c)" = 24 ] || exit
    log "power button pressed"
    power_off
  ) &
done

ip link set lo up
if [ -e /sys/class/net/eth0 ]; then
  ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0 &&
    ip route add default via 10.0.2.2 dev eth0 onlink && log "eth0 up as 10.0.2.15"
else
  log "no eth0"
fi

# Work seconds done so far: from the disk when the progress lives there, so a
# machine restarted from a disk snapshot goes on where the snapshot was taken.
W=0
if [ "$PROGRESS_ON_DISK" = 1 ]; then
  if [ -b /dev/vda ]; then
    line=$(dd if=/dev/vda bs=512 count=1 iflag=direct 2>/dev/null | tr -d '\000' | head -n 1)
    case "$line" in
      "hwprogress "[0-9]*)
        n=${line#hwprogress }
        case "$n" in *[!0-9]*) ;; *) W=$n; log "resuming at work second $W" ;; esac ;;
    esac
  else
    log "no disk /dev/vda; progress not kept"
    PROGRESS_ON_DISK=0
  fi
fi

# heartbeat: shared/HB_FILE gets the work second, unless the heartbeat has
# stopped (HB_UNTIL, for a host that must see it go missing).
hb_stopped=0
heartbeat() {
  [ -n "$HB_FILE" ] || return 0
  if [ -n "$HB_UNTIL" ] && [ "$W" -gt "$HB_UNTIL" ]; then
    [ $hb_stopped = 1 ] && return 0
    hb_stopped=1
    log "heartbeat stopped after work second $HB_UNTIL"
    return 0
  fi
  put "$HB_FILE" "$W"
}
heartbeat

if [ -n "$HTTP_PORT" ]; then
  mkdir -p /www
  printf '%s\n' "$HTTP_PAGE" >/www/index.html
  if httpd -p "$HTTP_PORT" -h /www; then log "web page served on port $HTTP_PORT"; else log "httpd failed"; fi
fi

# Floppy channel: the host writes its message after the guest has booted,
# so the whole image is read afresh with O_DIRECT on every look, in one
# read: each open of the device costs a revalidation.
read_floppy() { dd if=/dev/fd0 of=/tmp/floppy bs=28672 count=1 iflag=direct 2>/dev/null; }
floppy_watch() {
  if [ ! -b /dev/fd0 ]; then
    log "no floppy drive"
    return
  fi
  waited=0
  while :; do
    read_floppy
    set -- $(od -An -tu1 -j28670 -N1 /tmp/floppy)
    [ "${1:-}" = 1 ] && break
    if [ $waited -ge "$FLOPPY_WAIT" ]; then
      log "no floppy message after $FLOPPY_WAIT s"
      return
    fi
    nap 1
    waited=$((waited + 1))
  done
  # The host raises the control byte after writing its message, but this
  # read may have met the message half-written: read once more.
  read_floppy
  # The text ends at its first NUL byte within the 14335-byte region.
  len=$(head -c 14335 /tmp/floppy | od -An -v -tu1 -w1 | grep -n -m 1 '^ *0$' | cut -d: -f1)
  if [ -n "$len" ]; then len=$((len - 1)); else len=14335; fi
  out=$S/$FLOPPY_OUT
  tmp=${out%/*}/.${out##*/}.tmp
  head -c "$len" /tmp/floppy >"$tmp" && mv -f "$tmp" "$out"
  log "floppy message received ($len bytes)"
}
[ -n "$FLOPPY_OUT" ] && floppy_watch &

if [ -f $S/guest.sh ]; then
  log "running guest.sh"
  (sh $S/guest.sh >/tmp/stray 2>&1; log "guest.sh ended ($?)") &
fi

burner=""
start_burner() {
  [ "$BURN" = 1 ] && [ -z "$burner" ] || return
  yes >/dev/null &
  burner=$!
  # Lowest priority, so the busy process never delays the guest's own work.
  renice -n 19 -p "$burner" >/dev/null
}
stop_burner() {
  [ -n "$burner" ] && kill "$burner" 2>/dev/null
  burner=""
}

carrier=""
check_link() {
  c=down
  read -r v </sys/class/net/eth0/carrier 2>/dev/null && [ "$v" = 1 ] && c=up
  [ "$c" = "$carrier" ] && return
  carrier=$c
  echo "$c" >>"$S/$LINK_FILE"
  log "link $c"
}
[ -n "$LINK_FILE" ] && check_link

# fraction W: work seconds done over RUN_SECS as a decimal (0.25, 0.5, 1).
fraction() {
  f=$(($1 * 10000 / RUN_SECS))
  i=$((f / 10000))
  d=$((f % 10000 + 10000))
  d=${d#1}
  while :; do case "$d" in *0) d=${d%0} ;; *) break ;; esac; done
  frac=$i${d:+.$d}
}

finish() {
  stop_burner
  case "$END" in
    completed | temporary)
      put "$END_FILE" "$EXIT_STATUS" "$EXIT_NOTICE" "$EXIT_MESSAGE"
      log "work done; $END_FILE written ($END, status $EXIT_STATUS)"
      if [ "$NOPOWEROFF" = 1 ]; then sync; else power_off; fi ;;
    none) log "work done; running on" ;;
    *) log "unknown END '$END'; running on" ;;
  esac
}

# uptime_cs: the guest's uptime in hundredths of a second, into $now. The
# guest clock stands still while the machine is paused, so work seconds do too.
uptime_cs() {
  read -r up _ </proc/uptime
  now=$((${up%.*} * 100 + 1${up#*.} - 100))
}

log "started: $RUN_SECS work seconds, at $W"
working=1
if [ "$W" -ge "$RUN_SECS" ]; then
  working=0
  finish
fi
[ $working = 1 ] && start_burner
uptime_cs
tick=$now
beats=0
# One loop, woken once a second, does all the periodic work.
while :; do
  tick=$((tick + 100))
  uptime_cs
  left=$((tick - now))
  if [ $left -gt 0 ]; then
    cs=$((left % 100 + 100))
    nap $((left / 100)).${cs#1}
  else
    tick=$now
  fi
  if [ $working = 1 ]; then
    W=$((W + 1))
    if [ "$PROGRESS_ON_DISK" = 1 ]; then
      printf 'hwprogress %d\n' $W >/tmp/progress
      dd if=/tmp/progress of=/dev/vda bs=512 count=1 conv=sync,notrunc,fsync oflag=direct 2>/dev/null ||
        log "progress not written to disk"
    fi
    if [ -n "$FRACTION_FILE" ]; then
      fraction $W
      echo "$frac" >>"$S/$FRACTION_FILE"
    fi
    [ -n "$TRICKLE_FILE" ] && [ "$W" = "$TRICKLE_AT" ] && put "$TRICKLE_FILE" "$TRICKLE_TEXT" && log "trickle file written"
    [ -n "$UPLOAD_FILE" ] && [ "$W" = "$UPLOAD_AT" ] && put "$UPLOAD_FILE" "$UPLOAD_TEXT" && log "upload file written"
    log "work second $W of $RUN_SECS"
    if [ "$W" = "$PANIC" ]; then
      log "crashing the kernel"
      echo c >/proc/sysrq-trigger
    fi
  fi
  beats=$((beats + 1))
  if [ -n "$HB_FILE" ] && [ $beats -ge "$HB_SECS" ]; then
    beats=0
    heartbeat
  fi
  [ -n "$LINK_FILE" ] && check_link
  if [ $working = 1 ] && [ "$W" -ge "$RUN_SECS" ]; then
    working=0
    finish
  fi
done
