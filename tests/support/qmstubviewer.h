// A stand-in for the desktop's document viewer: an "xdg-open" put first on
// PATH for the object's lifetime, which appends its argument count and first
// argument, as one line "<count>|<argument>", to a record file, and ends
// with the exit status given (3 is xdg-open's when no program on the
// machine opens the document). The desktop counts as one with a browser
// ($BROWSER names one) unless told otherwise.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

class QmStubViewer {
public:
    explicit QmStubViewer(int exitStatus = 0, bool browser = true)
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qmviewerXXXXXX";
        if (mkdtemp(pattern.data()))
            folder_ = pattern;
        record_ = folder_ + "/opened.txt";
        const std::string stub = folder_ + "/xdg-open";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record_ << "'\nexit "
                            << exitStatus << "\n";
        chmod(stub.c_str(), 0755);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (folder_ + ":" + savedPath_).c_str(), 1);
        const char* named = std::getenv("BROWSER");
        hadBrowser_ = named != nullptr;
        savedBrowser_ = named ? named : "";
        if (browser)
            setenv("BROWSER", (folder_ + "/browser").c_str(), 1);
        else
            unsetenv("BROWSER");
    }
    ~QmStubViewer()
    {
        setenv("PATH", savedPath_.c_str(), 1);
        if (hadBrowser_)
            setenv("BROWSER", savedBrowser_.c_str(), 1);
        else
            unsetenv("BROWSER");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    QmStubViewer(const QmStubViewer&) = delete;
    QmStubViewer& operator=(const QmStubViewer&) = delete;

    // The lines recorded, sorted, once `count` have arrived or after a
    // generous wait (the viewers run detached, so they may finish after the
    // request returned, in any order).
    std::vector<std::string> opened(size_t count) const
    {
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 3000 && lines.size() < count; ++attempt) {
            lines.clear();
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Whether the viewer has been asked so far.
    bool asked() const { return std::filesystem::exists(record_); }

private:
    std::string folder_;
    std::string record_;
    std::string savedPath_;
    std::string savedBrowser_;
    bool hadBrowser_ = false;
};
