// The files a project ships beside a job file, looked at by their format
// headers: a disk image VirtualBox can open, an ISO 9660 image for an ISO
// boot. A compressed archive or a text file under an image's name is the
// common slip, and VirtualBox only refuses it once a volunteer's task
// starts.
#pragma once

#include <string>

// Empty when the file at path starts like a disk image VirtualBox opens
// (VDI, VMDK, VHD, VHDX, QCOW, QED, Parallels); otherwise why not.
// format is set to the format's name when there is one.
std::string disk_image_problem(const std::string& path, std::string& format);

// Empty when the file at path is an ISO 9660 image (its volume descriptor
// at 32 KiB); otherwise why not.
std::string iso_image_problem(const std::string& path);
