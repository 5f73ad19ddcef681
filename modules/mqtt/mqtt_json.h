// Owners for cJSON trees and printed texts, so every early return releases them.
#pragma once

#include <cstdlib>
#include <memory>

#include <cjson/cJSON.h>

struct mqtt_json_tree_free {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
struct mqtt_json_text_free {
    void operator()(char *text) const { cJSON_free(text); }
};
struct mqtt_malloc_free {
    void operator()(char *p) const { free(p); }
};

using mqtt_json_tree = std::unique_ptr<cJSON, mqtt_json_tree_free>;
using mqtt_json_text = std::unique_ptr<char, mqtt_json_text_free>;
using mqtt_malloc_text = std::unique_ptr<char, mqtt_malloc_free>;
