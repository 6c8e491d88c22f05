// The holder of one object of the DSP module library: created through the
// process-wide module by class identifier (version 1 unless named) and
// released, when the holder goes, with unlock() and, after the last
// reference, destroy().
#pragma once

#include <cstdint>
#include <utility>

#include "qmsmodule.h"

template <class T>
class QMsModuleObject {
public:
    QMsModuleObject() = default;
    explicit QMsModuleObject(T* object) : object_(object) {}
    QMsModuleObject(const QMsModuleObject&) = delete;
    QMsModuleObject& operator=(const QMsModuleObject&) = delete;
    QMsModuleObject(QMsModuleObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    QMsModuleObject& operator=(QMsModuleObject&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~QMsModuleObject() { reset(); }

    // A new object of the module's class, or an empty holder when no module
    // is loaded or the class is unknown.
    static QMsModuleObject create(const char* classIdentifier, int32_t version = 1)
    {
        return QMsModuleObject(static_cast<T*>(Module->create(classIdentifier, version)));
    }

    // Releases the held object and holds the given one instead.
    void reset(T* object = nullptr)
    {
        if (object_ && object_->unlock())
            object_->destroy();
        object_ = object;
    }

    // Hands the object to the caller, who releases it.
    T* release() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
