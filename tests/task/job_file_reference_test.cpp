// The job file reference for project teams (docs/job-file.md) against the
// parser, so that the two cannot drift apart: the reference's element
// tables name exactly the elements in the parser's own tables, the parser
// takes every documented element with a value of the documented type, and
// the reference's complete example parses without a complaint.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/slot_directory.h"
#include "task/job_file.h"

namespace {

// One row of an element table: "| `name` | type | default | effect |".
struct DOCUMENTED_ELEMENT {
  std::string name;
  std::string type;
};

// The reference, read once: the rows of its two element tables and its
// example job.
struct REFERENCE {
  std::vector<DOCUMENTED_ELEMENT> job_elements;           // "## Elements of vbox_job"
  std::vector<DOCUMENTED_ELEMENT> port_forward_elements;  // "## Inside port_forward"
  std::string example;                                    // the ```xml block
};

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

REFERENCE read_reference() {
  REFERENCE reference;
  std::ifstream in(std::string(HW_SOURCE_DIR) + "/docs/job-file.md");
  EXPECT_TRUE(in.good()) << "docs/job-file.md cannot be read";
  std::vector<DOCUMENTED_ELEMENT>* table = nullptr;
  bool in_example = false;
  std::string line;
  while (std::getline(in, line)) {
    if (in_example) {
      if (line.rfind("```", 0) == 0) {
        in_example = false;
      } else {
        reference.example += line + "\n";
      }
      continue;
    }
    if (line == "```xml") {
      EXPECT_TRUE(reference.example.empty()) << "the reference should hold one xml example";
      in_example = true;
      continue;
    }
    if (line.rfind("## ", 0) == 0) {
      table = line == "## Elements of vbox_job"  ? &reference.job_elements
              : line == "## Inside port_forward" ? &reference.port_forward_elements
                                                 : nullptr;
      continue;
    }
    if (!table || line.rfind("| `", 0) != 0) continue;
    size_t name_end = line.find('`', 3);
    size_t type_begin = line.find('|', name_end);
    size_t type_end = line.find('|', type_begin + 1);
    if (name_end == std::string::npos || type_end == std::string::npos) {
      ADD_FAILURE() << "table row not understood: " << line;
      continue;
    }
    table->push_back({line.substr(3, name_end - 3),
                      trim(line.substr(type_begin + 1, type_end - type_begin - 1))});
  }
  return reference;
}

const REFERENCE& reference() {
  static const REFERENCE read = read_reference();
  return read;
}

// Where the two name lists differ, as a readable text; empty when they hold
// the same names once each.
std::string compare_names(const std::vector<DOCUMENTED_ELEMENT>& documented,
                          const std::vector<std::string>& parsed) {
  std::ostringstream differences;
  std::map<std::string, int> count;
  for (const DOCUMENTED_ELEMENT& element : documented) count[element.name]++;
  for (const auto& [name, times] : count) {
    if (times > 1) differences << name << " is documented " << times << " times\n";
  }
  std::set<std::string> parser_set(parsed.begin(), parsed.end());
  for (const auto& [name, times] : count) {
    if (!parser_set.count(name))
      differences << name << " is documented but the parser does not know it\n";
  }
  for (const std::string& name : parsed) {
    if (!count.count(name)) differences << name << " is taken by the parser but not documented\n";
  }
  return differences.str();
}

// A value of the documented type, as the element's XML.
std::string sample_element(const DOCUMENTED_ELEMENT& element) {
  const std::string& n = element.name;
  if (element.type == "bool") return "<" + n + "/>";
  if (element.type == "int") return "<" + n + ">17</" + n + ">";
  if (element.type == "double") return "<" + n + ">12.5</" + n + ">";
  if (n == "os_name") return "<os_name>Linux26_64</os_name>";
  if (element.type == "string" || element.type == "list of strings")
    return "<" + n + ">some_name</" + n + ">";
  if (element.type == "element, repeated") {
    return "<" + n + "><host_port>7000</host_port><guest_port>80</guest_port></" + n + ">";
  }
  ADD_FAILURE() << n << " has the type '" << element.type << "', which this test does not know";
  return "";
}

class JobFileReferenceTest : public SlotDirectoryTest {
 protected:
  // Parses document as a job file; returns the parser's result and puts
  // what it logged into log.
  int parse(const std::string& document, std::string& log) {
    std::string path = slot_.write("vbox_job.xml", document);
    VBOX_JOB job;
    testing::internal::CaptureStderr();
    int result = job.parse_file(path.c_str());
    log = testing::internal::GetCapturedStderr();
    return result;
  }

  // The parser takes document whole: result 0 and not a line about it.
  void expect_taken(const std::string& document) {
    std::string log;
    EXPECT_EQ(parse(document, log), 0) << document;
    EXPECT_EQ(log, "") << document;
  }
};

TEST_F(JobFileReferenceTest, TablesNameExactlyTheParsersElements) {
  ASSERT_FALSE(reference().job_elements.empty())
      << "no element table found under '## Elements of vbox_job'";
  ASSERT_FALSE(reference().port_forward_elements.empty())
      << "no table found under '## Inside port_forward'";
  EXPECT_EQ(compare_names(reference().job_elements, job_file_element_names()), "");
  EXPECT_EQ(compare_names(reference().port_forward_elements, port_forward_element_names()), "");
}

// A job around one element with what the rules between elements ask for
// (a guest file needs the shared directory, a forwarded port the network,
// a cache disk the ISO boot), the element itself not given twice.
std::string job_around(const DOCUMENTED_ELEMENT& element) {
  std::string document = "<vbox_job>";
  for (const char* flag :
       {"enable_shared_directory", "enable_network", "enable_isocontextualization"}) {
    if (element.name != flag) document += "<" + std::string(flag) + "/>";
  }
  return document + sample_element(element) + "</vbox_job>";
}

TEST_F(JobFileReferenceTest, ParserTakesEachDocumentedElementWithItsType) {
  for (const DOCUMENTED_ELEMENT& element : reference().job_elements) {
    SCOPED_TRACE(element.name);
    expect_taken(job_around(element));
  }
  for (const DOCUMENTED_ELEMENT& element : reference().port_forward_elements) {
    SCOPED_TRACE(element.name);
    std::string rule;
    if (element.name != "host_port") rule += "<host_port>7000</host_port>";
    if (element.name != "guest_port") rule += "<guest_port>80</guest_port>";
    expect_taken("<vbox_job><enable_network/><port_forward>" + rule + sample_element(element) +
                 "</port_forward></vbox_job>");
  }
}

TEST_F(JobFileReferenceTest, ExampleJobParsesCleanly) {
  ASSERT_FALSE(reference().example.empty()) << "the reference has no ```xml example";
  expect_taken(reference().example);
}

}  // namespace
