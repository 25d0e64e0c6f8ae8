// Format headers by their magic bytes, read with pread at fixed offsets.
#include "tools/job_check/bundle_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The first bytes of the file, at most size of them, or the reason it
// cannot be read.
bool read_at(const std::string& path, off_t offset, size_t size, std::string& bytes,
             std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  struct stat info;
  // Opening a directory for reading succeeds, so the type has to be tested here; otherwise pread
  // would fail on it and the directory would be described as an empty file.
  if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
    ::close(fd);
    why = "it is not a regular file";
    return false;
  }
  // The string is sized first so that pread has room to write, then cut to what arrived: a file of
  // 100 bytes asked for 512 gives 100.
  bytes.assign(size, '\0');
  ssize_t got = ::pread(fd, bytes.data(), size, offset);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return true;
}

// The length is passed in because a magic may hold a zero byte, as the one for QED does. The size
// is tested first, so a short file counts as no match and memcmp does not read past its end.
bool starts(const std::string& bytes, size_t at, const char* magic, size_t length) {
  return bytes.size() >= at + length && std::memcmp(bytes.data() + at, magic, length) == 0;
}

// What a file that is no image most often is instead.
std::string what_it_is(const std::string& head) {
  if (head.empty()) return "it is empty";
  if (starts(head, 0, "\x1f\x8b", 2)) return "it is a gzip-compressed file";
  // The literal is split because a hex escape would take the digit 7 as part of itself. The sixth
  // byte compared is the literal's own terminating zero, which belongs to the xz magic.
  if (starts(head, 0,
             "\xfd"
             "7zXZ",
             6))
    return "it is an xz-compressed file";
  if (starts(head, 0, "BZh", 3)) return "it is a bzip2-compressed file";
  if (starts(head, 0, "PK\x03\x04", 4)) return "it is a zip archive";
  // The tar mark ends at byte 262, within the 512 bytes both callers read.
  if (starts(head, 257, "ustar", 5)) return "it is a tar archive";
  return "";
}

}  // namespace

std::string disk_image_problem(const std::string& path, std::string& format) {
  std::string head, why;
  if (!read_at(path, 0, 512, head, why)) return why;
  struct MAGIC {
    size_t at;
    const char* bytes;
    size_t length;
    const char* format;
  };
  static const MAGIC MAGICS[] = {
      {64, "\x7f\x10\xda\xbe", 4, "VDI"},
      {0, "KDMV", 4, "VMDK"},
      {0, "# Disk DescriptorFile", 21, "VMDK"},
      {0, "conectix", 8, "VHD"},
      {0, "vhdxfile", 8, "VHDX"},
      {0, "QFI\xfb", 4, "QCOW"},
      {0, "QED\0", 4, "QED"},
      {0, "WithoutFreeSpace", 16, "Parallels"},
      {0, "WithouFreSpacExt", 16, "Parallels"},
  };
  // format is written only on a match; otherwise the caller's string stays as it was.
  for (const MAGIC& magic : MAGICS) {
    if (starts(head, magic.at, magic.bytes, magic.length)) {
      format = magic.format;
      return "";
    }
  }
  std::string is = what_it_is(head);
  return "it has no header of a disk image VirtualBox opens (VDI, VMDK, VHD, VHDX, QCOW, QED, "
         "Parallels)" +
         (is.empty() ? std::string() : ": " + is) + "; VirtualBox refuses it";
}

std::string iso_image_problem(const std::string& path) {
  constexpr off_t VOLUME_DESCRIPTOR = 32768;
  std::string head, descriptor, why;
  if (!read_at(path, 0, 512, head, why)) return why;
  // The result can be ignored: a file that ends before 32 KiB leaves descriptor empty, which
  // starts() reports as no match. Byte 0 is the descriptor's type, so the identifier is compared
  // from byte 1.
  read_at(path, VOLUME_DESCRIPTOR, 6, descriptor, why);
  if (starts(descriptor, 1, "CD001", 5)) return "";
  std::string is = what_it_is(head);
  return "it is not an ISO 9660 image (no volume descriptor at 32 KiB)" +
         (is.empty() ? std::string() : ": " + is) + "; the machine cannot boot from it";
}
