// The channels of the client segment, on real System V segments and
// mapped files.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib/error_codes.h"
#include "runtime/shared_memory.h"
#include "tests/support/temp_dir.h"

namespace {

// Passes messages between a segment's owner and a second attachment that plays the task, using
// System V segments, mapped files and plain zeroed structs. The owner creates the segment by key
// or by file, the other side attaches or maps it, and text then moves one way per channel through
// channel_send and channel_receive. A channel holds one message at a time, guarded by its full
// flag: a send sets it and a receive clears it. The remaining tests cover permissions, cutting,
// and the refusal of absent, short or already used segments.
TEST(ChannelTest, MessageTravelsThroughSystemVSegmentToSecondAttachment) {
  CLIENT_SEGMENT_OWNER owner;
  ASSERT_EQ(0, owner.create_with_free_key());
  CLIENT_SEGMENT* task_side = nullptr;
  ASSERT_EQ(0, attach_segment_by_key(owner.key(), task_side));
  // Two attachments in one process get different addresses, so what follows travels through shared
  // memory and not through one common pointer.
  ASSERT_NE(task_side, owner.segment());

  EXPECT_TRUE(channel_send(owner.segment()->control_in, "<suspend/>"));
  char buffer[1024];
  ASSERT_TRUE(channel_receive(task_side->control_in, buffer));
  EXPECT_STREQ("<suspend/>", buffer);
  // The receive ran on the task's attachment, yet the flag is seen cleared through the owner's;
  // this is what lets the owner send again.
  EXPECT_EQ(0, owner.segment()->control_in.full);

  EXPECT_TRUE(channel_send(task_side->status_out, "<current_cpu_time>1</current_cpu_time>"));
  ASSERT_TRUE(channel_receive(owner.segment()->status_out, buffer));
  EXPECT_STREQ("<current_cpu_time>1</current_cpu_time>", buffer);
  // Channels are at their fixed offsets.
  EXPECT_EQ(5 * 1024,
            reinterpret_cast<char*>(&task_side->status_out) - reinterpret_cast<char*>(task_side));
  EXPECT_EQ(0, detach_segment(task_side));
}

TEST(ChannelTest, SegmentAndMappedFileAreOpenToTheirOwnerOnly) {
  CLIENT_SEGMENT_OWNER by_key;
  ASSERT_EQ(0, by_key.create_with_free_key());
  // Size 0 without IPC_CREAT only looks up an existing segment, so this is the id of the one the
  // owner made.
  int id = shmget(by_key.key(), 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds segment_status;
  ASSERT_EQ(0, shmctl(id, IPC_STAT, &segment_status));
  // The mask leaves just the permission bits, since the kernel keeps status bits in the same mode
  // field.
  EXPECT_EQ(0600, segment_status.shm_perm.mode & 0777);

  TEMP_DIR dir;
  std::string mapped = dir.file("quarn_mmap_file");
  CLIENT_SEGMENT_OWNER by_file;
  ASSERT_EQ(0, by_file.create_file(mapped.c_str()));
  struct stat file_status;
  ASSERT_EQ(0, stat(mapped.c_str(), &file_status));
  EXPECT_EQ(0600u, file_status.st_mode & 0777);
}

TEST(ChannelTest, SecondSendWithoutReceiveIsRefusedAndFirstMessageStays) {
  // The channel functions need no real segment: zeroed memory is a set of empty channels.
  CLIENT_SEGMENT segment = {};
  EXPECT_TRUE(channel_send(segment.heartbeat_in, "first"));
  // Nothing has received "first", so the flag is still set and the send must fail without touching
  // the text.
  EXPECT_FALSE(channel_send(segment.heartbeat_in, "second"));
  char buffer[1024];
  ASSERT_TRUE(channel_receive(segment.heartbeat_in, buffer));
  EXPECT_STREQ("first", buffer);
}

TEST(ChannelTest, ReceiveOnEmptyChannelLeavesBufferAlone) {
  CLIENT_SEGMENT segment = {};
  char buffer[1024] = "untouched";
  EXPECT_FALSE(channel_receive(segment.trickle_in, buffer));
  EXPECT_STREQ("untouched", buffer);
}

TEST(ChannelTest, LongMessageIsCutTo1022Characters) {
  CLIENT_SEGMENT segment = {};
  std::string text(1500, 'x');
  ASSERT_TRUE(channel_send(segment.graphics_out, text.c_str()));
  char buffer[1024];
  ASSERT_TRUE(channel_receive(segment.graphics_out, buffer));
  // Of a 1024-byte channel 1022 characters are kept, which leaves two bytes, room for the flag and
  // a terminating null.
  EXPECT_EQ(std::string(1022, 'x'), buffer);
}

TEST(ChannelTest, MappedFileIsSharedWithTheTask) {
  TEMP_DIR dir;
  CLIENT_SEGMENT_OWNER owner;
  std::string path = dir.file("quarn_mmap_file");
  ASSERT_EQ(0, owner.create_file(path.c_str()));
  // A file-backed segment has no System V key, and -1 stands for that.
  EXPECT_EQ(-1, owner.key());
  CLIENT_SEGMENT* task_side = nullptr;
  ASSERT_EQ(0, map_segment_file(path.c_str(), task_side));
  EXPECT_TRUE(channel_send(task_side->trickle_out, "<have_new_trickle_up/>\n"));
  char buffer[1024];
  ASSERT_TRUE(channel_receive(owner.segment()->trickle_out, buffer));
  EXPECT_STREQ("<have_new_trickle_up/>\n", buffer);
  EXPECT_EQ(0, unmap_segment(task_side, CLIENT_SEGMENT_SIZE));
  owner.remove();
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(ChannelTest, SegmentThatIsNotThereIsRefused) {
  TEMP_DIR dir;
  // A non-null start value makes the later nullptr checks meaningful: a failed call has to reset
  // the caller's pointer.
  CLIENT_SEGMENT* segment = reinterpret_cast<CLIENT_SEGMENT*>(1);
  EXPECT_EQ(ERR_SHMGET, map_segment_file(dir.file("quarn_mmap_file").c_str(), segment));
  EXPECT_EQ(nullptr, segment);
  dir.write("quarn_mmap_file", "");
  EXPECT_EQ(ERR_SHMGET, map_segment_file(dir.file("quarn_mmap_file").c_str(), segment));
  EXPECT_EQ(nullptr, segment);

  // A key of a removed segment.
  CLIENT_SEGMENT_OWNER owner;
  ASSERT_EQ(0, owner.create_with_free_key());
  // The key is noted while the owner still holds the segment, because the attach after remove()
  // needs it.
  int key = owner.key();
  owner.remove();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_SHMGET, attach_segment_by_key(key, segment));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("shmget in attach_shmem"));
}

// A 100-byte quarn_mmap_file used to be mapped, and the first progress
// report wrote into whatever mapping followed it: a file or System V
// segment shorter than the eight channels is refused like an empty one.
TEST(ChannelTest, SegmentShorterThanTheChannelsIsRefused) {
  TEMP_DIR dir;
  const std::string path = dir.file("quarn_mmap_file");
  // The last size, 8191, is the boundary: one byte short is refused just like one byte in total.
  for (size_t size : {size_t{1}, size_t{100}, size_t{CLIENT_SEGMENT_SIZE - 1}}) {
    SCOPED_TRACE(size);
    dir.write("quarn_mmap_file", std::string(size, '\0'));
    CLIENT_SEGMENT* segment = reinterpret_cast<CLIENT_SEGMENT*>(1);
    EXPECT_EQ(ERR_SHMGET, map_segment_file(path.c_str(), segment));
    EXPECT_EQ(nullptr, segment);
  }

  // The kernel gives a System V segment whole pages, so 8191 bytes would have room for 8192; the
  // refusal has to go by the size asked for at creation.
  for (size_t size : {size_t{100}, size_t{CLIENT_SEGMENT_SIZE - 1}}) {
    SCOPED_TRACE(size);
    int key = 0;
    int id = -1;
    // A free key of our own, made the way the client makes its segment.
    for (int attempt = 0; attempt < 1000 && id < 0; ++attempt) {
      key = 0x52000000 | ((getpid() * 7919 + attempt) & 0x00FFFFFF);
      // IPC_EXCL makes a key already in use fail, which leaves id at -1 and sends the loop on to
      // the next key.
      id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    }
    ASSERT_GE(id, 0);
    CLIENT_SEGMENT* segment = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_segment_by_key(key, segment));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("fewer than the 8192"));
    EXPECT_EQ(nullptr, segment);
    // A System V segment outlives the process that made it, so it has to be removed by hand.
    shmctl(id, IPC_RMID, nullptr);
  }
}

TEST(ChannelTest, OwnerRefusesKeyInUse) {
  CLIENT_SEGMENT_OWNER first, second;
  ASSERT_EQ(0, first.create_with_free_key());
  // The owner must create a new segment and never join one that another owner holds under the same
  // key.
  EXPECT_EQ(ERR_SHMGET, second.create_by_key(first.key()));
  EXPECT_EQ(nullptr, second.segment());
}

}  // namespace
