// The substitute's own documentation: "VBoxManage --help" (or "help")
// describes what it keeps, how its guests behave and how tests steer it;
// "VBoxManage help <sub-command>" prints that sub-command's usage.
#include <cstdio>

#include "tools/vboxmanage/command_table.h"
#include "tools/vboxmanage/host_personality.h"
#include "tools/vboxmanage/output.h"

namespace {

// The first of three pieces that cmd_help prints back to back. It stops in the middle of the host
// personality list, and the "personality" entry follows, so a new knob's text belongs in
// help_tail. The literal is raw: a "\n" in the script example reaches the reader as a backslash
// and an n, which is what a script must contain, and only )HELP" ends it. The action list has to
// agree with the shapes table in guest_script.cpp, which decides how many arguments each action
// takes.
const char* const help_text =
    R"HELP(VBoxManage (substitute) -- a stand-in for VirtualBox's VBoxManage for tests.

It accepts the command lines of the real tool for: createvm, registervm,
unregistervm, modifyvm, showvminfo, discardstate, storagectl, storageattach,
closemedium, showhdinfo (showmediuminfo), sharedfolder, bandwidthctl,
startvm, controlvm (pause, resume, reset, poweroff, savestate,
acpipowerbutton, setlinkstate<N>, natpf<N>, cpuexecutioncap, screenshotpng),
snapshot (take, delete, restore, restorecurrent, list), debugvm statistics,
list (vms, runningvms, hostinfo, extpacks, bridgedifs, systemproperties,
hdds, dvds, floppies, ostypes) and --version, with the global options -q,
--nologo, -d, --settingspw(file). It prints what the real tool prints:
results on standard output; errors on standard error, every line starting
"VBoxManage: error: ", API errors with "Details: code SYMBOL (0x...)". Exit
status 0 success, 1 API failure, 2 syntax error (1 for modifyvm). Unknown
sub-commands, options and values fail as in the real tool.

STATE (all in VBOX_USER_HOME; without it a home of the substitute's own,
$XDG_DATA_HOME/hyperwarden-vboxmanage or ~/.local/share/hyperwarden-vboxmanage:
never a real VirtualBox's ~/.VirtualBox or ~/.config/VirtualBox)
  vboxmanage_state/registry   registered machines and media (UUID, type,
                              location)
  vboxmanage_state/lock       every run holds an exclusive flock on it while
                              it reads or changes the state
  <basefolder>/<N>/<N>.vbox   a machine's settings file (made by createvm;
                              registervm reads it back): configuration, run
                              state, VM process, guest clock, snapshots (each
                              with the configuration it captured), sessions
  <machine folder>/Logs/VBox.log   written by the VM process (rotated to
                              VBox.log.1 .. .3 at each start)
  VBoxSVC.log                 the service's log: state changes
  vboxmanage_commands.log     one JSON line per run:
        {"pid":N,"cwd":"..","args":[argv[1], ...],
         "env":{"LC_ALL":..,"LC_MESSAGES":..,"LC_CTYPE":..,"LANGUAGE":..,"LANG":..}}
      (an unset variable is null; in every string each byte outside
      printable ASCII, '"' and '\' is escaped, \u00XX standing for the one
      byte 0xXX, so every argument reads back exactly)
  vboxmanage_syntax_errors.log   one JSON line per syntax error
        {"pid":N,"args":[...],"error":"message"}; a test can require that
      this file does not exist

SESSION LOCKS (as VBoxSVC's; a refused command fails with
VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), exit 1)
  write (modifyvm, storagectl, sharedfolder add/remove, discardstate):
      refused while the VM runs, is paused or stuck, or another session
      holds the machine
  shared (controlvm, snapshot, debugvm, storageattach, bandwidthctl,
      sharedfolder --transient): joins a running VM's session; on a stopped
      machine refused while another session holds it
  startvm: refused while any session holds the machine
  unregistervm: refused while the machine is locked
  showvminfo never fails for a lock. A command that must wait (see "slow"
  and "hang" below) holds a session meanwhile, so a second, conflicting
  command fails at once. A VM process that dies leaves the machine
  "aborted", or on 7.x "aborted-saved" when it had started from a saved
  state (7.x keeps that state until the machine stops cleanly or saves
  again; the next startvm restores it again, discardstate drops it).

