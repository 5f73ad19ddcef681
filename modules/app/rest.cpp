// car-rest: puts the vehicle's outputs at rest after the controller has ended, however it ended.
// The hardware PWM keeps its last value when the process dies, so a crashed controller would
// leave the motors running; the service runs this program after every end of the controller.
// It writes the stop values of the model the controller set up, as the controller recorded it
// (an ID changed since names the next start's model, not the hardware's); without a record, of
// the model the ID names. No broker, no thread, no log file.
#include <cstdio>
#include <cstring>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/settings/settings.h"
#include "platform/wiringpi/wiringPi.h"

// Exit codes, for the service's journal.
enum { REST_OK = 0, REST_NO_ID = 1, REST_UNKNOWN_MODEL = 2, REST_BOARD_FAILED = 3 };

// The model whose outputs are to be put at rest: the controller's record, else the ID's model.
// Its type code, 0 when there is nothing to put at rest (said on standard error), or -1 when no
// ID could be read.
static int32_t rest_model(void) {
    int32_t code = 0;
    int recorded = device_type_recorded(&code);
    if (recorded == 1) {
        if (code == 0)
            fprintf(stderr, "car-rest: start-up set up no model (%s): outputs left as they are\n",
                    (settings().run_dir + "/model").c_str());
        return code;
    }
    if (recorded < 0)
        fprintf(stderr, "car-rest: the model record in %s cannot be read: taking the device ID's model\n",
                settings().run_dir.c_str());
    char id[DEVICE_ID_TEXT_MAX];
    if (device_id_read_now(id, sizeof id) != 0) {
        fprintf(stderr, "car-rest: no device ID in %s (nor a backup): outputs left as they are\n",
                settings_install_path("Deviceld.txt").c_str());
        return -1;
    }
    id[strcspn(id, "\r\n")] = '\0';
    // An ID that names no served model configured no output at start-up: nothing to put at rest,
    // and another model's values could drive this one's motors.
    code = device_model_type(id);
    if (code == 0)
        fprintf(stderr, "car-rest: device ID %s names no served model: outputs left as they are\n", id);
    return code;
}

int main(void) {
    settings_load();

    int32_t code = rest_model();
    if (code < 0) return REST_NO_ID;
    if (code == 0) return REST_UNKNOWN_MODEL;
    // The library's set-up only gains access to the pins; no pin is set up again below.
    if (wiringPiSetup() == -1) {
        fprintf(stderr, "car-rest: the board's GPIO library could not be set up\n");
        return REST_BOARD_FAILED;
    }
    if (device_rest(code) != 0) {
        fprintf(stderr, "car-rest: model %d has no stop sequence\n", code);
        return REST_UNKNOWN_MODEL;
    }
    fprintf(stderr, "car-rest: model %d at rest\n", code);
    return REST_OK;
}
