// The two port files: their text, and that they are written only once per
// slot, by the first checkpoint.
#include "task/port_files.h"

#include <gtest/gtest.h>

#include "tests/support/slot_directory.h"
#include "task/checkpoint.h"

namespace {

// Checks, in a slot directory supplied by the fixture, that each port goes into an XML file of its
// own and that a file already present is left alone, both through write_port_files directly and
// through a checkpoint.
class PortFilesTest : public SlotDirectoryTest {};

TEST_F(PortFilesTest, WritesBothFilesWithTheirPorts) {
  write_port_files(7000, 7001);
  EXPECT_EQ(read_file(WEBAPI_PORT_FILENAME),
            "<webapi>\n  <host_port>7000</host_port>\n</webapi>\n");
  EXPECT_EQ(read_file(REMOTE_DESKTOP_PORT_FILENAME),
            "<remote_desktop>\n  <host_port>7001</host_port>\n</remote_desktop>\n");
}

TEST_F(PortFilesTest, FirstCheckpointFixesThePortsForTheSlot) {
  VBOX_CHECKPOINT checkpoint;
  // This first write comes before the ports are set, so both files get port 0. The later update
  // must not put 7000 and 7001 into them.
  checkpoint.write();
  checkpoint.webapi_port = 7000;
  checkpoint.remote_desktop_port = 7001;
  checkpoint.update(600, 10);
  EXPECT_EQ(read_file(WEBAPI_PORT_FILENAME), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
  EXPECT_EQ(read_file(REMOTE_DESKTOP_PORT_FILENAME),
            "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
}

TEST_F(PortFilesTest, EachMissingFileIsCreatedOnItsOwn) {
  // Existence has to be judged per file: "kept" must survive although the other file is still to
  // be created.
  write_file(WEBAPI_PORT_FILENAME, "kept");
  write_port_files(7000, 7001);
  EXPECT_EQ(read_file(WEBAPI_PORT_FILENAME), "kept");
  EXPECT_EQ(read_file(REMOTE_DESKTOP_PORT_FILENAME),
            "<remote_desktop>\n  <host_port>7001</host_port>\n</remote_desktop>\n");
}

}  // namespace
