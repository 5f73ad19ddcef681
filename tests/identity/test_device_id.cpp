// Device identity: the model-code table, the ID reader's paths, model resolution, topics and
// the version text.
#include <time.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "modules/drivers/control.h"
#include "modules/drivers/model_table.h"
#include "modules/identity/device.h"
#include "modules/identity/device_hash.h"
#include "tests/harness/harness_poll.h"
#include "tests/identity/device_fixture.h"

namespace {

const struct {
    const char *code;
    int value;
    unsigned bucket;
} k_codes[] = {
    {"0101", 1, 5}, {"0102", 2, 6}, {"0103", 3, 7}, {"0104", 4, 8}, {"0201", 5, 9},
    {"0202", 6, 0}, {"0203", 7, 1}, {"0206", 8, 4}, {"0301", 9, 3}, {"0401", 10, 7},
};

TEST(HashTable, HashIsShiftAndAddModuloTheBucketCount) {
    EXPECT_EQ(hash("0101", INT_MAX), 1624625u);
    EXPECT_EQ(hash("0101", 10), 5u);
    EXPECT_EQ(hash("", 10), 0u);
    // Bytes count as unsigned, whatever the platform's char.
    EXPECT_EQ(hash("\xff", 1000), 255u);
    // Long keys wrap modulo 2^32: 0x7f * 32^7 overflows 32 bits.
    uint32_t h = 0;
    for (int i = 0; i < 8; i++) h = h * 32u + 0x7f;
    EXPECT_EQ(hash("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f", INT_MAX), h % (uint32_t)INT_MAX);
}

TEST(HashTable, ModelCodesFallInTheirBuckets) {
    hash_table *t = createHashTable(10);
    ASSERT_NE(t, nullptr);
    hash_insert_init(t);
    // The chains, each as the ten codes of the table above that it holds (a model added to the
    // model table adds its own code beside them).
    std::set<std::string> ten;
    for (const auto &c : k_codes) ten.insert(c.code);
    std::vector<std::vector<std::string>> chains(10);
    std::set<std::string> keys;
    for (int b = 0; b < 10; b++)
        for (hash_entry *e = t->buckets[b]; e; e = e->next) {
            EXPECT_TRUE(keys.insert(e->key).second) << "inserted twice: " << e->key;
            if (ten.count(e->key)) chains[b].push_back(e->key);
        }
    for (const auto &c : k_codes) {
        EXPECT_EQ(hash(c.code, 10), c.bucket) << c.code;
        EXPECT_EQ(find(t, c.code), c.value) << c.code;
    }
    EXPECT_TRUE(chains[2].empty());
    EXPECT_EQ(chains[7], (std::vector<std::string>{"0401", "0103"})) << "newest at the head";
    for (int b : {0, 1, 3, 4, 5, 6, 8, 9}) EXPECT_EQ(chains[b].size(), 1u) << b;
    // Nothing else but the model table's codes.
    std::set<std::string> expected = ten;
    for (size_t i = 0; const device_config *row = device_config_at(i); i++) expected.insert(row->code);
    EXPECT_EQ(expected, keys);
    for (const char *absent : {"0105", "0100", "", "01010", "010"}) EXPECT_EQ(find(t, absent), -1) << absent;
    hash_table_free(t);
}

TEST(HashTable, InsertPutsTheNewEntryFirstAndKeepsTheKeyPointer) {
    hash_table *t = createHashTable(3);
    ASSERT_NE(t, nullptr);
    static const char key[] = "k";
    ASSERT_EQ(insert(t, key, 1), 0);
    ASSERT_EQ(insert(t, key, 2), 0);
    EXPECT_EQ(find(t, "k"), 2) << "the later duplicate shadows the earlier one";
    EXPECT_EQ(t->buckets[hash(key, 3)]->key, key);
    EXPECT_EQ(createHashTable(0), nullptr);
    EXPECT_EQ(createHashTable(-1), nullptr);
    hash_table_free(t);
}

TEST(ModelTable, EachServedValueNamesItsModelAndTheUnservedOnesNone) {
    const struct {
        int value;
        int32_t type; // 0: no model
    } cases[] = {
        {1, 101}, {2, 102}, {3, 103},  {4, 104}, {5, 0}, {6, 202},  {7, 203},
        {8, 206}, {9, 0},   {10, 401}, {-1, 0},  {0, 0}, {1000, 0},
    };
    for (const auto &c : cases) {
        const device_config *row = device_model_of_value(c.value);
        EXPECT_EQ(c.type, row ? row->id : 0) << c.value;
    }
}

class IdentityTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        g_device_type = 0;
    }
    void TearDown() override {
        g_device_type = 0;
        DeviceTest::TearDown();
    }
    void backup(const std::string &name, const std::string &content) {
        mkdir(path("deviceback").c_str(), 0755);
        write(path("deviceback/" + name), content);
    }
    // Runs device_inspect on its own thread; gives the text, or "<null>".
    std::future<std::string> inspect_async() {
        return std::async(std::launch::async, [] {
            char *id = device_inspect();
            return std::string(id ? id : "<null>");
        });
    }
};

