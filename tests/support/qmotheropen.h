// Another open of an audio file (another window, another process) that
// analyses it, held at its first report until it is let go: an open of the
// file meanwhile waits for it ("Opening …") as long as the test needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "qmsflatrealisation.h"

class QmOtherOpen {
public:
    explicit QmOtherOpen(const std::string& audio)
    {
        work_ = std::thread([this, audio] {
            realisation_.make(audio.c_str(), &QmOtherOpen::reported, this, [this] { return cancel_.load(); });
        });
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::minutes(2), [this] { return began_; });
    }
    ~QmOtherOpen()
    {
        letGo(true);
        work_.join();
    }
    QmOtherOpen(const QmOtherOpen&) = delete;
    QmOtherOpen& operator=(const QmOtherOpen&) = delete;

    bool began()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return began_;
    }
    // The other open goes on: cancelled (it stores no analysis), or to
    // its end.
    void letGo(bool cancelled)
    {
        std::lock_guard<std::mutex> hold(lock_);
        cancel_ = cancel_.load() || cancelled;
        free_ = true;
        changed_.notify_all();
    }

private:
    static void reported(int, void* user)
    {
        auto* self = static_cast<QmOtherOpen*>(user);
        std::unique_lock<std::mutex> hold(self->lock_);
        self->began_ = true;
        self->changed_.notify_all();
        self->changed_.wait(hold, [self] { return self->free_; });
    }

    QMsFlatRealisation realisation_;
    std::thread work_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool began_ = false;
    bool free_ = false;
    std::atomic<bool> cancel_{false};
};

