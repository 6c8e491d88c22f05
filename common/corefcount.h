// Intrusive reference counts of shared objects, and observer chains.
#pragma once

#include <cstdint>

// Base of shared objects: the count is 1 after construction (the creator's
// reference); the object deletes itself when the last reference is dropped.
// The atomic additions order no other memory.
class OsiReferenceCount {
public:
    OsiReferenceCount() = default;
    OsiReferenceCount(const OsiReferenceCount&) : count_(1) {}
    OsiReferenceCount& operator=(const OsiReferenceCount&) { return *this; }
    virtual ~OsiReferenceCount() = default;

    void addReference() const;
    // Drops one reference; answers true when that was the last and the
    // object has been deleted.
    bool removeReference() const;
    // Drops one reference without deleting; answers true when none is left.
    // For objects whose last holder deletes them by another call.
    bool releaseReference() const;
    int32_t referenceCount() const;

private:
    mutable int32_t count_ = 1;
};

// One link of an observer chain. A head (default constructor) starts a chain;
// observers hold a plain callback and a user pointer and are linked into a
// head's chain; notify() on the head calls them in link order until one
// answers true. Observers may unlink or destroy themselves, or others, from
// inside their callback. Chains are not locked: one thread links and notifies.
class OsiCallbackInstance {
public:
    using Callback = bool (*)(void* user, void* data);

    OsiCallbackInstance();
    OsiCallbackInstance(Callback callback, void* user);
    // An unlinked observer with the same callback and user pointer.
    OsiCallbackInstance(const OsiCallbackInstance& other);
    OsiCallbackInstance& operator=(const OsiCallbackInstance&) = delete;
    virtual ~OsiCallbackInstance();

    // Appends this instance at the end of the head's chain (an instance that
    // is linked elsewhere is unlinked first).
    void link(const OsiCallbackInstance* head) const;
    void unlink() const;
    bool notify(void* data) const;

    bool isHead() const { return head_; }
    bool isLinked() const { return next_ != this; }
    void* user() const { return user_; }

private:
    bool head_;
    mutable const OsiCallbackInstance* next_;
    mutable const OsiCallbackInstance* previous_;
    // While this instance's callback runs inside notify(): that walk's cursor.
    mutable const OsiCallbackInstance** running_ = nullptr;
    void* user_;
    Callback callback_;
};

// Head of a service connection's notification chain.
class OsiServiceNotificationCallbackInstance : public OsiCallbackInstance {
public:
    OsiServiceNotificationCallbackInstance() = default;
};
