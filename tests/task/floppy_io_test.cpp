// The floppy channel: host and guest sides on one image file, the layout of
// the image, the sticky error state and the synchronised waits (in fake time).
#include "task/floppy_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/clock.h"

using namespace FloppyIONS;

namespace {

// The image holds two message regions of 14335 bytes and then one control byte for each direction:
// 2 * 14335 = 28670, so the control bytes sit at 28670 and 28671 and the size is 28672. These are
// written out as literals, so a change of the channel's layout shows up as failures here.
constexpr int IMAGE = 28672;
constexpr int HOST_OUT_CONTROL = 28670;
constexpr int GUEST_OUT_CONTROL = 28671;

// Time that moves only when the channel sleeps; each sleep may let the
// "other side" act.
struct STEPPING_CLOCK : CLOCK {
  double t = 1000.0;
  int sleeps = 0;
  std::function<void()> on_sleep;
  double now() override { return t; }
  // Time and count move before the hook runs, so a hook that tests sleeps == 3 acts during the
  // third sleep. The check for an empty hook is needed because calling an empty std::function
  // throws.
  void sleep(double seconds) override {
    t += seconds;
    ++sleeps;
    if (on_sleep) on_sleep();
  }
};

// Each test gets its own directory, and image_ names a file that does not exist until the test or
// a channel creates it.
class FloppyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/hw_floppy_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/floppy.img";
  }
  void TearDown() override {
    // rmdir() removes only an empty directory, so the image goes first; a test that makes other
    // files in dir_ must remove them itself.
    unlink(image_.c_str());
    rmdir(dir_.c_str());
  }

  // Reads the file through a stream of its own while channels may still have it open, so it shows
  // what has really reached the file. An image that cannot be opened gives an empty vector.
  std::vector<unsigned char> image_bytes() const {
    std::ifstream in(image_, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string& content) const {
    std::ofstream out(image_, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::string dir_;
  std::string image_;
};

TEST_F(FloppyTest, OpeningWithoutFlagsMakesAZeroImageAndTruncatesOldContent) {
  // The old content is longer than an image and has no zero bytes, so the size check proves the
  // truncation and the count proves the zero fill.
  write_file(std::string(40000, 'x'));
  FloppyIO host(image_.c_str());
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error, 0);
  auto bytes = image_bytes();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(IMAGE));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), IMAGE);
}

TEST_F(FloppyTest, NewImageIsReadableByItsOwnerOnly) {
  FloppyIO host(image_.c_str());
  ASSERT_TRUE(host.ready());
  struct stat image_status;
  ASSERT_EQ(stat(image_.c_str(), &image_status), 0);
  EXPECT_EQ(image_status.st_mode & 0777, 0600u);
}

TEST_F(FloppyTest, LayoutOfBothSides) {
  FloppyIO host(image_.c_str());
  // The host must open first, since its open without flags wipes the image. F_NOCREATE and
  // F_NOINIT together let the guest join without erasing it, and F_CLIENT swaps the input and
  // output sides.
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  struct {
    const FloppyIO& side;
    int in_off, out_off, in_ctl, out_ctl;
  } sides[] = {
      {host, 14335, 0, 28671, 28670},
      {guest, 0, 14335, 28670, 28671},
  };
  for (const auto& s : sides) {
    EXPECT_EQ(s.side.input_offset, s.in_off);
    EXPECT_EQ(s.side.output_offset, s.out_off);
    EXPECT_EQ(s.side.input_control_offset, s.in_ctl);
    EXPECT_EQ(s.side.output_control_offset, s.out_ctl);
    EXPECT_EQ(s.side.input_size, 14335);
    EXPECT_EQ(s.side.output_size, 14335);
    EXPECT_EQ(s.side.image_size, IMAGE);
    EXPECT_EQ(s.side.timeout, 5);
    EXPECT_FALSE(s.side.use_sync);
  }
}

TEST_F(FloppyTest, HostSendsAndGuestReceivesOnOneImage) {
  FloppyIO host(image_.c_str());
  EXPECT_EQ(host.send("abc"), 3);

  auto bytes = image_bytes();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(IMAGE));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "abc");
  EXPECT_TRUE(std::all_of(bytes.begin() + 3, bytes.begin() + 14335, [](auto b) { return b == 0; }));
  // A sender sets its own output control byte to 1 and the receiver clears it on taking the
  // message; the synchronised waits rely on this handshake.
  EXPECT_EQ(bytes[HOST_OUT_CONTROL], 0x01);
  EXPECT_EQ(bytes[GUEST_OUT_CONTROL], 0x00);

  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  std::string got;
  EXPECT_EQ(guest.receive(got), 3);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(image_bytes()[HOST_OUT_CONTROL], 0x00);

  // And the other way: the guest answers into the second region.
  EXPECT_EQ(guest.send("reply"), 5);
  bytes = image_bytes();
  EXPECT_EQ(std::string(bytes.begin() + 14335, bytes.begin() + 14340), "reply");
  EXPECT_EQ(bytes[GUEST_OUT_CONTROL], 0x01);
  EXPECT_EQ(host.receive(got), 5);
  EXPECT_EQ(got, "reply");
  EXPECT_EQ(image_bytes()[GUEST_OUT_CONTROL], 0x00);
}

