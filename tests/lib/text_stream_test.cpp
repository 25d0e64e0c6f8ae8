// TEXT_STREAM over texts, buffers, files and memory files; MFILE.
#include "lib/text_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_codes.h"
#include "lib/mfile.h"
#include "tests/support/temp_dir.h"

// Checks reading and writing through one stream type whose source or target is chosen by an attach
// call, and the growing memory file that can be such a target. A stream is attached again and
// again in these tests, and each attach replaces the source or target before it. Characters are
// read as signed values with -1 for the end. The memory file gathers text in data and length until
// flush or close writes it to the file given to open, and it can gather text before any file is
// open.
TEST(TextStream, TextSourceCharactersAndPushBack) {
  TEXT_STREAM s;
  // The literal is in two pieces because b is a hex digit and would otherwise be taken into the
  // \xff escape.
  s.attach_in_text(
      "a\xa0\xff"
      "b");
  EXPECT_EQ(s.get_char(), 'a');
  // Bytes of 128 and above come back negative: 0xA0 is -96.
  EXPECT_EQ(s.get_char(), static_cast<signed char>('\xa0'));
  // The call returns the character it was given, but the next read delivers the text's own byte,
  // so a text source only steps back.
  EXPECT_EQ(s.unget_char('<'), '<');
  EXPECT_EQ(s.get_char(), static_cast<signed char>('\xa0'));
  EXPECT_EQ(s.get_char(), -1);  // 0xFF reads as the end
  EXPECT_EQ(s.get_char(), 'b');
  EXPECT_EQ(s.get_char(), -1);
  EXPECT_EQ(s.get_char(), -1);  // stays at the NUL
}

TEST(TextStream, ReadLimitEndsTheInputThere) {
  TEXT_STREAM stream;
  stream.attach_in_text("abcd");
  stream.read_limit = 2;
  EXPECT_EQ(stream.get_char(), 'a');
  // A character pushed back and read again counts once.
  EXPECT_EQ(stream.unget_char(stream.get_char()), 'b');
  EXPECT_EQ(stream.get_char(), 'b');
  // Using up the limit does not set the flag; only the attempt to read past it does.
  EXPECT_FALSE(stream.read_limit_reached);
  EXPECT_EQ(stream.get_char(), -1);
  EXPECT_TRUE(stream.read_limit_reached);
  // The end of a shorter input is no limit.
  stream.attach_in_text("a");
  stream.read_limit = 2;
  EXPECT_EQ(stream.get_char(), 'a');
  EXPECT_EQ(stream.get_char(), -1);
  // The flag was true before the second attach, so this also shows that it does not carry over to
  // the new input.
  EXPECT_FALSE(stream.read_limit_reached);
}

