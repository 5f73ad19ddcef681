// Device-ID change: the current ID is copied to a dated backup, the new ID replaces the old one
// whole (a crash leaves the one or the other, never none) and the board reboots. At start-up the
// newest backup stands in for a missing or empty ID file.
#include "modules/identity/device_back.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/identity/device.h"
#include "modules/identity/device_id_internal.h"
#include "modules/logger/mylog.h"
#include "modules/outputs/device_type.h"
#include "modules/runtime/json_owner.h"
#include "modules/runtime/owners.h"
#include "modules/runtime/proc.h"
#include "modules/runtime/sys.h"
#include "modules/settings/settings.h"

namespace {

char buffer_device_change_fail[40];

std::string id_file_path() { return settings_install_path("Deviceld.txt"); }
std::string back_dir_path() { return settings_install_path("deviceback"); }

// An ID file bigger than this is no ID file; it is not copied around.
constexpr size_t k_id_file_max = 4096;
// Backups of one date beside the first: "Deviceld.txt.DATE.1" and on.
constexpr int k_same_date_max = 100;

// A new ID becomes part of topic names and file contents: it must be non-empty printable
// ASCII without the topic separator and the MQTT wildcards, and no longer than the start-up
// reader takes from the file.
bool device_id_acceptable(const char *id) {
    if (!id || !*id || strlen(id) > DEVICE_ID_READ_MAX) return false;
    for (const unsigned char *p = (const unsigned char *)id; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || *p == '/' || *p == '+' || *p == '#') return false;
    return true;
}
} // namespace

bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

int create_directory_if_not_exists(const char *path) {
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    if (p.size() + 1 > 1024) {
        my_zlog_error("路径过长: %s", path);
        return -1;
    }
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/') continue;
        std::string prefix = p.substr(0, i);
        if (file_exists(prefix.c_str())) continue;
        if (mkdir(prefix.c_str(), 0755) != 0) {
            my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), strerror(errno));
            return -1;
        }
        my_zlog_debug("已创建目录: %s", prefix.c_str());
    }
    // Something other than a directory in its place is no directory.
    struct stat st;
    std::string whole = p.substr(0, p.size() - 1);
    if (!whole.empty() && (stat(whole.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        my_zlog_error("创建目录失败: %s (%s)", whole.c_str(), strerror(ENOTDIR));
        return -1;
    }
    return 0;
}

int copy_file(const char *source, const char *destination) {
    core_file in(fopen(source, "rbe"));
    if (!in) {
        my_zlog_warn("无法打开源文件: %s", source);
        return -1;
    }
    sys_fd out(sys().open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        my_zlog_warn("无法打开目标文件: %s", destination);
        return -1;
    }
    char block[1024];
    size_t n;
    bool ok = true;
    while (ok && (n = fread(block, 1, sizeof block, in.get())) > 0) ok = sys_write_all(out.fd, block, n);
    if (!ok) {
        my_zlog_warn("写入文件出错: %s", destination);
        return -1;
    }
    if (ferror(in.get())) {
        my_zlog_warn("读取文件出错: %s", source);
        return -1;
    }
    // A copy that is not on the disk is no copy: the source must then stay.
    ok = sys().fsync(out.fd) == 0;
    ok = out.close_now() && ok;
    if (!ok) {
        my_zlog_warn("写入文件出错: %s", destination);
        return -1;
    }
    return 0;
}

int rename_and_move_file(const char *source, const char *new_name, const char *dir) {
    char target[1024];
    int n = snprintf(target, sizeof target, "%s/%s", dir, new_name);
    if (n < 0 || (size_t)n >= sizeof target) {
        my_zlog_warn("移动文件失败: %s", strerror(ENAMETOOLONG));
        return -1;
    }
    my_zlog_debug("尝试移动文件: %s -> %s", source, target);
    if (sys().rename(source, target) == 0) {
        my_zlog_debug("文件已移动至 %s", target);
        return 0;
    }
    int err = errno;
    my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, target, strerror(err));
    if (err != EXDEV) {
        my_zlog_warn("移动文件失败: %s", strerror(err));
        return -1;
    }
    if (copy_file(source, target) != 0) {
        my_zlog_warn("复制文件失败: %s -> %s", source, target);
        return -1;
    }
    if (remove(source) != 0) {
        my_zlog_warn("删除源文件失败: %s", source);
        return -1;
    }
    my_zlog_debug("跨文件系统移动成功: %s", target);
    return 0;
}

int write_device_id(const char *path, const char *id) {
    // The new ID replaces the old one whole: after a crash the file holds the one or the other.
    // A write that did not reach the disk is not reported as done, and there is no reboot.
    if (sys_replace_file(path, id, 0644) != 0) {
        my_zlog_error("无法写入文件: %s", path);
        return -1;
    }
    my_zlog_debug("成功写入设备ID到 %s", path);
    proc_reboot();
    return 0;
}

namespace {

// The ID file's content, or false when it cannot be read whole.
bool read_id_file(const std::string &path, std::string *content) {
    core_file f(fopen(path.c_str(), "rbe"));
    if (!f) return false;
    char block[1024];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f.get())) > 0) {
        content->append(block, n);
        if (content->size() > k_id_file_max) return false;
    }
    return !ferror(f.get());
}

