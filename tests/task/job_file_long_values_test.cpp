// Over-long values in the job description and the checkpoint file: what
// fits the scanner's value buffer is kept whole, what does not is refused
// without a write past any buffer (the sanitizer build checks that), and a
// number too long to be one leaves its field alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/error_codes.h"
#include "task/checkpoint.h"
#include "task/job_file.h"

namespace {

template <typename RECORD>
int parse_text(const std::string& text, RECORD& record) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  int retval = record.parse_open_file(file);
  fclose(file);
  return retval;
}

// The longest text value the scanner takes for a string field.
constexpr size_t LONGEST_STRING = 262143;

TEST(JobFileLongValuesTest, StringsUpToTheValueBufferAreKeptWhole) {
  struct {
    const char* what;
    std::string value;
    std::string expected;
  } cases[] = {
      {"longer than any item", std::string(5000, 'o'), std::string(5000, 'o')},
      {"the longest value", std::string(LONGEST_STRING, 'o'), std::string(LONGEST_STRING, 'o')},
      {"a long CDATA section", "<![CDATA[" + std::string(200000, 'c') + "]]>",
       std::string(200000, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VBOX_JOB job;
    ASSERT_EQ(0, parse_text("<vbox_job><os_name>" + c.value +
                                "</os_name><memory_size_mb>512</memory_size_mb></vbox_job>",
                            job));
    EXPECT_EQ(c.expected, job.os_name);
    EXPECT_EQ(512, job.memory_size_mb);
  }
}

TEST(JobFileLongValuesTest, ALongerValueEndsTheDocumentWithWhatWasRead) {
  // The value does not fit, and what is left of it is too long to be an
  // item: the document reads as cut off there.
  for (const char* element : {"os_name", "completion_trigger_file", "copy_to_shared"}) {
    SCOPED_TRACE(element);
    VBOX_JOB job;
    std::string tag = element;
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_text("<vbox_job><job_duration>3600</job_duration><" + tag + ">" +
                             std::string(LONGEST_STRING + 5000, 'x') + "</" + tag +
                             "><memory_size_mb>512</memory_size_mb></vbox_job>",
                         job));
    EXPECT_EQ(3600, job.job_duration);
    EXPECT_EQ(0, job.memory_size_mb);
    EXPECT_TRUE(job.os_name.empty());
    EXPECT_TRUE(job.completion_trigger_file.empty());
    EXPECT_TRUE(job.copy_to_shared.empty());
  }
}

TEST(JobFileLongValuesTest, ANumberTooLongToBeOneLeavesItsField) {
  // 400 digits are out of range for any number: the element is logged
  // and left alone, and the elements after it are read.
  const std::string digits(400, '7');
  VBOX_JOB job;
  ASSERT_EQ(0,
            parse_text("<vbox_job><pf_host_port>" + digits +
                           "</pf_host_port>"
                           "<memory_size_mb>" +
                           digits + "</memory_size_mb><pf_guest_port>80</pf_guest_port></vbox_job>",
                       job));
  EXPECT_EQ(0, job.pf_host_port);
  EXPECT_EQ(0, job.memory_size_mb);
  EXPECT_EQ(80, job.pf_guest_port);

  VBOX_CHECKPOINT checkpoint;
  ASSERT_EQ(0, parse_text("<vbox_checkpoint><elapsed_time>" + digits +
                              "</elapsed_time>"
                              "<cpu_time>12.5</cpu_time></vbox_checkpoint>",
                          checkpoint));
  EXPECT_EQ(0, checkpoint.elapsed_time);
  EXPECT_EQ(12.5, checkpoint.cpu_time);
}

}  // namespace
