// The per-model facts of the controller's model table as the classic script web/console/models.js
// (the console, the benchmarks and the exporter read them there): `car-harness models` prints it.
#pragma once

#include <string>

// The whole file: it sets globalThis.CAR_MODELS, an object keyed by model code, and is also a
// Node module exporting the same object. Every row the table serves, in table order.
std::string harness_models_js(void);
