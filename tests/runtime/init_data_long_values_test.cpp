// Over-long values in the client's init data: every text field of the
// record and of its host, proxy and preference records is cut to its
// buffer, and the elements after it are still read. (The sanitizer build
// turns any write past a field into a failure.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "runtime/init_data.h"

namespace {

int parse_text(const std::string& text, TASK_INIT_DATA& data) {
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  int retval = parse_init_data_file(file, data);
  fclose(file);
  return retval;
}

struct TEXT_FIELD {
  const char* parent;  // enclosing element inside app_init_data, or ""
  const char* name;
  char* (*field)(TASK_INIT_DATA&);
  size_t size;
};

#define OWN(f)                                                              \
  {                                                                         \
    "", #f, [](TASK_INIT_DATA& d) { return d.f; }, sizeof TASK_INIT_DATA::f \
  }
#define HOST(f)                                                                             \
  {                                                                                         \
    "host_info", #f, [](TASK_INIT_DATA& d) { return d.host_info.f; }, sizeof HOST_RECORD::f \
  }
#define PROXY(f)                                                                                 \
  {                                                                                              \
    "proxy_info", #f, [](TASK_INIT_DATA& d) { return d.proxy_info.f; }, sizeof PROXY_SETTINGS::f \
  }
#define PREFS(f)                                                                  \
  {                                                                               \
    "global_preferences", #f, [](TASK_INIT_DATA& d) { return d.global_prefs.f; }, \
        sizeof GLOBAL_PREFS::f                                                    \
  }

const TEXT_FIELD TEXT_FIELDS[] = {
    OWN(app_name),
    OWN(symstore),
    OWN(acct_mgr_url),
    OWN(user_name),
    OWN(team_name),
    OWN(project_dir),
    OWN(wu_name),
    OWN(result_name),
    OWN(authenticator),
    OWN(gpu_type),
    HOST(domain_name),
    HOST(ip_addr),
    HOST(host_cpid),
    HOST(p_vendor),
    HOST(p_model),
    HOST(p_features),
    HOST(os_name),
    HOST(os_version),
    HOST(virtualbox_version),
    PROXY(http_server_name),
    PROXY(http_user_name),
    PROXY(http_user_passwd),
    PROXY(socks_server_name),
    PROXY(socks5_user_name),
    PROXY(socks5_user_passwd),
    PROXY(no_proxy),
    PREFS(source_project),
    PREFS(source_scheduler),
};

// The element holding value, inside its parent, between two slot elements
// that show whether the parse went on past it.
std::string document_with(const TEXT_FIELD& f, const std::string& value) {
  std::string element = std::string("<") + f.name + ">" + value + "</" + f.name + ">\n";
  if (*f.parent) element = std::string("<") + f.parent + ">\n" + element + "</" + f.parent + ">\n";
  return "<app_init_data>\n<slot>4</slot>\n" + element +
         "<shm_key>77</shm_key>\n</app_init_data>\n";
}

TEST(InitDataLongValuesTest, EveryTextFieldIsCutToItsBuffer) {
  // Longer than every field, short enough to be one value for the scanner.
  const std::string value(4000, 'v');
  for (const TEXT_FIELD& f : TEXT_FIELDS) {
    SCOPED_TRACE(f.name);
    TASK_INIT_DATA data;
    ASSERT_EQ(0, parse_text(document_with(f, value), data));
    EXPECT_EQ(std::string(f.size - 1, 'v'), f.field(data));
    EXPECT_EQ(4, data.slot);
    EXPECT_EQ(77, data.shm_key);
  }
}

TEST(InitDataLongValuesTest, EscapedNamesAreCutBeforeTheirSecondDecoding) {
  // user_name is decoded once more after it is cut: a reference cut in
  // half stays as it is, and the text stays inside the field.
  std::string value(250, 'u');
  value += "&amp;amp;&amp;lt;&amp;#65;";
  TASK_INIT_DATA data;
  ASSERT_EQ(
      0, parse_text("<app_init_data><user_name>" + value + "</user_name></app_init_data>", data));
  EXPECT_LT(strlen(data.user_name), sizeof data.user_name);
  EXPECT_EQ(0, std::string(data.user_name).rfind(std::string(250, 'u'), 0));
}

TEST(InitDataLongValuesTest, TheLongestPathFitsAndALongerValueIsDropped) {
  TASK_INIT_DATA data;
  const std::string longest(4095, 'q');
  ASSERT_EQ(
      0, parse_text("<app_init_data><quarn_dir>" + longest + "</quarn_dir></app_init_data>", data));
  EXPECT_EQ(longest, data.quarn_dir);

  // A value the scanner cannot hold is not taken at all: its element is
  // skipped whole and the elements after it are read.
  ASSERT_EQ(0, parse_text("<app_init_data><slot>6</slot><quarn_dir>" + std::string(20000, 'q') +
                              "</quarn_dir><shm_key>5</shm_key></app_init_data>",
                          data));
  EXPECT_EQ(6, data.slot);
  EXPECT_EQ(5, data.shm_key);
  EXPECT_STREQ("", data.quarn_dir);
}

TEST(InitDataLongValuesTest, ATagTooLongForTheScannerEndsTheDocument) {
  TASK_INIT_DATA data;
  EXPECT_EQ(ERR_XML_SYNTAX,
            parse_text("<app_init_data><" + std::string(5000, 't') + ">1</app_init_data>", data));
}

}  // namespace
