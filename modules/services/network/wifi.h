// Wi-Fi primitives inside the network module: the active network, the scan, joins with
// fall-back, reachability, and the file that remembers the network left by a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Held for the whole of every Wi-Fi operation (scan, change request, start-up check), so
// that none of them interleaves with another; it guards the buffers below and the file.
extern std::mutex g_wifi_mutex;

// The SSID NetworkManager last reported as active (kept when none is active).
extern char current_ssid[128];
// The network saved in device_wifi.conf, as extract_wifi_file last read it.
extern char wifi_Last_ssid[128];
extern char wifi_Last_password[128]; // a secret: wiped once the join back to it has been tried

struct WifiScanEntry {
    char ssid[128];
    int32_t signal; // percent, 0 to 100
};

// Join results.
enum {
    WIFI_JOIN_OK = 0,
    WIFI_JOIN_NOT_STARTED = -1,
    WIFI_JOIN_NO_SSID = -2,
    WIFI_JOIN_BAD_PASSWORD = -3,
    WIFI_JOIN_OTHER = -4,
    WIFI_JOIN_FALLBACK_FAILED = -5,
};

// The SSID of the factory network known to every vehicle.
extern const char k_factory_ssid[];

void get_current_wifi(void);
// The two readings of nmcli's listings, apart from running it: the active network of
// "-t -f ACTIVE,SSID dev wifi" into current_ssid, and the 3003 reply built from
// "-t -f SSID,SIGNAL dev wifi list" and published. The caller holds g_wifi_mutex.
void wifi_current_from_listing(const std::string &listing);
void wifi_scan_reply(const std::string &listing);
int find_ssid(const WifiScanEntry *entries, int count, const char *name);
int cmp_signal_desc(const void *a, const void *b);
int connect_wifi(const char *ssid, const char *password);
int connect_wifi_with_fallback(const char *ssid, const char *password, const char *fallback_ssid);
int change_wifi_connect(const char *ssid, const char *password);
int can_access_internet(void); // 0 reachable, 1 not
int delete_wifi_by_ssid(const char *name);
int check_or_create_wifi_conf(void);
char *get_command_output(const char *command, char *buffer, size_t size);
int write_wifi_conf(void);
void delete_wifi_conf(void);
int extract_wifi_file(void);
int compare_ssid_with_file(void);

// The change workflow. These expect the caller to hold g_wifi_mutex.
void wifichange_sendmqtt(int status);
void connect_wifi_tovik(void);
