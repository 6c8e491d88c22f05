#include "corefcount.h"

void OsiReferenceCount::addReference() const
{
    __atomic_add_fetch(&count_, 1, __ATOMIC_RELAXED);
}

bool OsiReferenceCount::removeReference() const
{
    // Release/acquire around the final drop so the deleting thread sees every
    // write the other owners made before they let go.
    if (__atomic_sub_fetch(&count_, 1, __ATOMIC_ACQ_REL) != 0)
        return false;
    delete this;
    return true;
}

bool OsiReferenceCount::releaseReference() const
{
    return __atomic_sub_fetch(&count_, 1, __ATOMIC_ACQ_REL) < 1;
}

int32_t OsiReferenceCount::referenceCount() const
{
    return __atomic_load_n(&count_, __ATOMIC_RELAXED);
}

OsiCallbackInstance::OsiCallbackInstance()
    : head_(true), next_(this), previous_(this), user_(nullptr), callback_(nullptr)
{
}

OsiCallbackInstance::OsiCallbackInstance(Callback callback, void* user)
    : head_(false), next_(this), previous_(this), user_(user), callback_(callback)
{
}

OsiCallbackInstance::OsiCallbackInstance(const OsiCallbackInstance& other)
    : head_(false), next_(this), previous_(this), user_(other.user_), callback_(other.callback_)
{
}

OsiCallbackInstance::~OsiCallbackInstance()
{
    unlink();
}

void OsiCallbackInstance::link(const OsiCallbackInstance* head) const
{
    if (!head || head == this)
        return;
    unlink();
    const OsiCallbackInstance* last = head->previous_;
    previous_ = last;
    next_ = head;
    last->next_ = this;
    head->previous_ = this;
    running_ = nullptr;
}

void OsiCallbackInstance::unlink() const
{
    // A walk whose cursor stands on this instance continues with the one that
    // followed it.
    if (running_ && *running_ == this)
        *running_ = previous_;
    running_ = nullptr;
    previous_->next_ = next_;
    next_->previous_ = previous_;
    next_ = this;
    previous_ = this;
}

bool OsiCallbackInstance::notify(void* data) const
{
    const OsiCallbackInstance* cursor = next_;
    while (cursor != this) {
        if (cursor->callback_) {
            cursor->running_ = &cursor;
            const OsiCallbackInstance* called = cursor;
            bool handled = called->callback_(called->user_, data);
            // The callback may have unlinked the instance (the cursor moved
            // back) or destroyed it; clear the guard of whatever the cursor
            // now designates.
            if (cursor != this)
                cursor->running_ = nullptr;
            if (handled)
                return true;
        }
        cursor = cursor->next_;
    }
    return false;
}