TEST(TextStream, GetLineFromText) {
  TEXT_STREAM s;
  s.attach_in_text("a\nb");
  char line[16];
  ASSERT_NE(s.get_line(line, sizeof line), nullptr);
  EXPECT_STREQ(line, "a\n");
  EXPECT_EQ(s.get_line(line, sizeof line), nullptr);  // no newline: never delivered

  s.attach_in_text("abcdef\nx\n");
  char small[4];
  // Size 4 keeps three characters and the NUL. The rest of the line is thrown away, unlike with
  // fgets, so the next call starts at "x".
  ASSERT_NE(s.get_line(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "abc");
  ASSERT_NE(s.get_line(small, sizeof small), nullptr);
  EXPECT_STREQ(small, "x\n");
}

TEST(TextStream, PrintfIntoBufferIsCutToFit) {
  char buffer[16];
  TEXT_STREAM s;
  s.attach_out_buffer(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  s.stream_printf("%s", "0123456789");
  s.stream_printf("%s", "abcdefgh");
  // The 16 bytes hold the first 10 characters, 5 of the next 8 and the NUL; later output is
  // dropped.
  EXPECT_STREQ(buffer, "0123456789abcde");
  s.stream_printf("more");
  EXPECT_STREQ(buffer, "0123456789abcde");
}

TEST(TextStream, PrintfToFileAndMemoryFile) {
  TEMP_DIR dir;
  FILE* f = fopen(dir.file("out.xml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  TEXT_STREAM s;
  s.attach_file(f);
  EXPECT_EQ(s.stream_printf("<n>%d</n>\n", 5), 9);
  fclose(f);
  EXPECT_EQ(dir.read("out.xml"), "<n>5</n>\n");

  MFILE mf;
  s.attach_memory_file(&mf);
  // Attaching the memory file clears the FILE pointer, so nothing goes to f, which is closed by
  // now.
  EXPECT_EQ(s.file, nullptr);
  s.stream_printf("<%s/>", "flag");
  EXPECT_STREQ(mf.data, "<flag/>");

  TEXT_STREAM unattached;
  EXPECT_EQ(unattached.stream_printf("x"), -1);
  EXPECT_EQ(unattached.get_char(), -1);
}

TEST(Mfile, AppendsAndFlushesToItsFile) {
  TEMP_DIR dir;
  MFILE mf;
  EXPECT_EQ(mf.length, 0);
  EXPECT_EQ(mf.printf("%d-%s", 42, "x"), 4);
  EXPECT_EQ(mf.write("abc", 1, 3), 3u);
  EXPECT_EQ(mf.puts("def"), 3);
  EXPECT_EQ(mf._putchar('!'), '!');
  EXPECT_STREQ(mf.data, "42-xabcdef!");
  // 4 + 3 + 3 + 1 characters; the terminating NUL that keeps data a C string is not counted.
  EXPECT_EQ(mf.length, 11);

  // Opening keeps the text gathered so far, and the flush then writes it to the new file.
  ASSERT_EQ(mf.open(dir.file("state.xml").c_str(), "w"), 0);
  EXPECT_EQ(mf.flush(), 0);
  EXPECT_EQ(mf.length, 0);
  mf.puts("tail\n");
  // close writes what is still in memory, here "tail", before it lets go of the file.
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(mf.file, nullptr);
  EXPECT_EQ(dir.read("state.xml"), "42-xabcdef!tail\n");

  // A closed memory file can be used again.
  ASSERT_EQ(mf.open(dir.file("second.xml").c_str(), "w"), 0);
  EXPECT_STREQ(mf.data, "");
  mf.puts("again");
  EXPECT_STREQ(mf.data, "again");
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(dir.read("second.xml"), "again");
}

TEST(Mfile, GrowsPastItsFirstBlock) {
  MFILE mf;
  std::string chunk(50000, 'c');
  for (int i = 0; i < 4; i++) mf.puts(chunk.c_str());
  EXPECT_EQ(mf.length, 200000);
  EXPECT_EQ(strlen(mf.data), 200000u);
}

TEST(Mfile, OverlongFormattedTextIsRefused) {
  MFILE mf;
  mf.puts("kept");
  std::string huge(100000, 'h');
  testing::internal::CaptureStderr();
  // The limit of 100000 includes the NUL, so 99999 characters are the most one call can format.
  // Longer text is refused whole and leaves the earlier text alone.
  EXPECT_EQ(mf.printf("%s", huge.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ERROR: buffer too small in MFILE::vprintf()\n"
            "ERROR: format: %s\n"
            "ERROR: k=100000, BUFSIZE=100000\n");
  EXPECT_STREQ(mf.data, "kept");
  std::string fits(99999, 'f');
  EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
  EXPECT_EQ(mf.length, 4 + 99999);
}

TEST(Mfile, OpenAndFlushFailures) {
  TEMP_DIR dir;
  MFILE mf;
  EXPECT_EQ(mf.open(dir.file("missing").c_str(), "r"), ERR_FOPEN);
  mf.puts("unsaved");
  // With no file open the flush fails but the text is kept, whereas the failed write further down
  // empties the memory.
  EXPECT_EQ(mf.flush(), ERR_FOPEN);
  EXPECT_STREQ(mf.data, "unsaved");

  // A file opened for reading takes no writes: a short write.
  dir.write("read_only", "");
  ASSERT_EQ(mf.open(dir.file("read_only").c_str(), "r"), 0);
  EXPECT_EQ(mf.flush(), ERR_FWRITE);
  EXPECT_EQ(mf.length, 0);
  EXPECT_EQ(mf.close(), 0);
}
