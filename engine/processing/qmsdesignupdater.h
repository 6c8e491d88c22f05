// The real-time side of a playing process design: which tables of segment
// responses the audio side may take, and when its update thread reads the
// next. The audio side loads a segment's responses into the processor's
// stages at the block where the segment begins, as a render does; the
// update thread reads the records (the next segment's ahead of time, trying
// a locked file again and again) and hands each over through a lock-free
// triple buffer, so that the audio side never waits for a lock or a read,
// never reads the file and never allocates. The thread sleeps until it is
// asked, the system reports an event of the design file (a change in
// place, a writer letting its lock go), or the file is due to be looked
// at: the watch only makes a change heard sooner, and a slow look stays
// behind it (a folder above the file replaced, a network file system
// changed from its other side send no event).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "coheld.h"
#include "filewatch.h"
#include "qmsdesignreader.h"
#include "wakesignal.h"

class OsdThread;
class QMsCrosscoupledFilter;

class QMsDesignUpdater {
public:
    // Where the system cannot report the design file's events, the thread
    // looks at the file for a change in place this often while it has
    // nothing to read (ms): two wake-ups a second, which a laptop on battery
    // carries, and a change is heard within the time a copy over the file
    // must stand still before it is taken.
    static constexpr int ChangeCheckMs = 500;
    // Where the system reports them, the thread still looks at the file
    // this often (ms), and sets the watch again where the path leads now.
    static constexpr int SlowLookMs = 1000;
    // A record the thread could not read because another process held the
    // file's lock is tried again this soon (ms), until it is read or another
    // request replaces it.
    static constexpr int LockRetryMs = 2;
    // A player aligning its filters before playback waits up to this many
    // periods of QMsDesignReader::LockSleepMs for the thread's read
    // (another reader may hold the lock): the start is delayed and no sound
    // is lost.
    static constexpr int StartLockTries = 250;
    // Segments kept beside the one that plays: read ahead, or played before
    // (each table holds filter count x 4 response sets).
    static constexpr int StoredSegments = 3;

    // Reads the file the source describes into tables of its shape; the
    // source must outlive the updater.
    explicit QMsDesignUpdater(QMsDesignSource& source);
    QMsDesignUpdater(const QMsDesignUpdater&) = delete;
    QMsDesignUpdater& operator=(const QMsDesignUpdater&) = delete;
    // Stops the thread.
    ~QMsDesignUpdater();

    // Starts the update thread; false when it cannot start.
    bool start();
    // Stops the thread and waits for its end; nothing without one.
    void stop();
    bool running() const { return run_.load(); }

    // Audio side. Loads the responses of step's segment into the stages when
    // the step is in another segment than the one loaded, when the loaded
    // table went stale (the file changed, or another file was switched to),
    // or when changed is set (which a load clears). Without wait it never
    // waits and never reads the file: another segment is taken from the
    // tables the thread prepared (a pointer swap), and when none is ready
    // the stages keep what they have while the thread is asked for it (a
    // switch change then loads the other variant of the table in hand).
    // After each segment taken the thread reads the next one ahead. With
    // wait (before playback starts) a segment not in hand is waited for a
    // while (StartLockTries), taking the thread's lock wait turn
    // (OsiFileLockWaitTurn) as a lock wait does.
    void trackFilters(QMsCrosscoupledFilter** stages, int blockLength, int step, bool equaliser, bool air,
                      bool roomEQ, bool& changed, bool wait);
    // Owner: the source's header changed (its generation moved); wakes the
    // thread to read the segment that plays again.
    void headerChanged();

private:
    // Of which file a table was read: the source's generation (the header
    // it was read under) and the changes in place noticed up to its read,
    // its own read included. A table is current while both are the latest.
    struct Tag {
        uint32_t generation = 0;
        uint32_t changes = 0;
        bool operator==(const Tag& other) const
        {
            return generation == other.generation && changes == other.changes;
        }
    };
    struct Prepared {
        QMsDesignReader::Table table;
        QMsDesignReader::Segment segment;
        Tag tag;
        bool filled = false;   // holds a segment (taken or never filled: false)
        uint64_t used = 0;     // store: when it was last filled or played
    };

