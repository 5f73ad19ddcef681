// A scratch directory with one clean-up (see harness_scratch_dir.h).
#include "tests/harness/harness_scratch_dir.h"

#include <cstdlib>
#include <vector>

#include "tests/harness/harness_files.h"

harness_scratch_dir::harness_scratch_dir(const std::string &prefix) {
    std::string tmpl = (prefix.compare(0, 1, "/") == 0 ? prefix : "/tmp/" + prefix) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;
    path_ = buf.data();
}

harness_scratch_dir::harness_scratch_dir(adopted, const std::string &path) : owned_(false) {
    if (harness_make_dirs(path)) path_ = path;
}

harness_scratch_dir harness_scratch_dir::adopt(const std::string &path) {
    return harness_scratch_dir(adopted{}, path);
}

harness_scratch_dir::harness_scratch_dir(harness_scratch_dir &&other) noexcept
    : path_(std::move(other.path_)), owned_(other.owned_) {
    other.path_.clear();
}

harness_scratch_dir::~harness_scratch_dir() {
    if (owned_ && getenv("CAR_KEEP_TEST_DIRS") == nullptr) harness_remove_tree(path_);
}

std::string harness_scratch_dir::make_dir(const std::string &name) const {
    std::string p = file(name);
    return ok() && harness_make_dirs(p) ? p : "";
}

bool harness_scratch_dir::write(const std::string &name, const std::string &text) const {
    return ok() && harness_write_file_whole(file(name), text);
}

std::string harness_scratch_dir::read(const std::string &name) const { return harness_read_file(file(name)); }
