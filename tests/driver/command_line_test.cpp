// hyperwarden's command line.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <vector>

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
