// Owners of cJSON trees and printed texts (and of malloc'd texts), so that every early return
// releases them. Shared by every module that builds or parses JSON.
#pragma once

#include <cstdlib>
#include <memory>

#include <cjson/cJSON.h>

struct core_json_tree_free {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
struct core_json_text_free {
    void operator()(char *text) const { cJSON_free(text); }
};
struct core_malloc_free {
    void operator()(char *p) const { free(p); }
};

using core_json_tree = std::unique_ptr<cJSON, core_json_tree_free>;
using core_json_text = std::unique_ptr<char, core_json_text_free>;
using core_malloc_text = std::unique_ptr<char, core_malloc_free>;
