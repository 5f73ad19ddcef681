// Device-ID change: the dated backup, the new ID, the reboot request, the rollback reader and
// the file utilities under them.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "modules/identity/device.h"
#include "modules/identity/device_back.h"
#include "tests/identity/device_fixture.h"
#include "tests/support/sys_faults.h"

namespace {

struct text_free {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, text_free>;

class BackTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        const char *tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        DeviceTest::TearDown();
    }
    std::string id_file() const { return path("Deviceld.txt"); }
    std::string back(const std::string &name = "") const {
        return path("deviceback") + (name.empty() ? "" : "/" + name);
    }
    void backup(const std::string &name, const std::string &content, time_t mtime = 0) {
        mkdir(back().c_str(), 0755);
        write(back(name), content);
        if (mtime) {
            struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
            utimensat(AT_FDCWD, back(name).c_str(), times, 0);
        }
    }
    size_t reboots() const { return fake_calls("reboot").size(); }
    // Entries of a directory, without "." and "..".
    static size_t entries(const std::string &dir) {
        size_t n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
            closedir(d);
        }
        return n;
    }
    static int remove_tree_entry(const char *p, const struct stat *, int, struct FTW *) {
        remove(p);
        return 0;
    }

    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(BackTest, ChangeMovesTheOldIdToADatedBackupWritesTheNewOneAndReboots) {
    write(id_file(), "AB0101OLDOLD00\n");
    ASSERT_EQ(device_changename_back("202501311530", "AB0102NEWNEW00"), 0);
    EXPECT_EQ(read(back("Deviceld.txt.202501311530")), "AB0101OLDOLD00\n");
    EXPECT_EQ(read(id_file()), "AB0102NEWNEW00") << "written without a line feed";
    std::vector<fake_call> sudo = fake_calls("sudo");
    ASSERT_EQ(sudo.size(), 1u);
    EXPECT_EQ(sudo[0], (fake_call{"sudo", "reboot"}));
    EXPECT_EQ(reboots(), 1u) << "sudo ran the fake reboot";
    EXPECT_TRUE(logged("已创建目录: " + back()));
    EXPECT_TRUE(logged("新文件名: Deviceld.txt.202501311530"));
    EXPECT_TRUE(logged("成功写入设备ID到 " + id_file()));
}

// A backup is never overwritten: the ID before the first change of a date keeps its backup, the
// one before the second goes beside it, and the same request again adds nothing.
TEST_F(BackTest, SameDateTwiceKeepsEveryEarlierId) {
    write(id_file(), "AB0101FIRST000");
    ASSERT_EQ(device_changename_back("202501311530", "AB0101SECOND00"), 0);
    ASSERT_EQ(device_changename_back("202501311530", "AB0101THIRD000"), 0);
    EXPECT_EQ(read(back("Deviceld.txt.202501311530")), "AB0101FIRST000");
    EXPECT_EQ(read(back("Deviceld.txt.202501311530.1")), "AB0101SECOND00");
    EXPECT_EQ(read(id_file()), "AB0101THIRD000");
    text_ptr latest(find_latest_file(back().c_str()));
    ASSERT_TRUE(latest);
    EXPECT_STREQ(latest.get(), "Deviceld.txt.202501311530");
    EXPECT_EQ(reboots(), 2u);

    write(id_file(), "AB0101SECOND00"); // as if the third change were undone by hand
    ASSERT_EQ(device_changename_back("202501311530", "AB0101THIRD000"), 0);
    EXPECT_FALSE(exists(back("Deviceld.txt.202501311530.2"))) << "that ID has its backup already";
    EXPECT_EQ(entries(back()), 2u);
}

