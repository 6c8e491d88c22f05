// The service end of a test's stand-in program whose heartbeat runs on a
// clock the test writes to a file (a number of ms), so that a test of the
// heartbeat judges what the peer answered, not how soon a loaded machine let
// it answer. The system's clock while no file is named or the file is
// missing; the last number read while the file is being replaced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "coservice.h"

class QmClockedProvider : public OsiServiceProvider {
public:
    using OsiServiceProvider::OsiServiceProvider;

    void setClockFile(std::string path) { clockFile_ = std::move(path); }

protected:
    int64_t clockMs() const override
    {
        FILE* file = clockFile_.empty() ? nullptr : std::fopen(clockFile_.c_str(), "r");
        if (!file)
            return OsiServiceProvider::clockMs();
        long long ms = 0;
        if (std::fscanf(file, "%lld", &ms) == 1)
            lastMs_ = ms;
        std::fclose(file);
        return lastMs_;
    }

private:
    std::string clockFile_;
    mutable int64_t lastMs_ = 0;
};
