// error_text over the code table, including the codes it has no text for.
#include "lib/error_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// The codes are written as their ERR_ names, so this test ties each constant to its text, whatever
// number stands behind it.
TEST(ErrorText, NamedCodesHaveTheirTexts) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {ERR_MALLOC, "malloc() failed"},
      {ERR_WRITE, "write() failed"},
      {ERR_FWRITE, "fwrite() failed"},
      {ERR_FOPEN, "fopen() failed"},
      {ERR_UNLINK, "unlink() failed"},
      {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
      {ERR_NULL_POINTER, "unexpected null pointer"},
      {ERR_OPEN, "open() failed"},
      {ERR_SHMGET, "shmget() failed"},
      {ERR_SHMAT, "shmat() failed"},
      {ERR_FORK, "fork() failed"},
      {ERR_EXEC, "exec() failed"},
      {ERR_NOT_EXITED, "process didn't exit"},
      {ERR_SOCKET, "socket() failed"},
      {ERR_FCNTL, "fcntl() failed"},
      {ERR_NOT_FOUND, "not found"},
      {ERR_KILL, "kill() or TerminateProcess() failed"},
      {ERR_INVALID_PARAM, "invalid parameter"},
      {ERR_SIGNAL_OP, "signal op"},
      {ERR_BIND, "bind() failed"},
      {ERR_TIMEOUT, "timeout"},
      {ERR_MKDIR, "mkdir() failed"},
      {ERR_FFLUSH, "fflush() failed"},
      {ERR_FSYNC, "fsync() failed"},
  };
  for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

// These codes are plain numbers, and the texts are compared letter by letter, odd spellings such
// as "failedj" included. Tidying a text in the table breaks this test.
TEST(ErrorText, ClientTextsAreKeptAsTheyStand) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {-100, "select() failed"},
      {-139, "gets()/fgets() failedj"},
      {-140, "scanf()/fscanf() failed"},
      {-143, "readdir() failed"},
      {-176, "timer init"},
      {-225, "file name is empty or has '..'"},
      {-235, "a /proc entry was not parsed correctly"},
      {-240, "stat() failed"},
  };
  for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, CodesWithoutEntryAreFormatted) {
  // The first seven are the gaps inside the range -240 to -100. The others lie outside the
  // entries: -99 and -241 are just past the two ends of that range, 1 is next to the success code,
  // and 405 is next to 404.
  for (int code : {-141, -142, -177, -221, -228, -233, -234, 1, -99, -241, 405, 12345}) {
    EXPECT_EQ(error_text(code), "Error " + std::to_string(code));
  }
}

TEST(ErrorText, EveryOtherCodeInTheRangeHasItsOwnText) {
  // The same seven gaps as in the test above. A code that gains a text has to leave both lists.
  const std::set<int> without_entry = {-141, -142, -177, -221, -228, -233, -234};
  std::set<std::string> texts;
  for (int code = -240; code <= -100; code++) {
    // Held as a std::string so that the set below compares characters and not pointers.
    std::string text = error_text(code);
    if (without_entry.count(code)) continue;
    // rfind with position 0 matches at the start alone, so this tells the formatted fallback from
    // a text of the table.
    EXPECT_NE(text.rfind("Error ", 0), 0u) << code << " has no text";
    texts.insert(text);
  }
  // -108 "fopen() failed" and -121 "open() failed" differ; no two codes
  // share a text.
  EXPECT_EQ(texts.size(), 141u - without_entry.size());
  for (int code : {407, 416, 417, 500, 501, 502, 503}) {
    EXPECT_EQ(std::string(error_text(code)).rfind("HTTP ", 0), 0u) << code;
  }
}