TEST_F(FloppyTest, LongTextIsCutSoTheRegionStaysTerminated) {
  FloppyIO host(image_.c_str());
  // One byte of the 14335 is kept for the terminating zero, so 14334 characters fit, and send()
  // returns the number stored, not the length it was given.
  EXPECT_EQ(host.send(std::string(20000, 'm')), 14334);
  auto bytes = image_bytes();
  EXPECT_EQ(bytes[14333], 'm');
  EXPECT_EQ(bytes[14334], 0);
  EXPECT_EQ(bytes[14335], 0);  // the guest's region is untouched

  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  std::string got;
  EXPECT_EQ(guest.receive(got), 14334);
  EXPECT_EQ(got, std::string(14334, 'm'));
}

TEST_F(FloppyTest, ShorterMessageAfterLongerOneLeavesNoTail) {
  FloppyIO host(image_.c_str());
  host.send("a longer first message");
  // If the rest of the region were not cleared, the guest would read "shortger first message".
  host.send("short");
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  EXPECT_EQ(guest.receive(), "short");
}

TEST_F(FloppyTest, ReceiveWithoutSyncTakesWhateverIsThere) {
  FloppyIO host(image_.c_str());
  std::string got = "unchanged";
  // Without F_SYNCHRONIZED an empty region is a successful receive of length 0, and the caller's
  // string is overwritten with an empty one.
  EXPECT_EQ(host.receive(got), 0);
  EXPECT_EQ(got, "");
}

TEST_F(FloppyTest, ProcessWideReceiveKeepsTheLastMessageAfterAFailure) {
  FloppyIO host(image_.c_str());
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  host.send("first");
  EXPECT_EQ(guest.receive(), "first");
  guest.set_error(-2, "forced");
  // The returned text alone does not reveal the failure: a caller of this overload has to check
  // ready() or error to tell an old message from a new one.
  EXPECT_EQ(guest.receive(), "first");
}

TEST_F(FloppyTest, NoCreateKeepsAnExistingImageAndCreatesAMissingOne) {
  {
    FloppyIO host(image_.c_str());
    host.send("kept");
  }
  {
    FloppyIO reopened(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
    EXPECT_EQ(reopened.receive(), "kept");
  }
  {
    // F_NOCREATE alone still zeroes the existing image, so "kept" is lost here; only F_NOINIT
    // preserves the content.
    FloppyIO zeroing(image_.c_str(), F_NOCREATE);
    auto bytes = image_bytes();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), IMAGE);
  }
  unlink(image_.c_str());
  // A new file is zero-filled even when F_NOINIT asks otherwise.
  FloppyIO created(image_.c_str(), F_NOCREATE | F_NOINIT);
  EXPECT_TRUE(created.ready());
  EXPECT_EQ(image_bytes().size(), static_cast<size_t>(IMAGE));
}

TEST_F(FloppyTest, FailedOpenIsStickyAndWrapsTheErrorText) {
  const std::string missing = dir_ + "/no/such/dir/floppy.img";
  struct {
    int flags;
    const char* open_text;
  } cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
       "was specified!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    FloppyIO channel(missing.c_str(), c.flags);
    EXPECT_FALSE(channel.ready());
    EXPECT_EQ(channel.error, -3);
    EXPECT_EQ(channel.error_text, c.open_text);

    // Each call on a failed channel replaces the code with -4 and wraps the previous text once
    // more, so the original cause stays readable in the innermost brackets.
    EXPECT_EQ(channel.send("x"), -4);
    EXPECT_EQ(channel.error_text, std::string("Stream is not ready! (") + c.open_text + ")");
    std::string got;
    EXPECT_EQ(channel.receive(got), -4);
    EXPECT_EQ(channel.error_text,
              std::string("Stream is not ready! (Stream is not ready! (") + c.open_text + "))");
    // reset() is no way out of the error state; clear_error() is.
    channel.reset();
    EXPECT_EQ(channel.error, -4);
  }
}

