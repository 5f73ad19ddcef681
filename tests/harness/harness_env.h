// An environment variable set (or unset) for a scope and put back as it was when the holder goes.
#pragma once

#include <optional>
#include <string>

class harness_scoped_env {
  public:
    // value std::nullopt: the variable is unset for the scope.
    harness_scoped_env(const std::string &name, const std::optional<std::string> &value);
    // Leaves the variable as it is for now; whatever the scope does to it is undone at the end.
    explicit harness_scoped_env(const std::string &name);
    ~harness_scoped_env();
    harness_scoped_env(const harness_scoped_env &) = delete;
    harness_scoped_env &operator=(const harness_scoped_env &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};
