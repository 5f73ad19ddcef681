// Reading the records the fake programs leave in $CAR_FAKE_LOG.
#include "tests/harness/harness_fake_log.h"

#include <fstream>
#include <iterator>

std::vector<fake_call> fake_log_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<fake_call> calls;
    fake_call cur;
    std::string field;
    for (char c : text) {
        if (c == '\037') {
            cur.push_back(field);
            field.clear();
        } else if (c == '\036') {
            calls.push_back(cur);
            cur.clear();
        } else {
            field += c;
        }
    }
    return calls;
}

std::vector<fake_call> fake_log_calls(const std::string &path, const std::string &program) {
    std::vector<fake_call> out;
    for (const fake_call &c : fake_log_read(path))
        if (!c.empty() && c[0] == program) out.push_back(c);
    return out;
}
