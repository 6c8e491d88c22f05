#include "dsptextreader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

bool isValueCharacter(char c)
{
    return c == 'd' || c == 'D';
}

// The delimiter that ends a value whose d is followed by c, or 0 when the
// value is a fixed-width field.
char valueDelimiter(char c)
{
    switch (c) {
    case ' ':
    case ',':
        return c;
    case 'T':
    case 't':
        return '\t';
    case 'N':
    case 'n':
        return '\n';
    default:
        return '\0';
    }
}

bool onlyWhiteSpace(const string_ext<char>& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Counters stop at the largest 32-bit value rather than wrap on files of
// more than 2 GB in one line.
void advance(int32_t& counter, int64_t by)
{
    const int64_t sum = int64_t(counter) + by;
    counter = sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

} // namespace

OsiTextInputRange::OsiTextInputRange(double a, double b, double sum, int32_t count)
    : maximum_(a > b ? a : b), minimum_(a > b ? b : a), sum_(sum), count_(count)
{
}

void OsiTextInputRange::addToRange(double v)
{
    if (v > maximum_)
        maximum_ = v;
    else if (v < minimum_)
        minimum_ = v;
    sum_ += v;
    if (count_ < INT32_MAX)
        ++count_;
}

double OsiTextInputRange::mean() const
{
    return count_ == 0 ? 0.0 : sum_ / count_;
}

double OsiTextInputRange::absoluteMaximum() const
{
    return std::max(std::fabs(minimum_), std::fabs(maximum_));
}

OsiTextInput::~OsiTextInput()
{
    file_.close();
}

bool OsiTextInput::open(const char* path, const char* format)
{
    if (file_.isOpen())
        file_.close();
    end_ = true;
    if (!path || !format)
        return false;
    errorMessage_.clear();
    format_ = format;
    position_ = format_.c_str();
    pending_ = 0;
    hasValue_ = std::any_of(format_.begin(), format_.end(), isValueCharacter);
    const bool opened = file_.open(path, "r");
    end_ = !opened;
    return opened;
}

void OsiTextInput::rewindToStart()
{
    file_.clearError();
    file_.seek(0);
    position_ = format_.c_str();
    pending_ = 0;
    end_ = false;
}

bool OsiTextInput::reset()
{
    if (!file_.isOpen())
        return false;
    file_.clearError();
    const bool rewound = file_.seek(0);
    errorMessage_.clear();
    position_ = format_.c_str();
    pending_ = 0;
    column_ = 1;
    line_ = 1;
    end_ = false;
    error_ = false;
    return rewound;
}

bool OsiTextInput::skipLines(int32_t n)
{
    if (!file_.isOpen())
        return false;
    // Past the end of the file every further line is nothing to read.
    for (int32_t i = 0; i < n && !atEnd(); ++i)
        readPastLine();
    return true;
}

double OsiTextInput::read()
{
    double value = 0.0;
    readValue(value);
    return value;
}

bool OsiTextInput::readValue(double& value)
{
    value = 0.0;
    if (!file_.isOpen() || file_.error() || error_)
        return false;
    // Without a value character the walk would go round the format for ever
    // without reading anything: such a format simply has no values.
    if (!hasValue_) {
        end_ = true;
        return false;
    }
    bool delivered = false;
    // The format holds a value character, so every turn of this loop either
    // reaches it within one pass of the format or meets the end of the file.
    while (!atEnd()) {
        const char c = *position_;
        if (c == '\0') {
            position_ = format_.c_str();
        } else if (c == ' ' || c == ',') {
            readPastCharaters();
            readPastDelimeter(c);
            ++position_;
        } else if (c == 'T' || c == 't') {
            readPastCharaters();
            readPastDelimeter('\t');
            ++position_;
        } else if (c == 'N' || c == 'n') {
            readPastCharaters();
            readPastLine();
            ++position_;
        } else if (isValueCharacter(c)) {
            readPastCharaters();
            delivered = readDataValue(value);
            break;
        } else {
            ++pending_;
            ++position_;
        }
    }
    readPastCharaters();
    // A walk that found no value ran into the end of the file (or an error).
    end_ = atEnd() || (!delivered && !error_);
    if (!delivered)
        value = 0.0;
    return delivered;
}

int32_t OsiTextInput::skipRun(char c)
{
    FILE* file = file_.file();
    int32_t n = 0;
    int ch;
    while ((ch = std::getc(file)) == static_cast<unsigned char>(c))
        if (n < INT32_MAX)
            ++n;
    if (ch != EOF)
        std::ungetc(ch, file);
    return n;
}

bool OsiTextInput::readDataValue(double& value)
{
    value = 0.0;
    const char* valueStart = position_;
    const char delimiter = valueDelimiter(valueStart[1]);
    string_ext<char> text;
    bool gotText = false;
    if (delimiter) {
        position_ = valueStart + 2;
        const char delimiters[2] = {delimiter, '\0'};
        string_ext<char> run;
        gotText = file_.readLine(text, PieceLength, delimiters, &run);
        int64_t consumed = int64_t(text.size() + run.size());
        // readLine takes at most one piece of the run; the rest of a longer
        // run still separates this value from the next.
        if (gotText && int64_t(run.size()) == PieceLength)
            consumed += skipRun(delimiter);
        if (delimiter == '\n') {
            column_ = 1;
            advance(line_, 1);
        } else {
            advance(column_, consumed);
        }
    } else {
        int32_t width = 0;
        while (width < PieceLength && isValueCharacter(valueStart[width]))
            ++width;
        // The whole run of d's is one field, even where it is cut to the
        // buffer.
        const char* behind = valueStart + width;
        while (isValueCharacter(*behind))
            ++behind;
        position_ = behind;
        char field[PieceLength + 1];
        const std::size_t got = std::fread(field, 1, std::size_t(width), file_.file());
        text.assign(field, got);
        gotText = got > 0;
        advance(column_, int64_t(got));
    }
    // Nothing but line ends or blanks before the end of the file is not a
    // value: the file has simply ended.
    if (!gotText || (atEnd() && onlyWhiteSpace(text)))
        return false;
    if (std::sscanf(text.c_str(), "%lg", &value) == 1)
        return true;
    value = 0.0;
    errorMessage_.sprintf("ERROR : Cannot convert data \"%s\"\nat line %ld, column %ld", text.c_str(),
                          static_cast<long>(line_), static_cast<long>(column_));
    error_ = true;
    return false;
}

void OsiTextInput::readPastLine()
{
    if (!file_.isOpen() || atEnd())
        return;
    for (;;) {
        string_ext<char> piece;
        string_ext<char> run;
        if (!file_.readLine(piece, PieceLength, "\n", &run))
            break;
        if (int64_t(run.size()) == PieceLength)
            skipRun('\n');
        // readLine stopped short of a newline only when it had read a whole
        // piece; a piece that ends in a carriage return closes the line too.
        const bool goesOn = run.empty() && !atEnd() && !(piece.size() && piece.back() == '\r');
        if (!goesOn)
            break;
    }
    column_ = 1;
    advance(line_, 1);
}

void OsiTextInput::readPastDelimeter(char c)
{
    if (atEnd())
        return;
    const char delimiters[2] = {c, '\0'};
    int64_t consumed = 0;
    for (;;) {
        string_ext<char> piece;
        string_ext<char> run;
        if (!file_.readLine(piece, PieceLength, delimiters, &run))
            break;
        consumed += int64_t(piece.size() + run.size());
        if (int64_t(run.size()) == PieceLength)
            consumed += skipRun(c);
        if (!run.empty() || atEnd())
            break;
    }
    advance(column_, consumed);
}

void OsiTextInput::readPastCharaters()
{
    if (pending_ <= 0 || atEnd()) {
        if (pending_ < 0)
            pending_ = 0;
        return;
    }
    char scratch[PieceLength];
    int64_t consumed = 0;
    int32_t left = pending_;
    while (left > 0) {
        const std::size_t want = std::size_t(std::min(left, PieceLength));
        const std::size_t got = std::fread(scratch, 1, want, file_.file());
        consumed += int64_t(got);
        left -= int32_t(want);
        if (got < want)
            break;
    }
    pending_ = 0;
    advance(column_, consumed);
}

OsiTextInputRange OsiTextInput::range()
{
    OsiTextInputRange result;
    if (!file_.isOpen() || file_.error())
        return result;
    double v = 0.0;
    if (readValue(v)) {
        result = OsiTextInputRange(v, v, v, 1);
        while (!end_ && !error_ && !file_.error())
            if (readValue(v))
                result.addToRange(v);
    }
    rewindToStart();
    return result;
}

OsiTextInputState OsiTextInput::getState() const
{
    return OsiTextInputState(position_, pending_, file_.tell());
}

void OsiTextInput::setState(const OsiTextInputState& state)
{
    if (!file_.isOpen())
        return;
    file_.clearError();
    file_.seek(state.filePosition());
    // A saved place from another reader or an earlier format would point
    // into text this reader no longer holds.
    const char* begin = format_.c_str();
    const char* end = begin + format_.size();
    const char* place = state.formatPosition();
    const bool inFormat = std::less_equal<const char*>()(begin, place) && std::less_equal<const char*>()(place, end);
    position_ = inFormat ? place : begin;
    pending_ = state.pendingCount() > 0 ? state.pendingCount() : 0;
}