    // Audio side: the tag a table read now would have.
    Tag now() const;
    bool current(const Prepared& entry) const { return entry.filled && entry.tag == now(); }
    // Audio side: the stored table of step's segment of the file as it is
    // now, or null.
    Prepared* stored(int step);
    // Audio side: step's segment into the loaded table from the store, or
    // with wait after waiting for the thread; false (the thread asked for
    // it) when there is none.
    bool takeSegment(int step, bool wait);
    // Audio side: moves a table the thread handed over into the store.
    void collect();
    // Audio side: asks the thread for the first segment after the one that
    // plays that the store lacks, while the store has room ahead.
    void readAhead();
    // Audio side: asks the thread for the record of step's segment unless
    // that request is still being served or was answered with a table that
    // is current; a request answered before the file changed or was
    // switched is asked again. Answers the request word.
    uint64_t ask(int step);
    // Wakes the thread (never blocks; at most one wake is pending).
    void wake();
    // Update thread: sleeps until a wake or the deadline; after a wake a
    // later one signals again, and the state looked at next is the state
    // published before any wake that found this one consumed.
    void sleepUntil(std::chrono::steady_clock::time_point deadline);

    static unsigned threadCallback(void* updater, unsigned threadId);
    void threadLoop();
    // Update thread: reads the record of step's segment into its own table
    // and hands it over; Locked when the file's lock was held.
    QMsDesignReader::SegmentRead prepare(int step);
    // Update thread: counts a change of the file in place since it last
    // looked; true when tables read before went stale (changed in place, or
    // another generation).
    bool noticeChange(const OsiFileStamp& stamp, uint32_t generation);
    // Update thread: has the system report the events of the file the
    // source describes now; false when it cannot.
    bool followFile();

    QMsDesignSource& source_;
    std::atomic<bool> run_{false};
    OsiHeld<OsdThread> thread_;
    OsiWakeSignal wakeUp_;
    std::atomic<bool> woken_{false};   // a wake is pending on wakeUp_

    // Requests from the audio side: a ticket in the high and the time step in
    // the low 32 bits, so that the same step asked again is a new request.
    static constexpr uint64_t NoRequest = ~uint64_t(0);
    std::atomic<uint64_t> request_{NoRequest};
    // The last request the thread finished, with or without a table, and
    // the last one it finished without (the record could not be read).
    std::atomic<uint64_t> finished_{NoRequest};
    std::atomic<uint64_t> unreadable_{NoRequest};
    // Changes of the file in place the thread noticed.
    std::atomic<uint32_t> changes_{0};

    // Tables handed from the thread to the audio side without a lock (a
    // triple buffer): the thread fills slot back_, then exchanges it with
    // the middle slot, marked fresh; the audio side exchanges its slot
    // front_ with a fresh middle one. Each side touches only its own slot.
    static constexpr uint32_t Fresh = 4;
    std::vector<Prepared> slots_;
    std::atomic<uint32_t> middle_{1};
    uint32_t back_ = 2;    // update thread
    Tag handedTag_;        // update thread: the tag of the table it last handed over
    uint32_t front_ = 0;   // audio side

    // Update thread: where its scans start and the generation they belong
    // to; the file's stamp it last saw and its generation; whether the
    // segment that plays is to be read again.
    QMsDesignReader::Segment threadSegment_;
    uint32_t threadGeneration_ = 0;
    OsiFileStamp threadStamp_;
    uint32_t stampGeneration_ = 0;
    bool stamped_ = false;
    bool refresh_ = false;
    // Update thread: the generation whose file the watch follows.
    uint32_t watchedGeneration_ = 0;
    bool watchTried_ = false;
    bool followed_ = false;
    // The system reported an event of the file (the watch's thread sets it,
    // then wakes the thread).
    std::atomic<bool> fileEvent_{false};
    // Audio side to thread: the step the last block played (-1 before).
    std::atomic<int32_t> playing_{-1};

    // Audio side: the table whose responses the stages play and its segment
    // (none: firstStep -1), and tables of other segments: read ahead, or
    // played before and kept for a return to them (a loop, a replay), so
    // that a contended file is read seldom and early.
    Prepared loaded_;
    std::vector<Prepared> store_;
    uint64_t uses_ = 0;
    uint64_t asked_ = NoRequest;   // the last request posted
    int32_t askedStep_ = -1;
    Tag askedTag_;                 // the file as it was when it was posted
    uint32_t tickets_ = 0;
    // Last, so that it stops before anything its call back touches goes.
    OsiFileWatch watch_{[this] {
        fileEvent_.store(true);
        wake();
    }};
};
