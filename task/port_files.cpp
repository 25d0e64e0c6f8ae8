// The two port files: written once per slot, never updated.
#include "task/port_files.h"

#include <cstdio>

#include "lib/file_helpers.h"
#include "lib/text_stream.h"

namespace {

// Creates path holding the port inside the element, unless path exists.
void write_port_file_once(const char* path, const char* element, int port) {
  if (file_exists(path)) return;
  FILE* f = fopen_retry(path, "w");
  if (!f) return;
  TEXT_STREAM stream;
  stream.attach_file(f);
  stream.stream_printf("<%s>\n  <host_port>%d</host_port>\n</%s>\n", element, port, element);
  fclose(f);
}

}  // namespace

void write_port_files(int webapi_port, int remote_desktop_port) {
  write_port_file_once(WEBAPI_PORT_FILENAME, "webapi", webapi_port);
  write_port_file_once(REMOTE_DESKTOP_PORT_FILENAME, "remote_desktop", remote_desktop_port);
}
