#include "qmsclientstarter.h"

#include "cosync.h"

QMsClientStarter::~QMsClientStarter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queued_.clear();
    }
    // A program that never takes its connection (stopped between its listen
    // and its accept) would hold the join for the whole of its start.
    cancelled_.store(true, std::memory_order_release);
    waiting_.notify_one();
    if (thread_) {
        thread_->waitForThreadClosure();
        thread_.reset();
    }
    for (QMsServiceClient*& client : made_) {
        delete client;
        client = nullptr;
    }
}

bool QMsClientStarter::start(QMsServiceSupervisor::Slot slot, Make make)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadRefused_ = false;
        if (asked_[slot] || stopping_)
            return false;
        if (!thread_) {
            thread_.reset(new OsdThread(&QMsClientStarter::threadCallback, static_cast<void*>(this), 0));
            if (!thread_->isOpen()) {
                thread_.reset();
                threadRefused_ = true;
                return false;
            }
        }
        asked_[slot] = true;
        queued_.push_back({slot, std::move(make)});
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

unsigned QMsClientStarter::threadCallback(void* self, unsigned)
{
    static_cast<QMsClientStarter*>(self)->run();
    return 0;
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
        QMsServiceClient* client = next.make(cancelled_);
        lock.lock();
        made_[next.slot] = client;
    }
}
