#include "qmsclientstarter.h"

QMsClientStarter::~QMsClientStarter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queued_.clear();
    }
    waiting_.notify_one();
    if (thread_.joinable())
        thread_.join();
    for (QMsServiceClient*& client : made_) {
        delete client;
        client = nullptr;
    }
}

bool QMsClientStarter::start(QMsServiceSupervisor::Slot slot, Make make)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (asked_[slot] || stopping_)
            return false;
        asked_[slot] = true;
        queued_.push_back({slot, std::move(make)});
        if (!thread_.joinable())
            thread_ = std::thread(&QMsClientStarter::run, this);
    }
    waiting_.notify_one();
    return true;
}

bool QMsClientStarter::starting(QMsServiceSupervisor::Slot slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_[slot];
}

QMsServiceClient* QMsClientStarter::take(QMsServiceSupervisor::Slot slot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    QMsServiceClient* client = made_[slot];
    if (client) {
        made_[slot] = nullptr;
        asked_[slot] = false;
    }
    return client;
}

void QMsClientStarter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waiting_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_)
            return;
        Start next = std::move(queued_.front());
        queued_.pop_front();
        // The start itself runs unlocked: the poll may ask about the slots
        // meanwhile, and is never held by it.
        lock.unlock();
        QMsServiceClient* client = next.make();
        lock.lock();
        made_[next.slot] = client;
    }
}
