// A scoped environment variable (see harness_env.h).
#include "tests/harness/harness_env.h"

#include <cstdlib>

harness_scoped_env::harness_scoped_env(const std::string &name, const std::optional<std::string> &value)
    : harness_scoped_env(name) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

harness_scoped_env::harness_scoped_env(const std::string &name) : name_(name) {
    if (const char *v = getenv(name.c_str())) old_ = std::string(v);
}

harness_scoped_env::~harness_scoped_env() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}
