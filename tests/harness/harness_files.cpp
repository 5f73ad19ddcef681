// Files for tests, benchmarks and the harness program (see harness_files.h).
#include "tests/harness/harness_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

} // namespace

std::string harness_read_file(const std::string &path) {
    // Plain reads: a stream's buffer throws when a read fails (a /proc file of a process that has
    // just ended says ESRCH), and what was read so far is what the caller gets.
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

bool harness_write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

bool harness_write_file_whole(const std::string &path, const std::string &text) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !harness_make_dirs(path.substr(0, slash))) return false;
    std::string tmp = path + ".tmp-write";
    if (!harness_write_file(tmp, text)) return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

bool harness_make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void harness_remove_tree(const std::string &path) {
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> harness_read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(harness_read_file(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> harness_lines_with(const std::vector<std::string> &lines, const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

bool harness_any_line_with(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

std::string harness_hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int harness_count_of(const std::string &text, const std::string &what) {
    if (what.empty()) return 0;
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}
