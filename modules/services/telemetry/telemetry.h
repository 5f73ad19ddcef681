// Telemetry: the heartbeat and the turret-angle stream, sent from the heartbeat ticker's thread.
#pragma once

// Heartbeat ticker's per-tick work while the session is up.
void mqtt_beat_wirte(void);

// Heartbeat and turret-angle stream (heartbeat.cpp), on the heartbeat ticker's thread.
int heartbeat_send(void);  // 0 published, -1 the message could not be built
int angle_mqtt_send(void); // 0 published, -1 the message could not be built
// Battery voltage and current from converter inputs 0 and 1, for boards without a power monitor.
void heartbeat_converter_power(float input0, float input1, float *volts, float *amperes);
