// The log line beside a finish with a VirtualBox result code.
#include "driver/task_end.h"

#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace {

// A finish with VirtualBox's code used to show only the large negative
// decimal, which nobody can look up: the code in hexadecimal and its name
// stand beside it; the guest's statuses and hyperwarden's own codes get no
// such line.
TEST(FinishStatusLog, VirtualBoxCodesAreNamedInHexadecimal) {
  struct {
    int status;
    const char* line;  // nullptr: no line
  } cases[] = {
      {-2135228411,
       "NOTE: Finish status -2135228411 is VirtualBox's result code 0x80BB0005 VBOX_E_IPRT_ERROR."},
      {-2135228412,
       "NOTE: Finish status -2135228412 is VirtualBox's result code 0x80BB0004 VBOX_E_FILE_ERROR."},
      {-2147467259,
       "NOTE: Finish status -2147467259 is VirtualBox's result code 0x80004005 NS_ERROR_FAILURE."},
      // Unknown, but still a COM failure code: the hexadecimal alone.
      {-2135228160, "NOTE: Finish status -2135228160 is VirtualBox's result code 0x80BB0100."},
      {0, nullptr},
      {7, nullptr},
      {194, nullptr},
      {-108, nullptr},
      {-148, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CAPTURED_LOG log;
    log_finish_status(c.status);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
