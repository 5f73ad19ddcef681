// Owners of the C library's file handles and directory streams, so that every early return
// releases them. (cJSON trees and texts: json_owner.h; descriptors: sys_fd in sys.h.)
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

struct core_file_close {
    void operator()(FILE *f) const { fclose(f); }
};
struct core_dir_close {
    void operator()(DIR *d) const { closedir(d); }
};

using core_file = std::unique_ptr<FILE, core_file_close>;
using core_dir = std::unique_ptr<DIR, core_dir_close>;
