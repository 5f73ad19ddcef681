// The device-ID change with its backups, the rollback reader, and their file utilities.
// Texts marked "allocated" are malloc'd; the caller frees them.
#pragma once

#include <ctime>

// Latest backup's full path (allocated), or null.
char *device_changename_back_fail(void);
// Name of the regular file in dir whose suffix is the latest date (allocated), or null.
char *find_latest_file(const char *dir);
// Seconds since the epoch of the name's "YYYYMMDDhhmm" suffix (local time), or 0.
time_t extract_timestamp(const char *name);
// Replaces the file with the ID (exactly, no line feed; written beside it, flushed and renamed
// over it) and asks for a reboot. 0, or -1 when it cannot be written (the file is then unchanged).
int write_device_id(const char *path, const char *id);
// Moves source to dir/new_name (copy and remove across file systems). 0 or -1.
int rename_and_move_file(const char *source, const char *new_name, const char *dir);
int copy_file(const char *source, const char *destination);
// Creates the directory and its missing parents (mode 0755). 0 or -1.
int create_directory_if_not_exists(const char *path);
bool file_exists(const char *path);
