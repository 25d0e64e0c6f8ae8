// The client simulator's command line: schedule events, options, the
// init-data fields they set, and the transcript's JSON quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/init_data.h"
#include "tests/support/temp_dir.h"
#include "tools/client_sim/init_fields.h"
#include "tools/client_sim/schedule.h"
#include "tools/client_sim/sim_options.h"
#include "tools/client_sim/transcript.h"

namespace {

// Tests how the simulator's text input becomes data, without starting a task. Event texts turn
// into SCHEDULE_EVENT records, argument words into SIM_OPTIONS, and name and value pairs into
// fields of TASK_INIT_DATA. The parsers share one convention, a bool result plus an error string
// that explains a refusal, so the tables check both. Schedules also reach the options through
// --schedule, and init settings are kept there as pairs of the kind apply_init_setting takes. The
// last test covers json_quote, including bytes that are not valid UTF-8.
TEST(ClientSimSchedule, ParsesEventsInBothForms) {
  // A colon or a blank may separate time and action, and outer blanks are dropped. Arguments split
  // at blanks, so the longer reread_app_info row gives two. A send is different: it splits once
  // after the channel and keeps the rest as one argument.
  struct {
    const char* text;
    double at;
    SIM_ACTION action;
    std::vector<std::string> args;
  } cases[] = {
      {"5:suspend", 5, SIM_ACTION::SUSPEND, {}},
      {"2.5 resume", 2.5, SIM_ACTION::RESUME, {}},
      {"  0:quit  ", 0, SIM_ACTION::QUIT, {}},
      {"7:abort", 7, SIM_ACTION::ABORT, {}},
      {"1:network_available", 1, SIM_ACTION::NETWORK_AVAILABLE, {}},
      {"3:reread_app_info", 3, SIM_ACTION::REREAD_APP_INFO, {}},
      {"3:reread_app_info ncpus=2 cpu_usage_limit=50",
       3,
       SIM_ACTION::REREAD_APP_INFO,
       {"ncpus=2", "cpu_usage_limit=50"}},
      {"4:suspend_network", 4, SIM_ACTION::SUSPEND_NETWORK, {}},
      {"4:resume_network", 4, SIM_ACTION::RESUME_NETWORK, {}},
      {"1:wss nan", 1, SIM_ACTION::WSS, {"nan"}},
      {"1:max_wss 2e9", 1, SIM_ACTION::MAX_WSS, {"2e9"}},
      {"9:stop_heartbeat", 9, SIM_ACTION::STOP_HEARTBEAT, {}},
      {"9:start_heartbeat", 9, SIM_ACTION::START_HEARTBEAT, {}},
      {"6:trickle_down", 6, SIM_ACTION::TRICKLE_DOWN, {}},
      {"6:stop_draining", 6, SIM_ACTION::STOP_DRAINING, {}},
      {"6:start_draining", 6, SIM_ACTION::START_DRAINING, {}},
      // The text of a send keeps its inner blanks.
      {"8:send control_in <suspend/> <resume/>",
       8,
       SIM_ACTION::SEND,
       {"control_in", "<suspend/> <resume/>"}},
  };
  for (const auto& c : cases) {
    // A fresh event for each row keeps the arguments of one row from showing up in the next.
    SCHEDULE_EVENT event;
    std::string error;
    ASSERT_TRUE(parse_schedule_event(c.text, event, error)) << c.text << ": " << error;
    // Exact comparison works because 2.5 and the whole numbers have exact double values.
    EXPECT_EQ(event.at, c.at) << c.text;
    EXPECT_EQ(event.action, c.action) << c.text;
    EXPECT_EQ(event.args, c.args) << c.text;
  }
}

TEST(ClientSimSchedule, RefusesBadEvents) {
  const char* cases[] = {
      "suspend",               // no time
      "x:suspend",             // time not a number
      "-1:suspend",            // negative time
      "inf:suspend",           // not finite
      "5:dance",               // unknown action
      "5:",                    // no action
      "5:wss",                 // missing value
      "5:wss 1 2",             // too many values
      "5:suspend now",         // arguments where none are taken
      "5:send bogus_in text",  // not a channel the client writes
      "5:send control_in",     // no text
  };
  for (const char* text : cases) {
    SCHEDULE_EVENT event;
    // 42 is a marker that appears in none of the texts. A parser that stored the time before it
    // found the fault, as in "5:dance", would leave 5 here.
    event.at = 42;
    std::string error;
    EXPECT_FALSE(parse_schedule_event(text, event, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(event.at, 42) << text << ": the event must stay unchanged";
  }
}

TEST(ClientSimSchedule, ListAndScriptSortByTimeKeepingTheGivenOrder) {
  TEMP_DIR dir;
  // Covers what a script may hold besides events: whole comment lines, empty lines and a comment
  // after an event, with both separators in use.
  const std::string script = dir.write("events.txt",
                                       "# a comment line\n"
                                       "\n"
                                       "2 resume   # trailing comment\n"
                                       "1:reread_app_info ncpus=2\n");
  std::vector<SCHEDULE_EVENT> events;
  std::string error;
  // Empty items between or after commas are skipped, and blanks around an item do not matter, so
  // this list holds two events.
  ASSERT_TRUE(parse_schedule_list("2:suspend,, 1:quit ,", events, error)) << error;
  // Reading the script adds to the events already in the vector. Before the sort the order is
  // suspend at 2, quit at 1, resume at 2, reread_app_info at 1.
  ASSERT_TRUE(read_schedule_script(script, events, error)) << error;
  // The sort has to be stable. At time 1 quit from the list stays ahead of reread_app_info from
  // the script, and at time 2 suspend stays ahead of resume.
  sort_schedule(events);
  std::vector<std::string> order;
  for (const SCHEDULE_EVENT& event : events) order.push_back(action_name(event.action));
  EXPECT_EQ(order, (std::vector<std::string>{"quit", "reread_app_info", "suspend", "resume"}));
}

TEST(ClientSimSchedule, ScriptErrorsNameTheLine) {
  TEMP_DIR dir;
  const std::string script = dir.write("events.txt", "1:suspend\n\n3:fly\n");
  std::vector<SCHEDULE_EVENT> events;
  std::string error;
  EXPECT_FALSE(read_schedule_script(script, events, error));
  EXPECT_NE(error.find("events.txt:3:"), std::string::npos) << error;
  // A script that cannot be opened is an error, not an empty schedule.
  EXPECT_FALSE(read_schedule_script(dir.file("missing.txt"), events, error));
}

// Parses a command line given as words (argv[0] added).
bool parse(std::vector<std::string> words, SIM_OPTIONS& options, std::string& error) {
  // Inserting moves the strings, which can invalidate pointers to their text, so argv is filled
  // only afterwards.
  words.insert(words.begin(), "quarn_client_sim");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // The argv pointers lead into words, which is destroyed on return, so options must hold copies
  // of whatever it keeps.
  return parse_sim_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(ClientSimOptions, ReadsAFullCommandLine) {
  SIM_OPTIONS options;
  std::string error;
  // Mixes the forms a value can take: as the next word, after an equals sign, or left out for a
  // flag.
  ASSERT_TRUE(parse({"--slot",
                     "/tmp/slot",
                     "--task",
                     "bin/task",
                     "--file",
                     "/data/job.xml=vbox_job.xml",
                     "--soft-link-file",
                     "/data/disk.vdi",
                     "--symlink-file=/data/a=b=c.iso",
                     "--shm-key",
                     "-1",
                     "--client-pid",
                     "self",
                     "--ncpus",
                     "4",
                     "--vbox-window",
                     "--using-sandbox",
                     "0",
                     "--cpu-usage-limit=50",
                     "--no-heartbeat-after",
                     "12",
                     "--schedule",
                     "9:resume,3:suspend",
                     "--drain-interval",
                     "2",
                     "--upload-status",
                     "3",
                     "--upload-status",
                     "out.zip=-5",
                     "--time-limit",
                     "30",
                     "--transcript",
                     "-",
                     "--",
                     "--trickle",
                     "x"},
                    options, error))
      << error;
  EXPECT_EQ(options.slot_dir, "/tmp/slot");
  // Only the ends of the path are checked, because the part in front of bin/task depends on the
  // directory the test runs in.
  EXPECT_EQ(options.task_program.back(), 'k');
  EXPECT_EQ(options.task_program[0], '/')
      << "a relative path is made absolute before the task's chdir";
  // The three file options fill one list in the order given, each with its own kind.
  ASSERT_EQ(options.files.size(), 3u);
  EXPECT_EQ(options.files[0].kind, SIM_FILE::COPY);
  EXPECT_EQ(options.files[0].source, "/data/job.xml");
  EXPECT_EQ(options.files[0].name, "vbox_job.xml");
  EXPECT_EQ(options.files[1].kind, SIM_FILE::SOFT_LINK);
  // Without =NAME the last part of the source path becomes the name in the slot.
  EXPECT_EQ(options.files[1].name, "disk.vdi");
  EXPECT_EQ(options.files[2].kind, SIM_FILE::SYMLINK);
  // Source and name are divided at the last equals sign, so /data/a=b=c.iso gives /data/a=b and
  // c.iso. A source path may therefore contain equals signs itself.
  EXPECT_EQ(options.files[2].source, "/data/a=b");
  EXPECT_EQ(options.files[2].name, "c.iso");
  EXPECT_TRUE(options.shm_key_given);
  EXPECT_EQ(options.shm_key, -1);
  // The five are client-pid, ncpus, vbox-window, using-sandbox and cpu-usage-limit, in command
  // line order. The indexes below depend on that order. --shm-key is not among them, as it has a
  // field of its own.
  ASSERT_EQ(options.init_settings.size(), 5u);
  EXPECT_EQ(options.init_settings[0].field, "client-pid");
  // --vbox-window is followed by another option, which must not be taken as its value.
  // --using-sandbox is followed by 0 and does take it.
  EXPECT_EQ(options.init_settings[2].value, "1") << "a flag given alone means on";
  EXPECT_EQ(options.init_settings[3].value, "0");
  EXPECT_EQ(options.init_settings[4].value, "50");
  EXPECT_EQ(options.heartbeat_stop_after, 12);
  ASSERT_EQ(options.schedule.size(), 2u);
  EXPECT_EQ(options.schedule[0].action, SIM_ACTION::SUSPEND) << "sorted by time";
  EXPECT_EQ(options.drain_interval, 2);
  // --upload-status is given twice with different meanings: a bare number sets the general status,
  // NAME=STATUS sets that of one file. Neither replaces the other.
  EXPECT_EQ(options.upload_status, 3);
  EXPECT_EQ(options.upload_status_by_name.at("out.zip"), -5);
  EXPECT_EQ(options.time_limit, 30);
  EXPECT_EQ(options.transcript_path, "-");
  // Everything after the bare -- belongs to the task, even a word that looks like an option.
  EXPECT_EQ(options.task_args, (std::vector<std::string>{"--trickle", "x"}));
}

TEST(ClientSimOptions, RefusesBadCommandLines) {
  // Apart from the rows about missing --slot, --task or its value, a row has both and a single
  // fault, so the message fragment shows which check refused it. Settings inside a schedule are
  // checked while parsing: ncpus=x fails here, not when the event falls due at time 1.
  struct {
    std::vector<std::string> words;
    const char* message;  // part of the error
  } cases[] = {
      {{"--task", "t"}, "--slot"},
      {{"--slot", "s"}, "--task"},
      {{"--slot", "s", "--task", "t", "--fly"}, "unknown option --fly"},
      {{"--slot", "s", "--task", "t", "stray"}, "unexpected argument"},
      {{"--slot", "s", "--task"}, "needs a value"},
      {{"--slot", "s", "--task", "t", "--no-heartbeat=1"}, "takes no value"},
      {{"--slot", "s", "--task", "t", "--file", "/x/../"}, "not a file name"},
      {{"--slot", "s", "--task", "t", "--file", "a=../b"}, "not a file name"},
      {{"--slot", "s", "--task", "t", "--file", "/x/init_data.xml"}, "--init-data"},
      {{"--slot", "s", "--task", "t", "--shm-key", "0"}, "--shm-key"},
      {{"--slot", "s", "--task", "t", "--ncpus", "four"}, "--ncpus"},
      {{"--slot", "s", "--task", "t", "--slot-number", "1.5"}, "whole number"},
      {{"--slot", "s", "--task", "t", "--client-pid", "-3"}, "process id"},
      {{"--slot", "s", "--task", "t", "--result-name", std::string(300, 'r')}, "longer than 255"},
      {{"--slot", "s", "--task", "t", "--project-preferences", "/no/such/file"}, "cannot be read"},
      {{"--slot", "s", "--task", "t", "--time-limit", "-1"}, "seconds"},
      {{"--slot", "s", "--task", "t", "--env", "=x"}, "NAME=VALUE"},
      {{"--slot", "s", "--task", "t", "--upload-status", "a=b"}, "STATUS"},
      {{"--slot", "s", "--task", "t", "--schedule", "1:reread_app_info bogus=1"}, "bogus"},
      {{"--slot", "s", "--task", "t", "--schedule", "1:reread_app_info ncpus"}, "FIELD=VALUE"},
      {{"--slot", "s", "--task", "t", "--schedule", "1:reread_app_info ncpus=x"}, "--ncpus"},
  };
  for (const auto& c : cases) {
    SIM_OPTIONS options;
    std::string error;
    EXPECT_FALSE(parse(c.words, options, error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << "error: " << error;
  }
}

TEST(ClientSimOptions, HelpExplainsEveryOptionAndExitStatus) {
  SIM_OPTIONS options;
  std::string error;
  // --task is missing on purpose: asking for help must succeed without the otherwise required
  // options.
  ASSERT_TRUE(parse({"--slot", "s", "--help"}, options, error));
  EXPECT_TRUE(options.show_help);
  const std::string help = sim_help_text();
  for (const std::string& name : sim_option_names()) {
    // The blank after the name makes the match cover the whole name. Without it, --no-heartbeat
    // would count as explained by the entry for --no-heartbeat-after.
    EXPECT_NE(help.find("  --" + name + " "), std::string::npos) << name;
    if (name == "help") continue;
    // Every name of the help is one the parser takes.
    SIM_OPTIONS probe;
    std::string reason;
    // The result is ignored, since an option that needs a value is rightly refused here. Only the
    // reason matters: it must not be that the name is unknown.
    parse({"--slot", "s", "--task", "t", "--" + name}, probe, reason);
    EXPECT_EQ(reason.find("unknown option"), std::string::npos) << name;
  }
  for (const char* action :
       {"suspend", "reread_app_info", "suspend_network", "wss VALUE", "send CHANNEL"}) {
    EXPECT_NE(help.find(action), std::string::npos) << action;
  }
  // A status counts as explained only if it starts a line after two blanks and is followed by two
  // more, so digits elsewhere in the text do not match.
  for (int code = 0; code <= 8; code++) {
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
}

TEST(ClientSimInitFields, SettingsReachTheirFields) {
  // All rows write to this one record and each checks just its own field, so the second client-pid
  // row also shows that a later setting replaces an earlier one.
  TASK_INIT_DATA data;
  struct {
    const char* name;
    const char* value;
    // Lambdas without captures convert to plain function pointers, which lets each row carry its
    // own check.
    bool (*holds)(const TASK_INIT_DATA&);
  } cases[] = {
      {"slot-number", "3", [](const TASK_INIT_DATA& d) { return d.slot == 3; }},
      {"checkpoint_period", "59.9",
       [](const TASK_INIT_DATA& d) { return d.checkpoint_period == 59.9; }},
      {"wu-cpu-time", "120", [](const TASK_INIT_DATA& d) { return d.wu_cpu_time == 120; }},
      {"project-dir", "/p/x",
       [](const TASK_INIT_DATA& d) { return std::string(d.project_dir) == "/p/x"; }},
      {"using-sandbox", "yes", [](const TASK_INIT_DATA& d) { return d.using_sandbox; }},
      {"p-features", "sse2 vmx",
       [](const TASK_INIT_DATA& d) { return std::string(d.host_info.p_features) == "sse2 vmx"; }},
      {"cpu-usage-limit", "50",
       [](const TASK_INIT_DATA& d) { return d.global_prefs.cpu_usage_limit == 50; }},
      {"max-bytes-sec-up", "1000",
       [](const TASK_INIT_DATA& d) { return d.global_prefs.max_bytes_sec_up == 1000; }},
      {"daily-xfer-limit-mb", "7",
       [](const TASK_INIT_DATA& d) { return d.global_prefs.daily_xfer_limit_mb == 7; }},
      // Percentages are kept as fractions, as the record holds them.
      {"ram-max-used-busy-pct", "40",
       [](const TASK_INIT_DATA& d) { return d.global_prefs.ram_max_used_busy_pct == 0.4; }},
      {"http-server-port", "3128",
       [](const TASK_INIT_DATA& d) { return d.proxy_info.http_server_port == 3128; }},
      {"app-file", "one",
       [](const TASK_INIT_DATA& d) { return d.app_files == std::vector<std::string>{"one"}; }},
      {"client-pid", "4711", [](const TASK_INIT_DATA& d) { return d.client_pid == 4711; }},
      {"client-pid", "self", [](const TASK_INIT_DATA& d) { return d.client_pid == getpid(); }},
  };
  // Names are accepted with hyphens or underscores, as checkpoint_period and wu-cpu-time show. The
  // percentage 40 is stored as 0.4; dividing 40 by 100 gives the double nearest to 0.4, so the
  // exact comparison holds.
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(apply_init_setting(data, c.name, c.value, error)) << c.name << ": " << error;
    EXPECT_TRUE(c.holds(data)) << c.name << " " << c.value;
  }
}

TEST(ClientSimInitFields, GoneNamesAProcessThatHasEnded) {
  TASK_INIT_DATA data;
  std::string error;
  ASSERT_TRUE(apply_init_setting(data, "client_pid", "gone", error)) << error;
  // Checked before the kill below, because zero and negative ids address process groups there
  // rather than one process.
  EXPECT_GT(data.client_pid, 0);
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  EXPECT_NE(kill(data.client_pid, 0), 0);
  // ESRCH means that no such process exists. EPERM would also make kill fail, but for a process
  // that is still there.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ClientSimInitFields, ProjectPreferencesAreStoredWithoutTheirTags) {
  // The tags go together with blanks before the opening one and every newline right after it,
  // while the newline that ends the content stays. Text without both tags is kept whole, so a lone
  // opening tag comes back unchanged.
  struct {
    const char* text;
    const char* content;
  } cases[] = {
      {"<project_preferences>\n<a>1</a>\n</project_preferences>\n", "<a>1</a>\n"},
      {"<project_preferences>\n\n\n<a>1</a>\n</project_preferences>\n", "<a>1</a>\n"},
      {"<project_preferences>\n</project_preferences>\n", ""},
      {"  <project_preferences><a>1</a></project_preferences>", "<a>1</a>"},
      {"<a>1</a>\n", "<a>1</a>\n"},
      {"<project_preferences>\n", "<project_preferences>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_preferences_content(c.text), c.content) << c.text;

  TEMP_DIR dir;
  // For this setting the value is a path, and the content of the file is what gets stored.
  const std::string file =
      dir.write("prefs.xml", "<project_preferences>\n<mode>fast</mode>\n</project_preferences>\n");
  TASK_INIT_DATA data;
  std::string error;
  ASSERT_TRUE(apply_init_setting(data, "project-preferences", file, error)) << error;
  ASSERT_NE(data.project_preferences, nullptr);
  EXPECT_STREQ(data.project_preferences, "<mode>fast</mode>\n");
}

TEST(ClientSimTranscript, QuotesTextAsJson) {
  struct {
    // A std::string rather than a C string, because one row has a zero byte inside: its length of
    // 5 counts n, u, l, the zero byte and x.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"<heartbeat/>", "\"<heartbeat/>\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x7f", "\"\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // valid UTF-8 passes
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // three bytes
      {"bad\xc3", "\"bad\\u00c3\""},                  // cut sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // overlong form
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted);
}

}  // namespace
