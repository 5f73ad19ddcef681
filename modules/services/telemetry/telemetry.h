// Telemetry: the heartbeat and the turret-angle stream, sent from the heartbeat ticker's thread.
#pragma once

#include <string>

// Heartbeat ticker's per-tick work while the session is up.
void mqtt_beat_wirte(void);

// Heartbeat and turret-angle stream (heartbeat.cpp), on the heartbeat ticker's thread.
int heartbeat_send(void);  // 0 published, -1 the message could not be built
int angle_mqtt_send(void); // 0 published, -1 the message could not be built
// The heartbeat's compact envelope text; no "version" key when version is null. Empty when
// it could not be built.
std::string heartbeat_json(const char *ip, const char *id, const char *volts, const char *amperes,
                           const char *temperature, const char *version);
// Battery voltage and current from converter inputs 0 and 1, for boards without a power monitor.
void heartbeat_converter_power(float input0, float input1, float *volts, float *amperes);
