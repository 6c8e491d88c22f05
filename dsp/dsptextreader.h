// Reader of numbers from a text file laid out by a short repeating format
// (values between spaces, commas, tabs or line ends, fixed-width columns,
// characters to skip), with the range of a file's values and saved positions.
#pragma once

#include <cstdint>

#include "cofile.h"
#include "costring.h"

// Largest, smallest, sum and count of a run of values.
class OsiTextInputRange {
public:
    OsiTextInputRange() = default;
    // Maximum and minimum are the larger and the smaller of a and b.
    OsiTextInputRange(double a, double b, double sum, int32_t count);
    OsiTextInputRange(const OsiTextInputRange&) = default;
    OsiTextInputRange& operator=(const OsiTextInputRange&) = default;

    void addToRange(double v);
    // sum / count; 0 for an empty range.
    double mean() const;
    double absoluteMaximum() const;

    double maximum() const { return maximum_; }
    double minimum() const { return minimum_; }
    double sum() const { return sum_; }
    int32_t count() const { return count_; }

private:
    double maximum_ = 0.0;
    double minimum_ = 0.0;
    double sum_ = 0.0;
    int32_t count_ = 0;
};

// A reader's position: place in its format, characters still to skip, and the
// byte offset in its file.
class OsiTextInputState {
public:
    OsiTextInputState(const char* formatPosition, int32_t pendingCount, int64_t filePosition)
        : formatPosition_(formatPosition), pendingCount_(pendingCount), filePosition_(filePosition)
    {
    }
    OsiTextInputState(const OsiTextInputState&) = default;
    OsiTextInputState& operator=(const OsiTextInputState&) = default;

    const char* formatPosition() const { return formatPosition_; }
    int32_t pendingCount() const { return pendingCount_; }
    int64_t filePosition() const { return filePosition_; }

private:
    const char* formatPosition_;
    int32_t pendingCount_;
    int64_t filePosition_;
};

// Format characters, walked in a loop: d or D a value; space or comma, past
// the next one and its run; T or t, past the next tab run; N or n, past the
// line end; anything else skips one character. The character after a value's
// d chooses its form: space, comma, T or N end the value at that delimiter
// (both are taken from the format); otherwise the run of d's gives a fixed
// width in characters (at most 256).
class OsiTextInput {
public:
    // Longest value text and piece of skipped text read at once, in bytes.
    static constexpr int32_t PieceLength = 256;

    OsiTextInput() = default;
    OsiTextInput(const OsiTextInput&) = delete;
    OsiTextInput& operator=(const OsiTextInput&) = delete;
    virtual ~OsiTextInput();

    // Closes any open file; false for a null argument or a file that does
    // not open. Error flag, line and column are left as they were.
    bool open(const char* path, const char* format);
    // Back to the start of file and format with flags, counters and message
    // cleared; false (nothing changes) when no file is open.
    bool reset();
    // Past the next n line ends; false when no file is open.
    bool skipLines(int32_t n);
    // The next value; 0.0 after an error, and 0.0 with the end flag set when
    // the file holds no further value. The last value of the file comes with
    // the end flag already set.
    double read();
    // Range of the values from here to the end of the file (a value that
    // cannot be converted ends it and is not counted); then the reader is back
    // at the start of the file and the format.
    OsiTextInputRange range();

    OsiTextInputState getState() const;
    // Clears the stream's indicators, seeks to the saved offset and restores
    // format place and pending count (line, column, flags and message are not
    // restored). A format place that is not in this reader's current format
    // restarts the format.
    void setState(const OsiTextInputState& state);

    bool end() const { return end_; }
    bool error() const { return error_; }
    const string_ext<char>& errorMessage() const { return errorMessage_; }
    int32_t line() const { return line_; }
    int32_t column() const { return column_; }

private:
    // The walk of read(): answers whether a value was delivered.
    bool readValue(double& value);
    void readPastLine();
    void readPastDelimeter(char c);
    void readPastCharaters();
    // Reads and converts the value whose d stands at the format position,
    // and moves the format position behind it; false when the file ended
    // before any of its text (or only white space of it) could be read.
    bool readDataValue(double& value);
    // Consumes the rest of a run of c after readLine stopped at its limit.
    int32_t skipRun(char c);
    bool atEnd() const { return file_.eof(); }
    void rewindToStart();

    bool end_ = true;
    bool error_ = false;
    string_ext<char> errorMessage_;
    string_ext<char> format_;
    const char* position_ = nullptr;
    int32_t pending_ = 0;
    int32_t column_ = 1;
    int32_t line_ = 1;
    OsiFileStream file_;
    // Whether the format holds a value at all; one that does not can never
    // deliver one.
    bool hasValue_ = false;
};