VM PROCESS
  startvm starts a separate process (double fork and setsid; argv[0]
  "VBoxHeadless", --comment <name> --startvm <uuid>), not a child of the
  caller, and returns once it runs. It writes Logs/VBox.log with time
  stamps "HH:MM:SS.uuuuuu" counted from its start, "Process ID: <pid>",
  at every state change the release's lines in their order ("Changing
  the VM state from 'A' to 'B'", "Console: Machine state changed to
  'X'", 'Stuck' from 7.0 on and 'GuruMeditation' before, the ACPI line of
  a guest that powers off, the power-down line of a save; nothing when the
  process crashes or is killed) and the guest's lines as
  "VMMDev: Guest Log: <text>". It sleeps between script steps. It ends by
  itself when its settings file disappears (checked every 2 s) and after
  the fault knob vm_lifetime (default 7200 s).
  pause/resume stop and restart the guest clock (seconds run); savestate
  keeps the clock in the state ("saved"), and the next startvm goes on from
  there; snapshot take of a running or saved machine keeps the clock with
  the snapshot, and restoring it gives a "saved" machine at that clock;
  poweroff, a guest exit or a restore of a snapshot of a stopped machine
  start the next run at 0. On going on from a clock C the steps at or
  before C are not made again, but a heartbeat or CPU burn in force at C
  is taken up again.

