// The GUI framework's work that runs without a display: settings files
// opened and saved, state transitions sent to an observer, and geometry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "guigeometry.h"
#include "guiprofile.h"
#include "guistate.h"

namespace {

std::string settingsPath()
{
    static std::string folder = [] {
        std::string pattern = "/tmp/guibenchXXXXXX";
        // The folder is made once per process on the first call; a failed mkdtemp aborts, since
        // every benchmark here writes under it.
        if (!mkdtemp(pattern.data()))
            std::abort();
        // Static, so the captureless lambda handed to atexit can reach it; atexit needs a plain
        // function pointer, which rules out a capture.
        static std::string toRemove = "rm -rf '" + pattern + "'";
        std::atexit([] { std::system(toRemove.c_str()); });
        return pattern;
    }();
    return folder + "/QuimerDemo.ini";
}

// A settings file the size of the player's: a dozen groups of ten keys.
void fillSettings(GuiProfile& profile)
{
    // 12 groups of 10 keys make 120 entries, and k % 3 picks the type: keys 0, 3, 6 and 9 hold
    // rects, keys 1, 4 and 7 doubles, and keys 2, 5 and 8 strings.
    for (int g = 0; g < 12; ++g) {
        profile.group(("Group" + std::to_string(g)).c_str());
        for (int k = 0; k < 10; ++k) {
            std::string key = "Key" + std::to_string(k);
            if (k % 3 == 0)
                profile.write(GuiRect{k, g, 400 + k, 300 + g}, key.c_str());
            else if (k % 3 == 1)
                profile.write(0.125 * k, key.c_str());
            else
                profile.write(string_ext<char>("/home/user/Music/Mix " + std::to_string(k) + ".wav"), key.c_str());
        }
    }
}

void BM_ProfileOpenReadSave(benchmark::State& state)
{
    std::string path = settingsPath();
    {
        GuiProfile profile(path.c_str(), "");
        fillSettings(profile);
    }
    for (auto _ : state) {
        // Each pass opens the file on Group5 and reads Key3, a rect, and Key4, a double, matching
        // the types fillSettings wrote. It then writes Key4 back and saves, so every iteration
        // pays for a full open and save.
        GuiProfile profile(path.c_str(), "Group5");
        GuiRect r;
        double d;
        profile.read(r, "Key3", GuiRect{});
        profile.read(d, "Key4", 0.0);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(d);
        profile.write(d + 1, "Key4");
        profile.save(true);
    }
}
BENCHMARK(BM_ProfileOpenReadSave)->Unit(benchmark::kMicrosecond);

void BM_ProfileTypedReads(benchmark::State& state)
{
    std::string path = settingsPath();
    // Unlike the benchmark above, the profile is filled once and never reopened, so only the typed
    // reads of Group7 are timed.
    GuiProfile profile(path.c_str(), "");
    fillSettings(profile);
    profile.group("Group7");
    for (auto _ : state) {
        GuiRect r;
        double d;
        string_ext<char> text;
        profile.read(r, "Key0", GuiRect{});
        profile.read(d, "Key1", 0.0);
        profile.read(text, "Key2", nullptr);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ProfileTypedReads);

bool countRecord(void* user, void*)
{
    ++*static_cast<int64_t*>(user);
    return false;
}

// A main window's worth of commands (60) and a transition that touches 30.
void BM_StateTransition(benchmark::State& state)
{
    static GuiStateTransitionAction initial[60];
    static GuiStateTransitionAction actions[30];
    // The 60 commands have ids 1000 to 1059, and the transition touches the even ids 1000 to 1058,
    // which makes 30.
    for (int i = 0; i < 60; ++i)
        initial[i] = {1000 + i, 1, 1, 0};
    for (int i = 0; i < 30; ++i)
        actions[i] = {1000 + 2 * i, GuiStateUnchanged, i % 2, GuiStateUnchanged};
    GuiStateValueData values[] = {{11, 1}, {12, 0}};
    auto* manager = new GuiStateManager(initial, 60, values, 2);
    auto* condition = new GuiStateValueAndOperator(new GuiStateValueEqual(11, 0, 1),
                                                   new GuiStateValueLessThan(12, 11, 0));
    manager->registerStateTransition(1, actions, 30, condition);
    condition->removeReference();
    int64_t records = 0;
    GuiStateSetCallbackInstance observer(&countRecord, &records);
    manager->registerCallback(observer);
    for (auto _ : state)
        manager->invokeTransition(1);
    // kIsRate divides the count by the elapsed time, so this counter reports observer records per
    // second.
    state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    manager->removeReference();
}
BENCHMARK(BM_StateTransition);

void BM_SegmentClip(benchmark::State& state)
{
    GuiRect box{0, 0, 1279, 1023};
    int32_t i = 0;
    for (auto _ : state) {
        // Start x runs over -500..523 and end x over 1289..1800, with y fixed at -300 and 1400.
        // Both endpoints lie outside the 1280x1024 box, so every clip cuts both ends.
        GuiLineSegment s{{-500 + (i & 1023), -300}, {1800 - (i & 511), 1400}};
        benchmark::DoNotOptimize(s.clip(box));
        ++i;
    }
}
BENCHMARK(BM_SegmentClip);

void BM_TransformMap(benchmark::State& state)
{
    GuiCoOrdinateTransform t;
    t.realizeLineMapping({40, 600}, {1240, 40}, -60, 12);
    t.shear(0.1, 0.2);
    int32_t i = 0;
    for (auto _ : state) {
        // Each pass maps a point inside 1024x512 and maps it back.
        GuiPoint p = t.map(GuiPoint{i & 1023, i & 511});
        benchmark::DoNotOptimize(t.inverseMap(p));
        ++i;
    }
}
BENCHMARK(BM_TransformMap);

}  // namespace
