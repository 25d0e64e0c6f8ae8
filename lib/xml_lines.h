// Line-oriented XML helpers: pick one value out of a line or a small buffer
// of text without a scanner, decode entities, and copy a whole element from
// a file into a heap string.
//
// Threads: reentrant (the runtime's timer thread calls line_bool_value on
// its own message texts).
#pragma once

#include <cstdio>
#include <string>

// Decodes in place, in one left-to-right pass: &lt; &gt; &quot; &apos; &amp;
// (only when the whole reference is there) and &#<decimal> (one byte, the
// low 8 bits; decoding resumes after the next ';' anywhere further on, or
// after the digits when there is none). Other ampersands stay as they are.
void unescape_xml_text(char* buffer);

// Finds start_tag (brackets included, e.g. "<soft_link>") in text and copies
// what lies between the next '>' and the following '<' into buffer
// (capacity-1 chars at most), trimmed and decoded. False, buffer unchanged,
// when the tag or the '<' after it is missing.
bool line_text_value(const char* text, const char* start_tag, char* buffer, int capacity);

// As line_text_value into a string (at most 1023 characters); value is
// assigned only on success.
bool line_string_value(const char* text, const char* start_tag, std::string& value);

// A flag in text by its bare name: <name/> or <name /> sets flag true;
// <name>N sets flag to N != 0 (N base 0; characters after it ignored).
// False, flag unchanged, when the name is absent, has neither form, or N is
// out of range.
bool line_bool_value(const char* text, const char* name, bool& flag);

// The double-quoted value after name in a captured attribute text, copied to
// buffer (capacity-1 chars at most); buffer is emptied first, so a missing
// attribute leaves it empty.
void attribute_value(const char* attributes, const char* name, char* buffer, int capacity);

// Copies the element <name> from f, whose start tag the caller has just
// read on its own line, up to the line holding </name>: result receives a
// malloc'd "<name>\n...lines...</name>\n" that the caller frees with free().
// Returns 0; ERR_XML_SYNTAX when the file ends first, ERR_MALLOC when the
// string cannot grow (result is null after both failures).
int copy_element_lines(FILE* f, const char* name, char*& result);

// Appends text to the malloc'd string heap (grown with realloc). Returns 0,
// or ERR_MALLOC with heap unchanged.
int append_heap_text(char*& heap, const char* text);
