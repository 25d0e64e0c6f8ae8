// The release table: every question asked on the releases where an answer
// changes, on both sides of each boundary, and on versions that are not
// numbers.
#include "hypervisor/vbox_release.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts version strings through VBOX_RELEASE and parse_vbox_version and compares the answers with
// fixed tables. The first test asks one object seven questions per version, the second checks the
// ordering those boundaries depend on, and the third checks the parsing underneath, including what
// a failed parse leaves behind. Table rows build their own object, so their order carries no
// meaning; the last test reuses one version variable on purpose.
constexpr const char* OLD_PACK = "Oracle VM VirtualBox Extension Pack";
constexpr const char* PACK = "Oracle VirtualBox Extension Pack";

// A boundary is pinned by two neighbouring rows: 4.2.0 has no bandwidth groups and 4.2.1 has them,
// so moving the limit by one release breaks a row. When adding a boundary, add the row on both
// sides. "7.0" shows that a version with two numbers is not rounded up to 7.0.0: it gets
// "GuruMeditation", where 7.0.0 gets "Stuck".
TEST(VboxRelease, EachQuestionOnTheReleasesThatMatter) {
  struct {
    const char* version;
    bool refused;
    const char* port_count;
    bool bandwidth_groups;
    // An empty string means that the release has no such switch. It is not a plain "from this
    // version on" rule: 6.1.50 has one, 6.2.0 has none, and 7.0.0 has one with another spelling.
    const char* loopback;
    bool screenshots;
    const char* guru;
    const char* pack;
  } cases[] = {
      // Versions that are not three numbers get the oldest forms.
      {"Unknown", false, "--sataportcount", false, "", false, "GuruMeditation", OLD_PACK},
      {"", false, "--sataportcount", false, "", false, "GuruMeditation", OLD_PACK},
      {"7.0", false, "--sataportcount", false, "", false, "GuruMeditation", OLD_PACK},
      {"4.1.99", false, "--sataportcount", false, "", false, "GuruMeditation", OLD_PACK},
      // Bandwidth groups after 4.2.0.
      {"4.2.0", false, "--sataportcount", false, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.1", false, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      // The refused releases, and their neighbours.
      {"4.2.5", false, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.6", true, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.7", false, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.17", false, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.18", true, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.2.19", false, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"4.3.0", true, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
      // The new port-count spelling after 4.3.0.
      {"4.3.1", false, "--portcount", true, "", false, "GuruMeditation", OLD_PACK},
      // Screenshots after 5.0.0.
      {"5.0.0", false, "--portcount", true, "", false, "GuruMeditation", OLD_PACK},
      {"5.0.1", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      // The loopback switch: 6.1.28's spelling, none between 6.1 and 7.0,
      // then 7.0's.
      {"6.0.24", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      {"6.1.0", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      {"6.1.26", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      {"6.1.27", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      {"6.1.28", false, "--portcount", true, "--natlocalhostreachable1", true, "GuruMeditation",
       OLD_PACK},
      {"6.1.50", false, "--portcount", true, "--natlocalhostreachable1", true, "GuruMeditation",
       OLD_PACK},
      {"6.2.0", false, "--portcount", true, "", true, "GuruMeditation", OLD_PACK},
      {"7.0.0", false, "--portcount", true, "--nat-localhostreachable1", true, "Stuck", OLD_PACK},
      {"7.0.14", false, "--portcount", true, "--nat-localhostreachable1", true, "Stuck", OLD_PACK},
      // The pack's new name from 7.1.
      {"7.1.0", false, "--portcount", true, "--nat-localhostreachable1", true, "Stuck", PACK},
      {"7.2.4", false, "--portcount", true, "--nat-localhostreachable1", true, "Stuck", PACK},
      {"10.0.0", false, "--portcount", true, "--nat-localhostreachable1", true, "Stuck", PACK},
      // A build suffix does not change the release.
      {"4.3.0_OSE", true, "--sataportcount", true, "", false, "GuruMeditation", OLD_PACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const VBOX_RELEASE release(c.version);
    EXPECT_EQ(release.is_refused(), c.refused);
    // The answers are C strings, so the text is compared; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(release.sata_port_count_option(), c.port_count);
    EXPECT_EQ(release.has_bandwidth_groups(), c.bandwidth_groups);
    EXPECT_STREQ(release.nat_loopback_switch(), c.loopback);
    EXPECT_EQ(release.takes_screenshots(), c.screenshots);
    EXPECT_STREQ(release.console_guru_meditation_state(), c.guru);
    EXPECT_STREQ(release.extension_pack_name(), c.pack);
  }
}

// The first field that differs decides. 7.0.14 beats 6.9.99 on the major number although both
// later fields are smaller or equal to nothing special, and 4.1.99 loses to 4.2.0 in spite of its
// 99. 10.0.0 against 9.99.99 shows that fields compare as numbers, since as text "10" sorts before
// "9". An unparsed version is not newer even than 0.0.0.
TEST(VboxRelease, NewerThanIsStrictAndFieldByField) {
  struct {
    const char* version;
    VBOX_VERSION other;
    bool newer;
  } cases[] = {
      {"7.0.14", {7, 0, 14}, false},  // equal is not newer
      {"7.0.14", {7, 0, 13}, true},  {"7.0.14", {7, 1, 0}, false}, {"7.0.14", {6, 9, 99}, true},
      {"4.3.0", {4, 2, 0}, true},    {"4.1.99", {4, 2, 0}, false}, {"10.0.0", {9, 99, 99}, true},
      {"Unknown", {0, 0, 0}, false}, {"", {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(VBOX_RELEASE(c.version).is_newer_than(c.other), c.newer);
  }
}

TEST(VboxRelease, VersionIsThreeNumbersOrUnchanged) {
  // Starts with three distinct values so that a field the parser skipped would show up in the
  // comparison below.
  VBOX_VERSION version{1, 2, 3};
  EXPECT_TRUE(parse_vbox_version("6.1.26_Ubuntu", version));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(version, (VBOX_VERSION{6, 1, 26}));
  // The version still holds 6.1.26 from the parse above, and each failed parse must leave it so: a
  // partial write from "7.0" would turn it into 7.0.26. "r7.0.14" shows that the number must stand
  // at the very start, while a suffix is accepted.
  for (const char* text : {"Unknown", "7.0", "", "r7.0.14"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_vbox_version(text, version));
    EXPECT_EQ(version, (VBOX_VERSION{6, 1, 26}));
    EXPECT_FALSE(VBOX_RELEASE(text).known());
  }
}

}  // namespace