TEST_F(IdentityTest, IdFileWinsOverABackup) {
    write(path("Deviceld.txt"), "AB0101CDEFGH12\nsecond line\n");
    backup("Deviceld.txt.202501010000", "AB0202OLDOLD00\n");
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(device_id_function(), "AB0101CDEFGH12\n");
    EXPECT_TRUE(logged("读取到文件内容: AB0101CDEFGH12"));
}

TEST_F(IdentityTest, EmptyOrMissingIdFileTakesTheBackup) {
    for (bool empty_file : {true, false}) {
        SCOPED_TRACE(empty_file ? "empty file" : "missing file");
        if (empty_file) write(path("Deviceld.txt"), "");
        else remove(path("Deviceld.txt").c_str());
        backup("Deviceld.txt.202401010000", "AB0102OLDEST00\n");
        backup("Deviceld.txt.202501010000", "AB0203NEWEST00\n");
        ASSERT_EQ(device_id_file_init(), 0);
        EXPECT_STREQ(device_id_function(), "AB0203NEWEST00\n");
        if (!empty_file) {
            EXPECT_FALSE(exists(path("Deviceld.txt"))) << "the rollback does not recreate the file";
        }
    }
    // The empty file made the reader ask the backup a second time; the missing one did not.
    EXPECT_EQ(log_with("读取到备份文件内容: AB0203NEWEST00").size(), 2u + 1u);
}

TEST_F(IdentityTest, WaitsForTheFileWithoutABackup) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "missing file");
        const char *waiting = empty_file ? "文件为空，等待中..." : "打开失败，等待中...";
        if (empty_file) write(path("Deviceld.txt"), "");
        // A backup without a date in its name is no backup.
        backup("Deviceld.txt.old", "AB0202OLDOLD00\n");
        std::future<std::string> id = inspect_async();
        EXPECT_TRUE(harness_wait_until([&] { return logged(waiting); }, 10000));
        EXPECT_EQ(id.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        write(path("Deviceld.txt"), "AB0104CDEFGH12\n");
        ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(id.get(), "AB0104CDEFGH12\n");
        remove(path("Deviceld.txt").c_str());
    }
}

TEST_F(IdentityTest, ReadNowTakesTheFileOrTheNewestBackupAndNeverWaits) {
    char id[DEVICE_ID_TEXT_MAX];
    // Neither file nor backup (an undated name is no backup): no ID, at once.
    backup("Deviceld.txt.old", "AB0202OLDOLD00\n");
    EXPECT_EQ(device_id_read_now(id, sizeof id), -1);
    write(path("Deviceld.txt"), "");
    EXPECT_EQ(device_id_read_now(id, sizeof id), -1);
    EXPECT_EQ(device_id_read_now(id, 1), -1);

    backup("Deviceld.txt.202401010000", "AB0102OLDEST00\n");
    backup("Deviceld.txt.202501010000", "AB0203NEWEST00\n");
    ASSERT_EQ(device_id_read_now(id, sizeof id), 0);
    EXPECT_STREQ(id, "AB0203NEWEST00\n");
    remove(path("Deviceld.txt").c_str());
    ASSERT_EQ(device_id_read_now(id, sizeof id), 0);
    EXPECT_STREQ(id, "AB0203NEWEST00\n");

    // The file wins, first line only, cut to the buffer as start-up cuts it (29 bytes).
    write(path("Deviceld.txt"), "AB0101CDEFGH12\nsecond line\n");
    ASSERT_EQ(device_id_read_now(id, sizeof id), 0);
    EXPECT_STREQ(id, "AB0101CDEFGH12\n");
    write(path("Deviceld.txt"), std::string(40, 'A') + "\n");
    ASSERT_EQ(device_id_read_now(id, sizeof id), 0);
    EXPECT_EQ(std::string(id), std::string(29, 'A'));
    EXPECT_EQ(g_device_type.load(), 0);
}

struct resolve_case {
    const char *file;     // ID file content
    int32_t type;         // resolved model type, 0 for none
    const char *topic_id; // the ID in the topics
    const char *log_line; // a line the resolution logs
};