GUEST SCRIPT (read by the VM process at each start; first found wins)
  1. the file named by the environment variable VBOXSIM_GUEST_SCRIPT (in
     startvm's environment, or given with startvm --putenv)
  2. the file "guest_script" in the host directory of the machine's shared
     folder named "shared" (else its first shared folder)
  3. the file "guest_script" in VBOX_USER_HOME
  Without one the guest boots and idles until it is stopped.
  One step per line: "<time> <action> [arguments]"; "#" starts a comment
  line. <time> is guest seconds (fractions allowed), or "+<seconds>" after
  the previous step. TEXT is either the rest of the line or a "quoted"
  string with \n, \t, \\, \" and \xHH escapes (any byte, NUL included).
  FILE is a path relative to the shared folder.
    guestlog TEXT          "VMMDev: Guest Log: TEXT" in VBox.log (one line
                           per line of TEXT)
    vmlog TEXT             TEXT as a plain VBox.log line, e.g. a failure
                           text ("VERR_NO_MEMORY", "EXIT_OUT_OF_MEMORY")
    write FILE TEXT        FILE := TEXT (through a rename: never seen half)
    append FILE TEXT       appends TEXT to FILE
    touch FILE             creates FILE or sets its modification time
    remove FILE            deletes FILE
    symlink FILE TARGET    FILE := a symbolic link to TARGET (as given:
                           absolute or climbing out, as a hostile guest's)
    hardlink FILE TARGET   FILE := a hard link to the host file TARGET
    fifo FILE              FILE := a FIFO that nobody writes
    heartbeat FILE PERIOD  touches FILE now and every PERIOD seconds
                           (PERIOD 0 stops it)
    floppy_read [FILE]     reads the host's message from the floppy image
                           (the guest side: bytes 0..14334, control byte
                           28670), clears the control byte, logs
                           "floppy: received N bytes, first line: ..." and
                           copies the message to FILE; when no message is
                           there yet it looks again every 0.25 s for 20 s
    floppy_write TEXT      sends TEXT to the host (bytes 14335.., control
                           byte 28671)
    burn SECONDS           uses the CPU for SECONDS (up to the execution
                           cap) while the script goes on
    net SENT RECEIVED      sets the traffic counters that debugvm reports;
                           when adapter 1 is attached to a network
                           bandwidth group (modifyvm --nicbandwidthgroup1
                           G) they grow at most by the group's limit per
                           guest second since the previous net step (a
                           group no adapter is attached to caps nothing)
    exit [STATUS]          the guest powers off: "poweroff"; the VM process
                           exits with STATUS
    abort                  the VM process dies: "aborted"
    gurumeditation [VERR]  guru meditation: "gurumeditation"; the guest stops
                           and the process stays until powered off
    startup_failure VERR [RC]   (first step only) the power-up fails:
                           VBox.log gets "Power up failed (vrc=VERR,
                           rc=RC (0X80004005))" (RC defaults to E_FAIL for
                           VINF_SUCCESS, else NS_ERROR_FAILURE), startvm
                           prints the matching message ("VT-x is not
                           available (VERR_VMX_NO_VMX)", ...) and fails
                           with NS_ERROR_FAILURE (0x80004005)
  Example:
    0    guestlog booting
    0.2  heartbeat heartbeat 0.5
    0.3  floppy_read init_data_copy.xml
    0.5  append fraction_done "0.5\n"
    1.0  write completed "0\n"
    1.2  exit

ENGINES (chosen per run by the environment variable VBOXSIM_ENGINE)
  simulated (default; VBOXSIM_ENGINE unset or anything but "qemu"): the VM
      process plays the guest script, as described above.
  qemu: the VM process runs a real guest under qemu-system-x86_64 with
      software emulation (-accel tcg, never KVM). VBOXSIM_QEMU_GUEST names
      the guest's directory (vmlinux, initrd.gz; tools/qemu_guest/
      build_guest.sh builds it), VBOXSIM_QEMU_APPEND adds kernel
      command-line words, VBOXSIM_QEMU_BINARY names QEMU (default
      qemu-system-x86_64 on PATH; qemu-img is taken from beside it, else
      PATH). startvm fails (NS_ERROR_FAILURE) naming what is missing when
      QEMU, qemu-img or the guest cannot be found. The guest script is not
      used.
    QEMU is the VM process's child: VBox.log's "Process ID:" and the
      machine's CPU time are QEMU's; killing QEMU aborts the machine, and
      QEMU dies with its VM process. VBox.log also gets QEMU's command
      line, its own messages ("QEMU: ..."), the guest's serial console
      (ttyS0) as "VMMDev: Guest Log: <line>" lines, and at the end "QEMU
      process CPU time: <user+system seconds> s" and how QEMU ended.
    The machine: -M pc, memory max(--memory, 128) MB, --cpus CPUs, each
      shared folder over 9p (mount tag = folder name), the floppy image
      read-only, DVD images on IDE, network adapter 1 as virtio-net on
      NAT (restrict=on: no way out, only the forwarded ports in; host
      address 127.0.0.1 when the rule leaves it empty; a bridged or other
      mode gets NAT too, said in VBox.log), the cable as configured, the
      remote desktop as a VNC server on 127.0.0.1 at --vrdeport (QEMU
      serves only ports 5900 and up: a lower port is logged and not
      served).
    Requests: pause/resume stop and continue QEMU's CPUs; poweroff quits
      QEMU; acpipowerbutton presses the guest's power button (the guest
      shuts down by itself); reset is refused (a kernel QEMU boots
      directly does not survive a reset); setlinkstate1 plugs
      or pulls the cable (other adapters: ignored); screenshotpng is
      QEMU's screen dump (720x400 in text mode, also while paused).
    Ends: a guest that powers off gives "poweroff"; QEMU killed or dying,
      or a guest that resets itself (a kernel panic with panic=-1 or a
      reboot: QEMU runs with -no-reboot), gives "aborted".
    What QEMU cannot do, and what is done instead:
      savestate   QEMU cannot save a guest whose 9p folder is mounted: the
                  disks are flushed, QEMU stops and the machine is
                  "saved"; the disk is the saved state and the next
                  startvm boots the guest afresh from it.
      disks       each hard disk runs on a qcow2 overlay in the machine's
                  Snapshots folder, "{<medium UUID>}.qcow2", over the
                  attached image (VDI read through QEMU, never written);
                  it lasts until the machine is deleted.
      snapshots   disk-only internal snapshots of the overlays, named by
                  the snapshot's UUID: take on a running machine through
                  QMP (the guest paused for those milliseconds), on a
                  stopped one with qemu-img; restore with qemu-img on the
                  stopped machine (a snapshot of a running or saved
                  machine gives "saved", and the next start boots from the
                  restored disk); delete through QMP or qemu-img. No
                  memory state is kept.
      CPU cap     cpuexecutioncap is applied through a cpu cgroup of its
                  own (cgroup v1 cpu controller, or v2 with cpu
                  delegated) when one can be written; otherwise VBox.log
                  says "CPU execution cap <n>% recorded; not enforced".
      counters    debugvm statistics counts the bytes of adapter 1 from the
                  packet headers QEMU dumps (Logs/qemu-net.pcap, 64 bytes
                  a packet), sent = from the guest's MAC address; counted
                  from the start of the VM process, --reset starts again.
                  /TM/CPU/00/cNsExecuting stays 0.
      bandwidth   bandwidthctl limits are recorded, not enforced.
      savestate_seconds, snapshot_seconds   not applied. The start-up
                  failures of kernel_driver, startup_failure and hwvirt
                  stop a QEMU start as they stop a simulated one.

