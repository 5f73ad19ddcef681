// A scratch directory: made fresh under /tmp (mode 0700), removed with everything in it when its
// holder goes - unless CAR_KEEP_TEST_DIRS is set, which keeps it for a look after a failed run.
#pragma once

#include <string>

class harness_scratch_dir {
  public:
    // prefix names the directory: /tmp/PREFIX-XXXXXX. A prefix starting with '/' is a full
    // path prefix instead (e.g. /dev/shm/car-back).
    explicit harness_scratch_dir(const std::string &prefix = "car-test");
    // Takes an existing (or new) directory the caller owns: it is created, never removed.
    static harness_scratch_dir adopt(const std::string &path);
    ~harness_scratch_dir();
    harness_scratch_dir(harness_scratch_dir &&other) noexcept;
    harness_scratch_dir &operator=(harness_scratch_dir &&) = delete;
    harness_scratch_dir(const harness_scratch_dir &) = delete;
    harness_scratch_dir &operator=(const harness_scratch_dir &) = delete;

    // False when the directory could not be made (path() is then empty).
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // path()/name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Creates path()/name and the directories above it; returns its path, empty on failure.
    std::string make_dir(const std::string &name) const;
    // Writes path()/name whole (see harness_write_file_whole); false on failure.
    bool write(const std::string &name, const std::string &text) const;
    std::string read(const std::string &name) const;

  private:
    struct adopted {};
    harness_scratch_dir(adopted, const std::string &path);

    std::string path_;
    bool owned_ = true;
};
