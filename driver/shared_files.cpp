// Paths in the shared directory and the three plain file operations on them.
#include "driver/shared_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/file_helpers.h"

// Forms slot-relative paths for the calls below, which give up before touching the disk when a
// name does not fit; open_regular_shared_file instead takes a path already formed.
bool shared_path(const std::string& name, char* path) {
    int n = snprintf(path, SHARED_PATH_SIZE, "shared/%s", name.c_str());
    // snprintf returns the length it wanted, so 4096 already means a cut path: "shared/" takes 7
    // bytes, leaving 4088 for the name.
    if (n < 0 || static_cast<size_t>(n) >= SHARED_PATH_SIZE) {
        path[0] = '\0';
        return false;
    }
    return true;
}

bool shared_file_exists(const std::string& name) {
    char path[SHARED_PATH_SIZE];
    // An empty name would form "shared/", the directory itself, and count as found.
    if (name.empty() || !shared_path(name, path)) return false;
    return file_exists(path);
}

int stat_shared_file(const std::string& name, struct stat& status) {
    char path[SHARED_PATH_SIZE];
    if (!shared_path(name, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return stat(path, &status);
}

int delete_shared_file(const std::string& name) {
    char path[SHARED_PATH_SIZE];
    if (!shared_path(name, path)) return 0;
    return delete_file(path);
}

FILE* open_regular_shared_file(const char* path) {
    // Non-blocking, so that a FIFO with no writer does not hold the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    // Checked on the open descriptor, so the guest cannot swap the file between check and use.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    // fdopen takes over fd only on success.
    if (!f) close(fd);
    return f;
}