TEST_F(IdentityTest, ModelResolutionAndTopics) {
    const resolve_case cases[] = {
        {"AB0101CDEFGH12\n", 101, "AB0101CDEFGH12", "使用大车，型号0101"},
        {"AB0102CDEFGH12\n", 102, "AB0102CDEFGH12", "使用小车，型号0102"},
        {"AB0103CDEFGH12\n", 103, "AB0103CDEFGH12", "使用挖掘机，型号0103"},
        {"AB0104CDEFGH12\n", 104, "AB0104CDEFGH12", "使用推土机，使用型号0104"},
        {"AB0202CDEFGH12\n", 202, "AB0202CDEFGH12", "使用型号0202"},
        {"AB0203CDEFGH12\n", 203, "AB0203CDEFGH12", "使用M1A2坦克，型号0203"},
        {"AB0206CDEFGH12\n", 206, "AB0206CDEFGH12", "使用水坦克，型号0206"},
        {"AB0401CDEFGH12", 401, "AB0401CDEFGH12", "使用型号0401"},
        {"AB0201CDEFGH12\n", 0, "00000000000000", "没有找到设备号,尝试启用备用mqtt,topic进行改名"},
        {"AB0301CDEFGH12\n", 0, "00000000000000", "没有找到设备号,尝试启用备用mqtt,topic进行改名"},
        {"AB9999CDEFGH12\n", 0, "00000000000000", "没有找到设备号,尝试启用备用mqtt,topic进行改名"},
        {"AB01\n", 0, "00000000000000", "没有找到设备号,尝试启用备用mqtt,topic进行改名"},
        // A shorter served ID keeps its line feed; a carriage return at index 14 stays too.
        {"XY0102\n", 102, "XY0102\n", "使用小车，型号0102"},
        {"AB0103CDEFGH12\r\n", 103, "AB0103CDEFGH12\r\n", "使用挖掘机，型号0103"},
        // Longer IDs are carried whole, with a warning.
        {"AB0104CDEFGH1234567890\n", 104, "AB0104CDEFGH1234567890\n", "设备ID长度超过14个字符"},
    };
    for (const resolve_case &c : cases) {
        SCOPED_TRACE(c.file);
        device_identity_reset();
        g_device_type = 0;
        write(path("Deviceld.txt"), c.file);
        // The rest program's resolution agrees with start-up's, without configuring anything.
        EXPECT_EQ(device_model_type(c.file), c.type);
        EXPECT_EQ(g_device_type.load(), 0);
        ASSERT_EQ(device_id_file_init(), 0);
        ASSERT_EQ(device_mqtt_topic_init(), 0);
        EXPECT_EQ(g_device_type.load(), c.type);
        EXPECT_EQ(device_name_unlisted(), c.type == 0);
        EXPECT_EQ(std::string(mqtt_topic_app2dev_number()), std::string("app2dev/") + c.topic_id);
        EXPECT_EQ(std::string(mqtt_topic_dev2app_number()), std::string("dev2app/") + c.topic_id);
        EXPECT_EQ(std::string(mqtt_topic_pure_number()), c.topic_id);
        EXPECT_EQ(std::string(mqtt_topic_ser2dev_number()), std::string("ser2dev/") + c.topic_id);
        EXPECT_TRUE(logged(c.log_line));
    }
    EXPECT_EQ(log_with("开始初始化了").size(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(log_with("判断成功了").size(), sizeof cases / sizeof cases[0]);
    EXPECT_TRUE(logged("[INFO] 1:app2dev/AB0101CDEFGH12,2:dev2app/AB0101CDEFGH12,3:AB0101CDEFGH12,"
                       "4:ser2dev/AB0101CDEFGH12"));
}

TEST_F(IdentityTest, TenSecondPauseForServedAndUnservedModels) {
    setenv("CAR_TEST_TIME_SCALE", "0.03", 1); // 10 s become 300 ms
    settings_load();
    for (const char *id : {"AB0101CDEFGH12\n", "AB0201CDEFGH12\n"}) {
        SCOPED_TRACE(id);
        device_identity_reset();
        write(path("Deviceld.txt"), id);
        ASSERT_EQ(device_id_file_init(), 0);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(device_mqtt_topic_init(), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    }
}

TEST_F(IdentityTest, VersionText) {
    EXPECT_EQ(program_version(), nullptr);
    EXPECT_TRUE(logged("版本文件无"));
    write(path("version.conf"), "");
    EXPECT_EQ(program_version(), nullptr);
    write(path("version.conf"), "v1.2.3\nnext\n");
    ASSERT_NE(program_version(), nullptr);
    EXPECT_STREQ(program_version(), "v1.2.3\n") << "the line feed stays";
    // Read again at every call.
    write(path("version.conf"), "v2");
    EXPECT_STREQ(program_version(), "v2");
    // Cut to the buffer: 29 bytes at most.
    write(path("version.conf"), std::string(40, 'x'));
    EXPECT_EQ(strlen(program_version()), 29u);
}

} // namespace