TEST_F(FloppyTest, ClearErrorMakesAWorkingChannelReadyAgain) {
  FloppyIO host(image_.c_str());
  host.set_error(-1, "something");
  EXPECT_FALSE(host.ready());
  EXPECT_EQ(host.send("x"), -4);
  host.clear_error();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error_text, "");
  EXPECT_EQ(host.send("x"), 1);
}

TEST_F(FloppyTest, SynchronisedSendTimesOutWithoutAPeer) {
  STEPPING_CLOCK clock;
  FloppyIO host(image_.c_str(), F_SYNCHRONIZED, &clock);
  EXPECT_EQ(host.send("hello"), -2);
  EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
  // A sleep lasts 0.25 s, so the tolerance of 0.3 allows for one polling step beyond the 5 s
  // limit.
  EXPECT_NEAR(clock.t - 1000.0, 5.0, 0.3);
  EXPECT_FALSE(host.ready());
  // The message itself was written before the wait.
  EXPECT_EQ(image_bytes()[HOST_OUT_CONTROL], 0x01);
}

TEST_F(FloppyTest, SynchronisedSendReturnsOnceThePeerTookTheMessage) {
  STEPPING_CLOCK clock;
  FloppyIO host(image_.c_str(), F_SYNCHRONIZED, &clock);
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  std::string got;
  clock.on_sleep = [&] {
    // The guest is not synchronised, so it takes the message at once and clears the byte the host
    // is polling; the host returns without a fourth sleep.
    if (clock.sleeps == 3) guest.receive(got);
  };
  EXPECT_EQ(host.send("init data"), 9);
  EXPECT_EQ(got, "init data");
  EXPECT_EQ(clock.sleeps, 3);
}

TEST_F(FloppyTest, SynchronisedReceiveWaitsForAMessage) {
  STEPPING_CLOCK clock;
  FloppyIO host(image_.c_str());
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT | F_SYNCHRONIZED, &clock);
  clock.on_sleep = [&] {
    if (clock.sleeps == 2) host.send("late");
  };
  std::string got;
  EXPECT_EQ(guest.receive(got), 4);
  EXPECT_EQ(got, "late");

  // The first receive cleared the control byte and nobody sends again, so the second one times out
  // and, unlike an empty unsynchronised receive, leaves the caller's string alone.
  clock.on_sleep = nullptr;
  std::string none = "unchanged";
  EXPECT_EQ(guest.receive(none), -2);
  EXPECT_EQ(none, "unchanged");
}

TEST_F(FloppyTest, WaitWithZeroTimeoutWaitsUntilTheByteArrives) {
  STEPPING_CLOCK clock;
  FloppyIO host(image_.c_str(), 0, &clock);
  FloppyIO guest(image_.c_str(), F_NOCREATE | F_NOINIT | F_CLIENT);
  clock.on_sleep = [&] {
    if (clock.sleeps == 100) guest.send("x");  // 25 s later, past any 5 s limit
  };
  // The arguments are the control byte's offset, the value to wait for and the timeout, where 0
  // means no limit.
  EXPECT_EQ(host.wait_for_sync(GUEST_OUT_CONTROL, 0x01, 0), 0);
  EXPECT_EQ(clock.sleeps, 100);
}

TEST_F(FloppyTest, ExceptionModeThrowsWithCodeAndText) {
  const std::string missing = dir_ + "/no/such/dir/floppy.img";
  try {
    FloppyIO channel(missing.c_str(), F_EXCEPT);
    // Reached only when the constructor does not throw; FAIL() also leaves the test function.
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
    EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
  }

  STEPPING_CLOCK clock;
  FloppyIO host(image_.c_str(), F_EXCEPT | F_SYNCHRONIZED, &clock);
  EXPECT_THROW(host.send("x"), FloppyIOException);
  // The exception comes in addition to the sticky state, so the channel still holds the code
  // afterwards.
  EXPECT_EQ(host.error, -2);
}

TEST_F(FloppyTest, ImageIsNotInheritedByChildren) {
  FloppyIO host(image_.c_str());
  char wanted[PATH_MAX];
  // The links in /proc/self/fd show resolved paths, so the image's path must be resolved too, in
  // case /tmp is itself a symbolic link.
  ASSERT_NE(realpath(image_.c_str(), wanted), nullptr);
  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    char target[PATH_MAX] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink() adds no terminator; the zeroed buffer and the size reduced by one supply it. The
    // entries "." and ".." are not links, so they fail here and are skipped.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != wanted) continue;
    ++found;
    EXPECT_TRUE(fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC);
  }
  closedir(fds);
  // Without this count the test would pass even if the loop had never met the image's descriptor.
  EXPECT_EQ(found, 1);
}

}  // namespace
