// For tests only, never included by the controller: the identity's state as start-up leaves it,
// and its return to process start.
#pragma once

// True when the ID's model code is not served (the topics then use the all-zero ID).
bool device_name_unlisted(void);
// Forgets the ID, the flag, the topics and the model-code table, as before start-up.
void device_identity_reset(void);
