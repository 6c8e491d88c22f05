// A folder of stand-in service programs for the session engine's tests: the
// fake service program linked under the names QMPlayer, QMRender, QMUtil and
// QMAnalyser, beside the staged DSP module, so that a client or an engine
// built on the folder starts the fakes. Each fake logs what arrives in
// "<name>.log"; answers wait while "<name>.hold" exists.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cosync.h"

namespace qmsfake {

// How long a test waits for what a fake must do; a passing test returns as
// soon as the event arrives.
constexpr int PatienceMs = 60000;

// One record as the fake received it.
struct Logged {
    int32_t id;
    std::vector<uint8_t> bytes;

    int32_t int32At(size_t offset) const
    {
        int32_t value = 0;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    double doubleAt(size_t offset) const
    {
        double value = 0;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    std::string textAt(size_t offset) const
    {
        return std::string(reinterpret_cast<const char*>(bytes.data() + offset));
    }
};

// A record laid out by hand, byte by byte, the way the protocol's tables
// give it: zero-filled, then each field put at its offset.
class Bytes {
public:
    explicit Bytes(size_t size) : bytes_(size, 0) {}
    Bytes& i32(size_t offset, int32_t value) { return put(offset, &value, sizeof value); }
    Bytes& f64(size_t offset, double value) { return put(offset, &value, sizeof value); }
    Bytes& u8(size_t offset, uint8_t value) { return put(offset, &value, 1); }
    // At most width - 1 characters; the rest stays zero.
    Bytes& text(size_t offset, const std::string& value, size_t width)
    {
        return put(offset, value.data(), std::min(value.size(), width - 1));
    }
    const std::vector<uint8_t>& data() const { return bytes_; }

private:
    Bytes& put(size_t offset, const void* value, size_t size)
    {
        std::memcpy(bytes_.data() + offset, value, size);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

class Folder {
public:
    Folder()
    {
        char pattern[] = "/tmp/qmsfakeXXXXXX";
        path = std::string(mkdtemp(pattern)) + "/";
        for (const char* name : {"QMPlayer", "QMRender", "QMUtil", "QMAnalyser"})
            std::filesystem::create_symlink(QM_FAKE_SERVICE, path + name);
        std::filesystem::create_symlink(std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0",
                                        path + "libqmdsp.so.0");
    }
    ~Folder() { std::filesystem::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // What the fake logged, once it has ended (after its client closed), so
    // that nothing sent before the close is still on its way.
    std::vector<Logged> log(const std::string& name) const
    {
        const std::string done = path + name + ".done";
        for (int waited = 0; waited < PatienceMs && !std::filesystem::exists(done); waited += 5)
            msSleep(5);
        return logSoFar(name);
    }
    // What the fake has logged up to now, for a test that watches a fake
    // still serving; a record it is still writing is left out.
    std::vector<Logged> logSoFar(const std::string& name) const
    {
        std::vector<Logged> records;
        std::ifstream in(path + name + ".log", std::ios::binary);
        int32_t header[2];
        while (in.read(reinterpret_cast<char*>(header), sizeof header)) {
            Logged record{header[0], std::vector<uint8_t>(static_cast<size_t>(header[1]))};
            if (!in.read(reinterpret_cast<char*>(record.bytes.data()), header[1]))
                break; // the fake is still writing it
            records.push_back(std::move(record));
        }
        return records;
    }
    // The logged records with that id: of the ended fake, or with soFar of
    // the fake as it is now.
    std::vector<Logged> logged(const std::string& name, int32_t id, bool soFar = false) const
    {
        std::vector<Logged> found;
        for (Logged& record : soFar ? logSoFar(name) : log(name))
            if (record.id == id)
                found.push_back(std::move(record));
        return found;
    }
    // The process id of the fake of that name that stalled (see the fake's
    // ".stall"), once it has written it whole; 0 before.
    pid_t stalled(const std::string& name) const
    {
        pid_t pid = 0;
        std::ifstream(path + name + ".stalled") >> pid;
        return pid;
    }
    // Sets the heartbeat clock of the fakes of that name, ms, written whole.
    void setClock(const std::string& name, int64_t ms) const
    {
        std::ofstream(path + name + ".clock.new") << ms << "\n";
        std::filesystem::rename(path + name + ".clock.new", path + name + ".clock");
    }
    void hold(const std::string& name, bool on) const { flag(name + ".hold", on ? "1" : nullptr); }
    // Writes (or, with null, removes) a control file of the fakes.
    void flag(const std::string& file, const char* content) const
    {
        if (!content) {
            std::remove((path + file).c_str());
            return;
        }
        std::ofstream(path + file) << content;
    }

    std::string path; // ends with '/'
};

// Polls until done() holds or the patience runs out; answers done().
inline bool waitUntil(const std::function<bool()>& done, const std::function<void()>& poll,
                      int timeoutMs = PatienceMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs))
            return false;
        poll();
        msSleep(2);
    }
    return true;
}

} // namespace qmsfake