bool same_content(const std::string &path, const std::string &content) {
    std::string existing;
    return read_id_file(path, &existing) && existing == content;
}

// Copies the current ID to the backup of this name, or beside it when a backup of that name
// holds something else: an existing backup is never overwritten. 0, or -1.
int keep_backup(const std::string &dir, const std::string &name, const std::string &content) {
    for (int n = 0; n <= k_same_date_max; n++) {
        std::string path = dir + "/" + name + (n ? "." + std::to_string(n) : "");
        int rc = sys_create_file_once(path, content, 0644);
        if (rc == 0) {
            my_zlog_debug("设备文件已备份至 %s", path.c_str());
            return 0;
        }
        if (rc < 0) {
            my_zlog_warn("备份文件写入失败: %s (%s)", path.c_str(), strerror(errno));
            return -1;
        }
        // The same request again: its backup is already there.
        if (same_content(path, content)) {
            my_zlog_debug("设备文件已备份至 %s", path.c_str());
            return 0;
        }
    }
    my_zlog_warn("同一日期的备份过多: %s", name.c_str());
    return -1;
}
} // namespace

int device_changename_back(const char *date, const char *new_id) {
    std::string id_file = id_file_path();
    if (!file_exists(id_file.c_str())) {
        my_zlog_warn("设备文件不存在: %s", id_file.c_str());
        return 0;
    }
    if (!date || !device_id_acceptable(new_id)) {
        my_zlog_warn("新设备ID无效");
        return -1;
    }
    my_zlog_debug("设备文件存在，准备备份");
    // The date becomes part of a file name; a refused one leaves everything as it was.
    std::string name = std::string("Deviceld.txt.") + date;
    if (strchr(date, '/') != nullptr || name.size() > 255) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    std::string back_dir = back_dir_path();
    if (create_directory_if_not_exists(back_dir.c_str()) != 0) {
        my_zlog_error("创建备份目录失败");
        return -1;
    }
    my_zlog_debug("新文件名: %s", name.c_str());
    // The ID file stays in place until the new one replaces it; the backup is a copy.
    std::string current;
    if (!read_id_file(id_file, &current) || keep_backup(back_dir, name, current) != 0) {
        my_zlog_warn("设备文件备份失败");
        return -1;
    }
    // The change goes ahead as asked; the outputs stay those of the model set up until the
    // restart, and the rest program puts that model at rest.
    int32_t next_model = device_model_type(new_id);
    if (next_model != g_device_type.load())
        my_zlog_warn("new device ID %.*s names model %d, not the model set up (%d): the next start sets up "
                     "the new model",
                     mylog_outside(new_id), new_id, (int)next_model, (int)g_device_type.load());
    return write_device_id(id_file.c_str(), new_id);
}

time_t extract_timestamp(const char *name) {
    const char *dot = strrchr(name, '.');
    if (!dot) return 0;
    char suffix[20];
    snprintf(suffix, sizeof suffix, "%s", dot + 1);
    // Only a whole "YYYYMMDDhhmm" suffix is a date.
    if (strlen(suffix) != 12 || strspn(suffix, "0123456789") != 12) return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(suffix, "%Y%m%d%H%M", &tm);
    if (!end || *end != '\0') return 0;
    tm.tm_sec = 0;
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    return t > 0 ? t : 0;
}

char *find_latest_file(const char *dir) {
    core_dir d(opendir(dir));
    if (!d) {
        my_zlog_error("无法打开目录: %s", dir);
        return nullptr;
    }
    std::string best;
    time_t best_time = 0;
    while (struct dirent *e = readdir(d.get())) {
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out of the listing.
            struct stat st;
            regular =
                fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        time_t t = extract_timestamp(e->d_name);
        if (t > best_time) {
            best_time = t;
            best = e->d_name;
        }
    }
    return best.empty() ? nullptr : strdup(best.c_str());
}

char *device_changename_back_fail(void) {
    std::string dir = back_dir_path();
    core_malloc_text name(find_latest_file(dir.c_str()));
    if (!name) {
        my_zlog_warn("未找到任何备份文件");
        return nullptr;
    }
    size_t len = dir.size() + 1 + strlen(name.get()) + 1;
    char *path = (char *)malloc(len);
    if (!path) {
        my_zlog_error("内存分配失败");
        return nullptr;
    }
    snprintf(path, len, "%s/%s", dir.c_str(), name.get());
    my_zlog_debug("回退路径为: %s", path);
    return path;
}

char *read_device_back_fail(void) {
    core_malloc_text path(device_changename_back_fail());
    if (!path) return nullptr;
    core_file f(fopen(path.get(), "re"));
    if (!f || !fgets(buffer_device_change_fail, sizeof buffer_device_change_fail, f.get())) {
        my_zlog_debug("读取备份文件失败");
        return nullptr;
    }
    my_zlog_debug("读取到备份文件内容: %s", buffer_device_change_fail);
    return buffer_device_change_fail;
}
