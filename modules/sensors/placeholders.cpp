// Placeholders for the sensor operations that are not written yet; each says so once.
#include <atomic>

#include "modules/logger/mylog.h"
#include "modules/sensors/sensors.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

int sda_pin = 0;
int scl_pin = 1;
std::mutex g_i2c_mutex;
char g_temperature[20];
char g_ip_address[16];

int softiic_init(void) { PLACEHOLDER_ONCE("softiic_init"); return 0; }
int ina225_init(void) { PLACEHOLDER_ONCE("ina225_init"); return -1; }
float ina226_readbusvoltage(void) { PLACEHOLDER_ONCE("ina226_readbusvoltage"); return 0; }
float ina226_readcurrent(void) { PLACEHOLDER_ONCE("ina226_readcurrent"); return 0; }
float ads1115_read_channel(int) { PLACEHOLDER_ONCE("ads1115_read_channel"); return 0; }
double tank_angle(void) { PLACEHOLDER_ONCE("tank_angle"); return 0; }
int angele_limit(void) { PLACEHOLDER_ONCE("angele_limit"); return 0; }
int heat_tem(void) { PLACEHOLDER_ONCE("heat_tem"); return 1; }
int ipaddr_obtain(void) { PLACEHOLDER_ONCE("ipaddr_obtain"); return -1; }
int alarm_control(float) { PLACEHOLDER_ONCE("alarm_control"); return 0; }