// The ID file is copied, flushed and replaced whole: whichever step fails, the ID file still
// holds the old ID (start-up never finds it missing), nothing half-written is left, and there
// is no reboot.
TEST_F(BackTest, AFailingStepLeavesTheOldIdInPlace) {
    const struct {
        const char *name;
        sys_fault_call call;
        int error, skip;
        bool backup_made;
    } cases[] = {
        {"backup_not_created", SYS_F_OPEN, EACCES, 0, false},
        {"backup_not_written", SYS_F_WRITE, ENOSPC, 0, false},
        {"backup_not_flushed", SYS_F_FSYNC, EIO, 0, false},
        {"backup_not_linked", SYS_F_LINK, EPERM, 0, false},
        {"new_id_not_created", SYS_F_OPEN, EACCES, 2, true}, // after the backup and its directory
        {"new_id_not_written", SYS_F_WRITE, ENOSPC, 1, true},
        {"new_id_not_flushed", SYS_F_FSYNC, EIO, 2, true},
        {"new_id_not_renamed", SYS_F_RENAME, EIO, 0, true},
        {"directory_not_flushed", SYS_F_FSYNC, EIO, 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(id_file(), "AB0101OLDOLD00\n");
        ASSERT_EQ(mkdir(back().c_str(), 0755), 0);
        size_t before = entries(dir_);
        {
            sys_faults faults;
            faults.fail(c.call, c.error, c.skip);
            EXPECT_EQ(device_changename_back("202501311530", "AB0102NEWNEW00"), -1);
        }
        if (std::string(c.name) != "directory_not_flushed") {
            EXPECT_EQ(read(id_file()), "AB0101OLDOLD00\n");
        } else {
            EXPECT_EQ(read(id_file()), "AB0102NEWNEW00") << "renamed, but not known to be on the disk";
        }
        EXPECT_EQ(exists(back("Deviceld.txt.202501311530")), c.backup_made);
        EXPECT_EQ(entries(dir_), before) << "no temporary file is left";
        EXPECT_EQ(entries(back()), c.backup_made ? 1u : 0u);
        EXPECT_EQ(reboots(), 0u);
        nftw(back().c_str(), remove_tree_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
    EXPECT_TRUE(logged("无法写入文件: " + id_file()));
    EXPECT_TRUE(logged("设备文件备份失败"));
}

// Start-up takes at most DEVICE_ID_READ_MAX characters of the ID file: a longer ID could not
// be read back whole, so the change refuses it.
TEST_F(BackTest, AnIdLongerThanStartUpReadsIsRefused) {
    const std::string longest(DEVICE_ID_READ_MAX, 'A'), too_long(DEVICE_ID_READ_MAX + 1, 'A');
    write(id_file(), "AB0101OLDOLD00\n");
    EXPECT_EQ(device_changename_back("202501311530", too_long.c_str()), -1);
    EXPECT_EQ(read(id_file()), "AB0101OLDOLD00\n");
    EXPECT_FALSE(exists(back()));
    ASSERT_EQ(device_changename_back("202501311530", longest.c_str()), 0);
    EXPECT_EQ(std::string(device_inspect()), longest);
}

TEST_F(BackTest, RefusedRequestsChangeNothing) {
    const std::string long_date(300, '1');
    const struct {
        const char *date;
        const char *id;
    } cases[] = {
        {"2025/01/31", "AB0102NEWNEW00"},
        {"../../etc", "AB0102NEWNEW00"},
        {long_date.c_str(), "AB0102NEWNEW00"},
        {"202501311530", ""},
        {"202501311530", "AB01/2"},
        {"202501311530", "#"},
        {"202501311530", "AB+0102"},
        {"202501311530", "AB0102NEW\n"},
        {"202501311530", nullptr},
        {nullptr, "AB0102NEWNEW00"},
    };
    write(id_file(), "AB0101OLDOLD00\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.date ? c.date : "(null)") + " / " + (c.id ? c.id : "(null)"));
        EXPECT_EQ(device_changename_back(c.date, c.id), -1);
        EXPECT_EQ(read(id_file()), "AB0101OLDOLD00\n");
        EXPECT_FALSE(exists(back()));
    }
    EXPECT_EQ(reboots(), 0u);
    EXPECT_TRUE(logged("设备文件备份失败"));
}

TEST_F(BackTest, MissingIdFileIsNotAnError) {
    EXPECT_EQ(device_changename_back("202501311530", "AB0102NEWNEW00"), 0);
    EXPECT_FALSE(exists(id_file()));
    EXPECT_FALSE(exists(back()));
    EXPECT_EQ(reboots(), 0u);
    EXPECT_TRUE(logged("设备文件不存在: " + id_file()));
}

TEST_F(BackTest, BackupDirectoryThatCannotBeMadeStopsTheChange) {
    write(id_file(), "AB0101OLDOLD00\n");
    write(back(), "a file where the directory should be");
    EXPECT_EQ(device_changename_back("202501311530", "AB0102NEWNEW00"), -1);
    EXPECT_EQ(read(id_file()), "AB0101OLDOLD00\n");
    EXPECT_EQ(reboots(), 0u);
    EXPECT_TRUE(logged("创建备份目录失败"));
}

TEST_F(BackTest, CreateDirectoryMakesEveryMissingLevel) {
    umask(022);
    std::string deep = root_ + "/a/b/c";
    ASSERT_EQ(create_directory_if_not_exists(deep.c_str()), 0);
    for (const char *level : {"/a", "/a/b", "/a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((root_ + level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(lines_ending_with("已创建目录: " + root_ + level), 1u) << level;
    }
    // Existing levels (and a trailing slash) are fine and not logged again.
    ASSERT_EQ(create_directory_if_not_exists((deep + "/").c_str()), 0);
    EXPECT_EQ(lines_ending_with("已创建目录: " + root_ + "/a/b/c"), 1u);

    write(root_ + "/file", "x");
    EXPECT_EQ(create_directory_if_not_exists((root_ + "/file/sub").c_str()), -1);
    EXPECT_TRUE(logged("创建目录失败: " + root_ + "/file/sub"));
    EXPECT_EQ(create_directory_if_not_exists((root_ + "/file").c_str()), -1) << "a file is no directory";

    std::string fits(1022, 'd'), too_long(1023, 'd');
    fits[0] = too_long[0] = '/';
    EXPECT_EQ(create_directory_if_not_exists(too_long.c_str()), -1);
    EXPECT_TRUE(logged("路径过长: "));
    EXPECT_NE(create_directory_if_not_exists(fits.c_str()), 0) << "fits, but no file name is that long";
    EXPECT_EQ(log_with("路径过长: ").size(), 1u) << "1022 bytes and the added slash fit";
}

TEST(ExtractTimestamp, OnlyAWholeTwelveDigitDateCounts) {
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        const char *name;
        time_t value;
    } cases[] = {
        {"Deviceld.txt.202501311530", 1738337400},
        {"Deviceld.txt.202401010000", 1704067200},
        {"x.y.202401010000", 1704067200},
        {"Deviceld.txt", 0},
        {"no-dot", 0},
        {"Deviceld.txt.", 0},
        {"Deviceld.txt.20250131153", 0},
        {"Deviceld.txt.2025013115301", 0},
        {"Deviceld.txt.202501311530x", 0},
        {"Deviceld.txt.202513011530", 0},
        {"Deviceld.txt.2025-01-31-1", 0},
        {"Deviceld.txt.old", 0},
        {"Deviceld.txt.197001010000", 0},
        {"Deviceld.txt.196912312359", 0},
        {"Deviceld.txt.202501311530.bak", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(extract_timestamp(c.name), c.value) << c.name;
    unsetenv("TZ");
    tzset();
}

TEST_F(BackTest, RollbackTakesTheNewestBackupByNameNotByModificationTime) {
    backup("Deviceld.txt.202401010000", "AB0101OLDER000\n", 2000000000);
    backup("Deviceld.txt.202501010000", "AB0102NEWER000\n", 1000000000);
    backup("Deviceld.txt.notadate", "AB0103NODATE00\n", 2100000000);
    mkdir(back("Deviceld.txt.209901010000").c_str(), 0755); // a directory is no backup
    symlink(back("Deviceld.txt.202401010000").c_str(), back("Deviceld.txt.209801010000").c_str());
    text_ptr latest(device_changename_back_fail());
    ASSERT_TRUE(latest);
    EXPECT_EQ(std::string(latest.get()), back("Deviceld.txt.202501010000"));
    EXPECT_TRUE(logged("回退路径为: " + back("Deviceld.txt.202501010000")));
    char *id = read_device_back_fail();
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "AB0102NEWER000\n");
    EXPECT_TRUE(logged("读取到备份文件内容: AB0102NEWER000"));
}

TEST_F(BackTest, NoUsableBackup) {
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(logged("无法打开目录: " + back()));
    backup("Deviceld.txt.old", "AB0101CDEFGH12\n");
    backup("Deviceld.txt", "AB0101CDEFGH12\n");
    EXPECT_EQ(find_latest_file(back().c_str()), nullptr);
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(logged("未找到任何备份文件"));
    backup("Deviceld.txt.202501010000", "");
    EXPECT_EQ(read_device_back_fail(), nullptr) << "an empty backup gives no ID";
    EXPECT_TRUE(logged("读取备份文件失败"));
}

TEST_F(BackTest, RollbackTextIsCutToItsBuffer) {
    backup("Deviceld.txt.202501010000", std::string(60, 'A') + "\n");
    char *id = read_device_back_fail();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(id), std::string(39, 'A'));
}

TEST_F(BackTest, CopyFileCopiesEveryByte) {
    std::string data;
    for (int i = 0; i < 5000; i++) data += (char)(i * 7);
    write(root_ + "/src", data);
    ASSERT_EQ(copy_file((root_ + "/src").c_str(), (root_ + "/dst").c_str()), 0);
    EXPECT_EQ(read(root_ + "/dst"), data);
    write(root_ + "/empty", "");
    ASSERT_EQ(copy_file((root_ + "/empty").c_str(), (root_ + "/dst").c_str()), 0);
    EXPECT_EQ(read(root_ + "/dst"), "") << "the destination is truncated";

    EXPECT_EQ(copy_file((root_ + "/none").c_str(), (root_ + "/dst2").c_str()), -1);
    EXPECT_TRUE(logged("无法打开源文件: " + root_ + "/none"));
    EXPECT_EQ(copy_file((root_ + "/src").c_str(), (root_ + "/nodir/dst").c_str()), -1);
    EXPECT_TRUE(logged("无法打开目标文件: " + root_ + "/nodir/dst"));
}

TEST_F(BackTest, MoveFailsCleanlyWhenTheTargetDirectoryIsMissing) {
    write(root_ + "/src", "id");
    EXPECT_EQ(rename_and_move_file((root_ + "/src").c_str(), "n", (root_ + "/missing").c_str()), -1);
    EXPECT_EQ(read(root_ + "/src"), "id");
    EXPECT_TRUE(logged("rename()失败: " + root_ + "/src -> " + root_ + "/missing/n"));
    EXPECT_TRUE(logged("移动文件失败: "));
    ASSERT_EQ(mkdir((root_ + "/there").c_str(), 0755), 0);
    EXPECT_EQ(rename_and_move_file((root_ + "/src").c_str(), "n", (root_ + "/there").c_str()), 0);
    EXPECT_EQ(read(root_ + "/there/n"), "id");
    EXPECT_FALSE(exists(root_ + "/src"));
    EXPECT_TRUE(logged("文件已移动至 " + root_ + "/there/n"));
}

TEST_F(BackTest, BackupDirectoryOnAnotherFileSystem) {
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(root_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm and " << root_ << " are on the same file system";
    harness_scratch_dir shm_dir("/dev/shm/car-back");
    ASSERT_TRUE(shm_dir.ok());
    std::string shm = shm_dir.path();
    // The backup directory is a link to the other file system.
    ASSERT_EQ(symlink(shm.c_str(), back().c_str()), 0);
    write(id_file(), "AB0101OLDOLD00\n");
    EXPECT_EQ(device_changename_back("202501311530", "AB0102NEWNEW00"), 0);
    EXPECT_EQ(read(shm + "/Deviceld.txt.202501311530"), "AB0101OLDOLD00\n");
    EXPECT_EQ(read(id_file()), "AB0102NEWNEW00");
    EXPECT_EQ(entries(shm), 1u);
    EXPECT_EQ(reboots(), 1u);
}

// A rename that the system refuses across file systems becomes a copy, flushed, then the
// removal of the source; a copy that fails leaves the source where it was.
TEST_F(BackTest, MoveAcrossFileSystemsCopiesAndRemoves) {
    ASSERT_EQ(mkdir((root_ + "/other").c_str(), 0755), 0);
    write(root_ + "/src", "AB0101OLDOLD00\n");
    {
        sys_faults faults;
        faults.fail(SYS_F_RENAME, EXDEV);
        EXPECT_EQ(rename_and_move_file((root_ + "/src").c_str(), "moved", (root_ + "/other").c_str()), 0);
        EXPECT_EQ(faults.calls(SYS_F_FSYNC), 1) << "the copy is on the disk before the source goes";
    }
    EXPECT_EQ(read(root_ + "/other/moved"), "AB0101OLDOLD00\n");
    EXPECT_FALSE(exists(root_ + "/src"));
    EXPECT_TRUE(logged("rename()失败: " + root_ + "/src -> " + root_ + "/other/moved"));
    EXPECT_TRUE(logged("跨文件系统移动成功: " + root_ + "/other/moved"));

    write(root_ + "/src", "AB0101OLDOLD00\n");
    {
        sys_faults faults;
        faults.fail(SYS_F_RENAME, EXDEV);
        faults.fail(SYS_F_FSYNC, EIO);
        EXPECT_EQ(rename_and_move_file((root_ + "/src").c_str(), "again", (root_ + "/other").c_str()), -1);
    }
    EXPECT_EQ(read(root_ + "/src"), "AB0101OLDOLD00\n");
    EXPECT_TRUE(logged("复制文件失败: " + root_ + "/src -> " + root_ + "/other/again"));
}

TEST_F(BackTest, WriteDeviceIdThatCannotOpenItsFileDoesNotReboot) {
    EXPECT_EQ(write_device_id((root_ + "/missing/Deviceld.txt").c_str(), "AB0101CDEFGH12"), -1);
    EXPECT_TRUE(logged("无法写入文件: " + root_ + "/missing/Deviceld.txt"));
    EXPECT_EQ(reboots(), 0u);
    write(id_file(), "AB0101OLDOLD00");
    sys_faults faults;
    faults.fail(SYS_F_WRITE, ENOSPC);
    EXPECT_EQ(write_device_id(id_file().c_str(), "AB0101CDEFGH12"), -1) << "a failed write is no success";
    EXPECT_EQ(read(id_file()), "AB0101OLDOLD00");
    EXPECT_EQ(reboots(), 0u);
}

TEST_F(BackTest, FileExists) {
    EXPECT_TRUE(file_exists(root_.c_str()));
    EXPECT_FALSE(file_exists((root_ + "/nothing").c_str()));
    write(root_ + "/f", "");
    EXPECT_TRUE(file_exists((root_ + "/f").c_str()));
}

} // namespace