FAULTS AND HOST PERSONALITY: VBOX_USER_HOME/vboxmanage_faults.txt, one
rule a line, "#" comments. KIND is a sub-command ("showvminfo",
"--version"), a sub-command and its action ("controlvm:pause",
"snapshot:take", "list:hostinfo", "closemedium:disk", "sharedfolder:add",
"bandwidthctl:set", "debugvm:statistics") or "*" for any. COUNT is how many
of the next matching runs the rule hits, or "*" for all; the file is
rewritten with what is left, under the state lock. The first rule with
count left that matches a run is the one that acts on it.
    fail KIND COUNT CODE [MESSAGE]   the run fails with CODE (hex, decimal,
                           or a symbol such as VBOX_E_INVALID_OBJECT_STATE,
                           NS_ERROR_FACTORY_NOT_REGISTERED,
                           RPC_S_SERVER_UNAVAILABLE) and exit 1, without
                           doing anything: 0x80BB0007 prints the command's
                           session-lock error; 0x80040154
                           (NS_ERROR_FACTORY_NOT_REGISTERED), 0x80004002
                           (NS_ERROR_NO_INTERFACE) and the Windows-only
                           0x80080005 "Failed to create the VirtualBox
                           object!"; the Windows-only 0x800706BA "The RPC
                           server is unavailable."; 0x80BB0001 the
                           machine-not-found error; other codes MESSAGE (or
                           a generic one) with their Details line
                           ("fail KIND COUNT nocode [MESSAGE]": the
                           one-line "VBoxManage: error: MESSAGE" with no
                           code at all, as "Could not find a controller
                           named 'X'" is); 0x8007000E the short form
                           "Code E_OUTOFMEMORY (0x8007000E)" of a host
                           short of memory; 0 the service that could not
                           be started, as Windows reports it: "Failed to
                           create the VirtualBox object!", "", "Details:
                           code ERROR_SUCCESS (0x0)"
    startfail startvm COUNT CLASS   the next COUNT starts fail as hwvirt or
                           startup_failure below make them fail (CLASS:
                           kvm, disabled, missing or one of
                           startup_failure's); the start after them works
    libwarn KIND COUNT     the run prints "Warning: program compiled against
                           libxml 212 using older 209" on standard output
                           first (another library's warning, as a 7.2
                           host's startvm did), then does its work
    partial showvminfo COUNT   the next COUNT runs answer as for a machine
                           that is stopping: 'name="N"' and
                           'VMState="stopping"' on standard output, then
                           "The object is not ready" with code
                           E_ACCESSDENIED (0x80070005), exit 1
    unreachable KIND COUNT [CODE]   the service cannot be reached, as on a
                           Linux host: the run fails (exit 1) with
                           "Failed to create the VirtualBox object!",
                           "Code NS_ERROR_FACTORY_NOT_REGISTERED
                           (0x80040154) - Class not registered (extended
                           info not available)" and "Most likely, the
                           VirtualBox COM server is not running or failed
                           to start." (CODE: another code, e.g.
                           NS_ERROR_NO_INTERFACE); "unreachable * 2" makes
                           the next two runs fail, the third works
    hang KIND COUNT [SECONDS]   the run prints nothing and does not return
                           (holding its machine session) until killed, or
                           until SECONDS (default 600) pass, then fails
    slow KIND COUNT SECONDS     the run waits SECONDS (holding its machine
                           session) before it does its work
    empty KIND COUNT       the run prints nothing, does nothing, exits 0
    output KIND COUNT TEXT the run prints TEXT (escapes as in scripts)
                           instead, does nothing, exits 0
  The host's personality. personality, distribution, kernel_driver,
  hwvirt, cpu_vendor, startup_failure, strict, savestate_seconds,
  snapshot_seconds, translate, extpack and glue_state_line also come from the environment
  variable VBOXSIM_<NAME in upper case> (VBOXSIM_PERSONALITY=7.2,
  VBOXSIM_KERNEL_DRIVER=missing), read first so that a line of the file
  overrides it; a VM process reads them from startvm's environment:
)HELP";

// The personality knob's releases, from the release table.
const char* const help_personality_start = "    personality RELEASE    ";

// Goes on in the middle of the "personality" entry: its first line is indented by 27 columns, the
// length of help_personality_start, so it reads as the next sentence of the wrapped paragraph
// before it. Changing that label's length means re-indenting this text. The defaults named here
// repeat the initial values in FAULT_SETTINGS (version 7.0.14r161095, interface eth0, vendor
// intel, the Guest Additions path, disk image check on while strict is off), so both places must
// change together. The Russian sample is written out as the bytes the literal holds.
const char* const help_tail =
    R"HELP(                           It gives the version text, the logo ("Oracle VM
                           VirtualBox" before 7.1, "Oracle VirtualBox"
                           after; "(C) 2005-2020 Oracle Corporation" / "All
                           rights reserved." before 7.0), the syntax-error
                           layout (7.x: logo, "VBoxManage: error: ...", a
                           blank line, usage; 5.x/6.x: logo, usage, then
                           "VBoxManage: error: Unknown option: --x" for the
                           option parser's errors or "Syntax error: ..."
                           without a prefix), the option spellings (6.1.0
                           to 6.1.3 refuse --clipboard, 7.0 adds the dashed
                           names, 7.1 --x86-hwvirtex, NAT loopback below),
                           "Machine 'X' is not currently running." (the
                           period from 7.0 on), showvminfo's machine-readable
                           encryption= (7.0+) and platformArchitecture=
                           (7.1+), the extension pack (below),
                           the language (7.x translates, 6.x does not), the
                           machine state aborted-saved (7.x), the VM log's
                           console name of a guru meditation ("Stuck";
                           "GuruMeditation" before 7.0), and, for 7.0,
                           an empty answer under a plain C locale. Chosen,
                           it also makes the substitute strict (below).
                           Unset: the default host (7.0.14r161095, lenient,
                           no empty answers).
    version TEXT           what --version prints, over the personality's;
                           its numbers also choose the version behaviour
    distribution oracle|ubuntu|debian|fedora   who built VirtualBox: the
                           version text is tagged (6.1.26_Ubuntur145957,
                           _Debian, _RPMFusion) and the launcher's warning
                           is the distribution's
    kernel_driver loaded|missing   missing: the launcher prints its warning
                           on standard output before every run's output
                           (exit status unchanged) and every start fails
                           (VERR_VM_DRIVER_NOT_INSTALLED). Ubuntu:
                           "WARNING: The character device /dev/vboxdrv does
                           not exist." / "\t Please install the
                           virtualbox-dkms package and the appropriate" /
                           "\t headers, most likely linux-headers-generic."
                           / "" / "\t You will not be able to start VMs
                           until this problem is fixed." (Debian:
                           linux-headers-amd64); Oracle: "WARNING: The
                           vboxdrv kernel module is not loaded. ..."; Fedora:
                           "WARNING: The VirtualBox kernel modules are not
                           loaded."
    extpack present|vrde|absent|novrde|vnc   list extpacks: the pack the
                           release ships (default: "Oracle VM VirtualBox
                           Extension Pack" before 7.1, "Oracle VirtualBox
                           Extension Pack" from 7.1, with "VRDE Module:
                           VBoxVRDP" except from 7.2.6 on, where the line
                           is empty), that pack with VBoxVRDP, none,
                           without VBoxVRDP, or the VNC pack ("Pack no. 0:
                           VNC", 6.1.8, "VRDE Module:  VBoxVNC")
    warn kernel|kernel-short|devnode|devnode-ubuntu|deps   print one
                           launcher warning (as kernel_driver missing does)
                           or "Warning: program compiled against libxml2
                           20914 using older 20910" (deps); all but deps
                           also make every start fail
    hwvirt ok|kvm|disabled|missing   the host's hardware virtualisation:
                           every startvm fails (exit 1, after "Waiting for
                           VM ... to power on...") with the power-up error
                           and "Details: code NS_ERROR_FAILURE (0x80004005),
                           component ConsoleWrap, interface IConsole", and
                           VBox.log says "Power up failed (vrc=VERR_...,
                           rc=NS_ERROR_FAILURE (0X80004005))"; kvm (held by
                           KVM): VERR_SVM_IN_USE "VirtualBox can't enable
                           the AMD-V extension. Please disable the KVM
                           kernel extension, recompile your kernel and
                           reboot", on Intel VERR_VMX_IN_VMX_ROOT_MODE;
                           disabled (in the firmware): VERR_SVM_DISABLED /
                           VERR_VMX_MSR_ALL_VMX_DISABLED; missing:
                           VERR_SVM_NO_SVM / VERR_VMX_NO_VMX. "list
                           hostinfo" says "Processor supports HW
                           virtualization: no" when disabled or missing
    cpu_vendor intel|amd   which of the texts above (default intel)
    startup_failure VERR|crash|CLASS   every startvm fails with that code
                           (as the script step); crash: the VM process dies
                           during its start, "The virtual machine 'N' has
                           terminated unexpectedly during startup with exit
                           code 1 (0x1)" with "component MachineWrap,
                           interface IMachine"; crash:VERR the same with
                           VERR in its VBox.log. The classes of current
                           hosts: svme (VERR_SVM_HOST_SVME_NOT_ENABLED
                           "Host API has not enabled SVME bit in EFER
                           MSR."), lowmem (VERR_NO_LOW_MEMORY "Out of
                           memory condition when allocating memory with
                           low physical backing."), ring0 ("HM ring-0 init
                           failed: VERR_NOT_AVAILABLE"), driver
                           (crash:VERR_VM_DRIVER_NOT_ACCESSIBLE) and nem
                           (crash:VERR_NEM_NOT_AVAILABLE, the log's NEM
                           fall-back lines)
    strict on|off          refuse what VirtualBox refuses and the lenient
                           default host lets pass: a storageattach of a
                           medium on an empty drive without --type
                           ("Argument --type must be specified", also on a
                           floppy controller), and a hard disk (storageattach
                           --type hdd, showhdinfo) that is no disk image
                           (VDI, VMDK, VHD, VHDX, QCOW by their magic, RAW
                           .img/.raw of whole sectors): "Could not get the
                           storage format of the medium 'PATH'
                           (VERR_NOT_SUPPORTED)", VBOX_E_IPRT_ERROR
                           (0x80bb0005), then "Invalid UUID or filename".
                           Default: on when a personality is chosen, off
                           otherwise, except the disk image check, which is
                           on unless "strict off" is given: a local run
                           refuses the disks VirtualBox refuses. (--memory outside [4, 2097152] is
                           always refused: "Invalid RAM size: 0 MB (must be
                           in range [4, 2097152] MB)", NS_ERROR_INVALID_ARG.)
    savestate_seconds S    a savestate takes S seconds: the machine is
                           "saving" meanwhile (other controlvm requests are
                           refused), controlvm savestate shows its progress
                           a tenth at a time and ends "saved"; the save goes
                           on when the caller is killed; a VM process killed
                           meanwhile leaves "aborted" and the caller fails
    glue_state_line on|off the first VBox.log state line of every state
                           change follows a line whose end was never
                           written ("NAT: fallback virtual nameserver:
                           50462730Changing the VM state from ..."), as a
                           real log has it
    snapshot_seconds S     a snapshot take lasts S seconds, the machine
                           "onlinesnapshotting" meanwhile ("livesnapshotting"
                           with --live, "snapshotting" when stopped; the
                           guest's clock goes on), then back to its state
    bridgedifs NAME... | none   the host interfaces (default eth0)
    guest_additions PATH | none   "Default Guest Additions ISO:" (default
                           /usr/share/virtualbox/VBoxGuestAdditions.iso)
    unlock_delay SECONDS   the machine stays locked for SECONDS after a
                           poweroff, a savestate or a guest exit, as the
                           real session release lags
    vm_lifetime SECONDS    a VM process ends itself ("aborted") after this
    translate auto|on|off  human-readable texts (list hostinfo labels,
                           "does not have any snapshots", showvminfo's
                           Name/State labels, "Waiting for VM", ...) come
                           out in Russian when the locale asks for it, as
                           VirtualBox 7 does (auto: 7.x only). The language
                           is the message locale's (LC_ALL, LC_MESSAGES,
                           LANG); C and C.UTF-8 name none, and then the
                           first other category that names one decides
                           (LC_CTYPE, LC_COLLATE, ...): LC_MESSAGES=C with
                           LANG=ru_RU.UTF-8 gives Russian ("Число
                           процессоров: 2"). Keys, values and codes of
                           machine-readable output never change.
  Lines the substitute cannot read are reported on standard error as
  warnings and otherwise ignored.
)HELP";

// text in lines of at most 76 columns, the first after start, the others
// indented as far.
std::string wrapped(const std::string& text, const std::string& start) {
  // The limit is inclusive: a line may fill column 76 exactly. With the 27-column label that
  // cmd_help passes, 49 columns are left for text on each line.
  const size_t width = 76;
  // The indent is as long as start, so continuation lines begin under the first word of the
  // description. A start of 76 columns or more would still work, but every word would then get a
  // line of its own.
  std::string out = start, indent(start.size(), ' ');
  // column is the length of the line being built, the label or indent included; from is where the
  // next word begins in text. Both count bytes, so a word with multi-byte characters would seem
  // wider than it looks and break the line early.
  size_t column = start.size(), from = 0;
  // True means that no word has been placed on the current line yet, even though the label or the
  // indent is already there. The label brings its own trailing blanks, so the first word must
  // follow it directly; starting with false would push that word one column to the right of the
  // lines below it.
  bool line_empty = true;
  // Each pass handles one word. Empty text skips the loop and gives just the label and a newline.
  while (from < text.size()) {
    // Only a space separates words. A newline inside text would be copied as part of a word while
    // column went on counting, so the text passed in must be a single line.
    size_t end = text.find(' ', from);
    if (end == std::string::npos) end = text.size();
    // Two spaces in a row give an empty word here. It still gets its separating space below, so a
    // double space inside a line is kept and not folded into one.
    std::string word = text.substr(from, end - from);
    // Steps over the space. After the last word this is text.size() + 1, which ends the loop as
    // well, and a single space at the end of text is dropped because no word follows it.
    from = end + 1;
    // The 1 is the space that would go before the word. At column 70 a word of 5 characters gives
    // 70 + 1 + 5 = 76 and stays; one of 6 gives 77 and moves to the next line. The line_empty test
    // lets a word that is too long for any line stand where it is and run past the limit: a break
    // could not make it fit and would only leave a line with nothing but the label or indent.
    if (!line_empty && column + 1 + word.size() > width) {
      // The break is written before the separating space is, so the finished line has no blank
      // left at its end.
      out += "\n" + indent;
      // The indent is already in out, so counting restarts from its length and not from 0.
      // Otherwise continuation lines could grow 27 columns too long under the personality label.
      column = indent.size();
      line_empty = true;
    }
    // Tested again, and not as an else of the break above, because the break has just set
    // line_empty: a word moved to a new line then starts right at the indent. In the personality
    // entry "the" follows the label without a space and takes column from 27 to 30, "VirtualBox"
    // with its space takes it to 41 and "release:" to 50.
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    // Set even for an empty word, so a text that began with a space would keep it, as the space
    // added before the word after it.
    line_empty = false;
  }
  // The newline is added here once, so the caller can print the next piece straight after the
  // result.
  return out + "\n";
}

}  // namespace

// Answers in one of two ways. With a word in ctx.args it prints that sub-command's usage and
// returns; without one it prints the whole manual as a single text put together from help_text,
// the personality entry wrapped at run time, help_tail and the general usage. The pieces rely on
// this order, because the first ends and the third begins inside the same list of knobs.
// Everything it prints itself goes to stdout through stdio, so the pieces cannot overtake one
// another in the buffer.
int cmd_help(CONTEXT& ctx) {
  // Only the first word counts; further words after the sub-command are ignored, not refused.
  if (!ctx.args.empty()) {
    std::string canonical;
    // canonical is looked at only after find_command has succeeded, so it need not hold anything
    // useful for an unknown word. A word that resolves to "help" itself is refused like an unknown
    // one: "help help" is an error and does not print the manual.
    if (!find_command(ctx.args[0], canonical) || canonical == "help") {
      // Quotes the word as the user typed it, not the canonical name. The status that syntax_error
      // gives is passed on as the result of the run, and no usage or manual text is printed from
      // here.
      return syntax_error(ctx, "Invalid command '" + ctx.args[0] + "'");
    }
    // The lookup uses the canonical name, so every spelling that find_command resolves to the same
    // command prints the same usage.
    std::string text = usage_text(canonical);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Returning here keeps the manual from following the usage of a single sub-command.
    return EXIT_OK;
  }
  // The text must never be used as a printf format: it contains percent signs, as in "CPU
  // execution cap <n>% recorded", which would be read as conversions. fputs also adds no newline
  // of its own, unlike puts; the one before the closing )HELP" already puts the next entry at the
  // start of a line.
  std::fputs(help_text, stdout);
  // This entry is built at run time so that the releases it names are the ones personality_list()
  // returns, with no second list to keep up to date in the help text. Its length is therefore not
  // known in advance, which is why it needs wrapping while the other entries are laid out by hand.
  // The comma of the closing literal joins the last release without a space, so the two stay
  // together at a line break. The std::string around the first literal makes each + a string
  // concatenation, since two bare char pointers cannot be added.
  std::string releases = wrapped(std::string("the VirtualBox release: ") + personality_list() +
                                     ", or a version such as 7.0.8 or 7.0.8r156879.",
                                 help_personality_start);
  std::fwrite(releases.data(), 1, releases.size(), stdout);
  // Has to follow the wrapped entry directly, with nothing in between: its opening "It gives the
  // version text" speaks of the release just described.
  std::fputs(help_tail, stdout);
  // help_tail already ends its last line, so this second newline leaves one blank line between the
  // manual and the usage below.
  std::fputc('\n', stdout);
  // The same function that serves a single sub-command above is called here without a command's
  // name, for the usage that closes the manual.
  std::string text = usage_text("");
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Asking for the manual counts as a successful run, unlike asking for the help of an unknown
  // sub-command, which ends with the status of syntax_error.
  return EXIT_OK;
}
