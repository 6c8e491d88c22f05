// Variables of the test process's environment set for a while: the service
// programs a test starts inherit them (a preloaded library and its
// settings, for one).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qmtest {

// Variables set in the environment for the life of the object, and put back
// as they were after it.
class Environment {
public:
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* previous = std::getenv(name.c_str());
            previous_.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~Environment()
    {
        for (const auto& [name, value] : previous_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

} // namespace qmtest
