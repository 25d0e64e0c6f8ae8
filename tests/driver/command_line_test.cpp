// hyperwarden's command line.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/driver_fixture.h"

namespace {

COMMAND_LINE parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "hyperwarden");
  return parse_command_line(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CommandLine, OptionsAndTheirValues) {
  struct {
    std::vector<const char*> arguments;
    double trickle;
    double cpus;
    double memory;
    int image;
    bool register_only;
  } cases[] = {
      {{}, 0, 0, 0, 0, false},
      {{"--trickle", "5", "--nthreads", "2"}, 5, 2, 0, 0, false},
      {{"--memory_size_mb", "4096.2", "--vmimage", "7"}, 0, 0, 4096.2, 7, false},
      {{"--register_only"}, 0, 0, 0, 0, true},
      {{"--nthreads", "lots"}, 0, 0, 0, 0, false},  // not a number gives 0
      {{"unknown", "--nthreads", "3", "extra"}, 0, 3, 0, 0, false},
      // A value that is itself an option name is taken by the later options
      // of the same round.
      {{"--trickle", "--nthreads", "4"}, 0, 4, 0, 0, false},
      // An option with nothing after it is ignored.
      {{"--trickle", "5", "--nthreads"}, 5, 0, 0, 0, false},
      {{"--vmimage"}, 0, 0, 0, 0, false},
      // The last occurrence wins.
      {{"--nthreads", "2", "--nthreads", "6"}, 0, 6, 0, 0, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* argument : c.arguments) shown += std::string(argument) + " ";
    SCOPED_TRACE(shown);
    COMMAND_LINE options = parse(c.arguments);
    EXPECT_EQ(options.trickle_interval, c.trickle);
    EXPECT_EQ(options.requested_cpus, c.cpus);
    EXPECT_EQ(options.requested_memory_mb, c.memory);
    EXPECT_EQ(options.vm_image_index, c.image);
    EXPECT_EQ(options.register_only, c.register_only);
  }
}

}  // namespace

namespace {

// --trickle -5 used to send an elapsed-time trickle on every pass, and
// --nthreads -2 made a CPU count of "-2" that failed the build: each
// negative (or non-finite) value is refused with a WARNING that names the
// option, and the option counts as not given.
TEST(CommandLine, NegativeOrNonFiniteValuesAreRefusedWithAWarning) {
  struct {
    std::vector<const char*> arguments;
    const char* option;  // named by the warning
    double trickle;
    double cpus;
    double memory;
    int image;
  } cases[] = {
      {{"--trickle", "-5"}, "--trickle", 0, 0, 0, 0},
      {{"--nthreads", "-2", "--trickle", "5"}, "--nthreads", 5, 0, 0, 0},
      {{"--memory_size_mb", "-4096"}, "--memory_size_mb", 0, 0, 0, 0},
      {{"--vmimage", "-3", "--nthreads", "2"}, "--vmimage", 0, 2, 0, 0},
      {{"--trickle", "nan"}, "--trickle", 0, 0, 0, 0},
      {{"--memory_size_mb", "inf"}, "--memory_size_mb", 0, 0, 0, 0},
      // The last occurrence still wins when it is the bad one.
      {{"--nthreads", "4", "--nthreads", "-1"}, "--nthreads", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* argument : c.arguments) shown += std::string(argument) + " ";
    SCOPED_TRACE(shown);
    CAPTURED_LOG log;
    COMMAND_LINE options = parse(c.arguments);
    EXPECT_EQ(options.trickle_interval, c.trickle);
    EXPECT_EQ(options.requested_cpus, c.cpus);
    EXPECT_EQ(options.requested_memory_mb, c.memory);
    EXPECT_EQ(options.vm_image_index, c.image);
    EXPECT_EQ(log.count("WARNING: Value '"), 1) << log.text();
    EXPECT_TRUE(log.has(std::string("' of ") + c.option + " is not a number of 0 or more"))
        << log.text();
  }
  // 0 and positive values pass without a word.
  CAPTURED_LOG log;
  parse({"--trickle", "0", "--nthreads", "2", "--memory_size_mb", "-0"});
  EXPECT_FALSE(log.has("WARNING")) << log.text();
}

}  // namespace
