// A seam through which tests fail the runtime's writes to files. Every write,
// sync, rename and close that the runtime makes for a writer (the typed
// stream, the document replacement, the settings save) asks it first; armed,
// it counts those calls and fails the chosen one as the system would (errno
// set, nothing written). Every kernel lock the runtime and the engine take
// or test on a file or folder asks it too, but only armed for locks
// (armAll) does it count or fail one. Disarmed, the normal state, it costs
// two relaxed atomic loads per call. Apart from the arming, a test may hold
// a call of a kind open (holdBefore): the moment just before it then lasts
// as long as the test wants, while another process acts.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class OsiIoCall : int32_t {
    Write = 0,  // a write or flush of file content (also a patch in place)
    Sync = 1,   // an fsync of a file or a folder
    Rename = 2, // a rename into place
    Close = 3,  // the close of a file that was written
    Lock = 4,   // a kernel lock taken or tested (flock, a record lock)
};

class OsiIoFaults {
public:
    struct Call {
        OsiIoCall kind;
        std::string path; // the file, or the folder for a folder's sync
        int64_t position; // a write at a given offset (a patch); -1 otherwise
    };

    // Starts counting (and tracing) calls from zero; the failAt-th call
    // (from 1) fails with error, 0 fails none. With lasting, every call from
    // the failAt-th on fails, as a cause that does not go away would.
    static void arm(int64_t failAt, int error = ENOSPC, bool lasting = false);
    // Fails every call of kind on a path that holds part (every path when
    // part is empty) with error, as a file system that lacks a service does
    // (locks on a network file system without its lock service: ENOLCK);
    // other calls pass uncounted.
    static void armAll(OsiIoCall kind, int error, const std::string& part = "");
    static void disarm();
    // Calls hold with the call's path before each call of kind on a path
    // that holds part (every path when part is empty), and makes the call
    // only once hold has returned; counts and fails nothing. A call made
    // from inside hold is not held. An empty hold ends the holding.
    using Hold = std::function<void(const std::string& path)>;
    static void holdBefore(OsiIoCall kind, const std::string& part, Hold hold);
    // Calls counted since arm.
    static int64_t count();
    // The calls since arm, in order.
    static std::vector<Call> trace();

    // Asked by the runtime before the call: true, with errno set, when the
    // call is to fail.
    static bool fails(OsiIoCall kind, const char* path, int64_t position = -1);
    // The same for a call on an open file or folder, whose path is looked
    // up only while armed.
    static bool failsOn(OsiIoCall kind, int descriptor);
};
