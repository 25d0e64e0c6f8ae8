// The VBoxManage substitute's storage and media commands: storagectl,
// storageattach, showhdinfo, closemedium, and the media side of
// unregistervm, through its command line.
#include <gtest/gtest.h>

#include "tests/tools/vboxmanage_fixture.h"

namespace {

// The tests act on the substitute through vbm() and judge it by exit status, output text and the
// files left in slot. attach_disk() must return void because a failed ASSERT_EQ returns from it;
// the calling test then still goes on.
class MediaCommands : public VBoxManageTest {
 protected:
  // A controller "Hard Disk Controller" with the slot's disk.vdi on port 0.
  void attach_disk(const std::string& machine, const std::string& image = "disk.vdi") {
    // The image has to exist before storageattach, which refuses a medium whose file it cannot
    // find.
    write_substitute_vdi(slot + "/" + image, std::string(4096, 'd'));
    // Three ports give the numbers 0 to 2. The disk takes port 0 and
    // UnregisterDeleteRemovesAttachedHardDisksOnly puts a DVD on port 2, so a smaller count would
    // break that test.
    ASSERT_EQ(vbm({"storagectl", machine, "--name", "Hard Disk Controller", "--add", "sata",
                   "--controller", "IntelAHCI", "--hostiocache", "off", "--portcount", "3"})
                  .status,
              0);
    SUBSTITUTE_RUN run =
        vbm({"storageattach", machine, "--storagectl", "Hard Disk Controller", "--port", "0",
             "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + image});
    ASSERT_EQ(run.status, 0) << run.err;
  }
};

// Looks at one attachment from both sides: the disk names its machine, and the machine's readable
// keys name the disk.
TEST_F(MediaCommands, AttachedDiskNamesItsHolderByUuid) {
  std::string uuid = create_machine();
  attach_disk("vm");
  SUBSTITUTE_RUN run = vbm({"showhdinfo", slot + "/disk.vdi"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Location:       " + slot + "/disk.vdi\n"), std::string::npos);
  EXPECT_NE(run.out.find("In use by VMs:  vm (UUID: " + uuid + ")"), std::string::npos) << run.out;
  // The key is built from controller name, port and device, so port 0 and device 0 give the ending
  // "-0-0".
  EXPECT_EQ(info("vm", "Hard Disk Controller-0-0"), slot + "/disk.vdi");
  // The type goes in as "IntelAHCI" and is reported as "IntelAhci"; the comparison needs the
  // reported spelling.
  EXPECT_EQ(info("vm", "storagecontrollertype0"), "IntelAhci");
  EXPECT_EQ(info("vm", "storagecontrollerportcount0"), "3");
}

// Runs one unchanged argument list twice. Between the runs only the first machine's controller is
// removed, so the change from refusal to success can come from nothing but the disk's holder.
TEST_F(MediaCommands, DiskOfAnotherMachineIsRefusedUntilThatMachineLetsGo) {
  std::string first = create_machine("first");
  attach_disk("first");
  create_machine("second");
  // The second machine needs its own controller, or the attach would fail on the controller's name
  // before the disk's holder mattered.
  ASSERT_EQ(vbm({"storagectl", "second", "--name", "Hard Disk Controller", "--add", "ide"}).status,
            0);
  std::vector<std::string> attach = {"storageattach", "second",
                                     "--storagectl",  "Hard Disk Controller",
                                     "--port",        "0",
                                     "--device",      "0",
                                     "--type",        "hdd",
                                     "--setuuid",     "",
                                     "--medium",      slot + "/disk.vdi"};
  SUBSTITUTE_RUN refused = vbm(attach);
  EXPECT_EQ(refused.status, 1);
  // The UUID expected here is that of the machine holding the disk, not of the one named in the
  // command.
  EXPECT_NE(refused.err.find("is already associated with the current state of machine uuid {" +
                             first + "}"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("(0x80bb000c)"), std::string::npos);

  // Removing the controller also releases the disk on it; no separate detach is made.
  ASSERT_EQ(vbm({"storagectl", "first", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  EXPECT_EQ(vbm({"showhdinfo", slot + "/disk.vdi"}).out.find("(UUID: "), std::string::npos);
  EXPECT_EQ(vbm(attach).status, 0);
}

// Takes one disk through three stages: attached and refused, free and deleted, then missing.
TEST_F(MediaCommands, CloseMediumRefusesAnAttachedDiskAndDeletesAFreeOne) {
  create_machine();
  attach_disk("vm");
  SUBSTITUTE_RUN attached = vbm({"closemedium", "disk", slot + "/disk.vdi", "--delete"});
  EXPECT_EQ(attached.status, 1);
  EXPECT_NE(attached.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos);
  // The refusal must come before any deletion, although --delete was given.
  EXPECT_TRUE(exists(slot + "/disk.vdi"));

  ASSERT_EQ(vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  ASSERT_EQ(vbm({"closemedium", "disk", slot + "/disk.vdi", "--delete"}).status, 0);
  EXPECT_FALSE(exists(slot + "/disk.vdi"));
  // Deleting must clear the list of known disks too, not just the file.
  EXPECT_EQ(vbm({"list", "hdds"}).out, "");

  // The file is gone by now, so even a plain close without --delete fails, with the file error
  // instead of the in-use one.
  SUBSTITUTE_RUN gone = vbm({"closemedium", "disk", slot + "/disk.vdi"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
  SUBSTITUTE_RUN info_gone = vbm({"showhdinfo", slot + "/disk.vdi"});
  EXPECT_NE(info_gone.err.find("VBOX_E_FILE_ERROR"), std::string::npos);
}

// The image is never attached. Without --delete the close leaves the file on disk, and the empty
// list shows that neither command registered it.
TEST_F(MediaCommands, UnknownImageIsOpenedAndClosedWithoutBeingKept) {
  write_substitute_vdi(slot + "/loose.vdi");
  SUBSTITUTE_RUN shown = vbm({"showhdinfo", slot + "/loose.vdi"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out.find("In use by VMs:"), std::string::npos);
  EXPECT_EQ(vbm({"closemedium", "disk", slot + "/loose.vdi"}).status, 0);
  EXPECT_TRUE(exists(slot + "/loose.vdi"));
  EXPECT_EQ(vbm({"list", "hdds"}).out, "");
}

// Attaches a disk and a DVD image to the same controller, so the medium's type alone decides which
// file --delete removes.
TEST_F(MediaCommands, UnregisterDeleteRemovesAttachedHardDisksOnly) {
  create_machine();
  attach_disk("vm");
  write(slot + "/task.iso", "iso");
  ASSERT_EQ(vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "2",
                 "--device", "0", "--type", "dvddrive", "--medium", slot + "/task.iso"})
                .status,
            0);
  ASSERT_EQ(vbm({"unregistervm", "vm", "--delete"}).status, 0);
  EXPECT_FALSE(exists(slot + "/disk.vdi"));
  EXPECT_TRUE(exists(slot + "/task.iso"));
  // The ISO file survives, but its entry in the list of known DVDs must not.
  EXPECT_EQ(vbm({"list", "dvds"}).out, "");
}

TEST_F(MediaCommands, AttachFailuresNameWhatIsWrong) {
  create_machine();
  // The second and third cases need this controller to get past the name lookup and fail on the
  // medium or the port.
  ASSERT_EQ(vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
  // args holds what follows "storageattach vm", and error is a fragment looked for in standard
  // error. The first case also names a medium the test never made, so the controller has to be
  // reported first. The last uses "emptydrive", which leaves the port as the only mistake.
  struct CASE {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--storagectl", "Nope", "--port", "0", "--device", "0", "--type", "hdd", "--medium", "x"},
       "Could not find a controller named 'Nope'"},
      {{"--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--type", "fdd",
        "--medium", "/no/such.img"},
       "Could not find file for the medium '/no/such.img' (VERR_FILE_NOT_FOUND)"},
      {{"--storagectl", "Floppy Controller", "--port", "3", "--device", "0", "--type", "fdd",
        "--medium", "emptydrive"},
       "out of range"},
  };
  for (const CASE& c : cases) {
    std::vector<std::string> args = {"storageattach", "vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SUBSTITUTE_RUN run = vbm(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  SUBSTITUTE_RUN duplicate =
      vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"});
  EXPECT_NE(duplicate.err.find("already exists"), std::string::npos);
}

TEST_F(MediaCommands, BandwidthGroupsAndSharedFolders) {
  create_machine();
  ASSERT_EQ(
      vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"}).status,
      0);
  // 512K is reported in bytes: 512 * 1024 = 524288, the number expected in the BandwidthGroup0
  // line.
  ASSERT_EQ(vbm({"bandwidthctl", "vm", "set", "vm_net", "--limit", "512K"}).status, 0);
  EXPECT_NE(vbm({"showvminfo", "vm", "--machinereadable"})
                .out.find("BandwidthGroup0=\"vm_net\",Network,524288\n"),
            std::string::npos);
  SUBSTITUTE_RUN unit = vbm({"bandwidthctl", "vm", "set", "vm_net", "--limit", "5X"});
  EXPECT_EQ(unit.status, 1);
  EXPECT_NE(unit.err.find("Invalid unit suffix"), std::string::npos);
  // This succeeds only if the refused "5X" left the group in place; the second removal then finds
  // nothing.
  ASSERT_EQ(vbm({"bandwidthctl", "vm", "remove", "vm_net"}).status, 0);
  EXPECT_NE(vbm({"bandwidthctl", "vm", "remove", "vm_net"}).err.find("VBOX_E_OBJECT_NOT_FOUND"),
            std::string::npos);

  // The test itself adds no folder called "shared" before this, so the clash is with the one
  // already set up along with the machine.
  SUBSTITUTE_RUN twice =
      vbm({"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", shared});
  EXPECT_NE(twice.err.find("Shared folder named 'shared' already exists"), std::string::npos);
  ASSERT_EQ(
      vbm({"sharedfolder", "add", "vm", "--name", "scratch", "--hostpath", "relative/dir"}).status,
      0);
  // A relative host path is resolved against slot: "relative/dir" becomes slot + "/relative/dir".
  // The refused duplicate must not use up a number, so this folder is the second.
  EXPECT_EQ(info("vm", "SharedFolderPathMachineMapping2"), slot + "/relative/dir");
}

}  // namespace
