// LogComposer.h - a test-only writer of log files, made of the project's
// format code and its placement rule, that also remembers when each byte was
// written. What a reader must print is then known without reading the file:
// every data byte still there, in the order it was written.

#ifndef TARNWHEEL_TEST_LOG_COMPOSER_H
#define TARNWHEEL_TEST_LOG_COMPOSER_H

#include <stdint.h>

#include <string>
#include <vector>

class LogComposer {
public:
    // The file as another program left it; its bytes count as data, the
    // oldest there is.
    void Foreign(const std::string &bytes);

    // One call of the writer: a block, with `header` at the start of a cycle.
    void Log(const std::string &block, const std::string &header, uint32_t maxSizeMB,
             const std::string &timestamp = "2024-05-06 07:08:09");

    // A control record pointing at 12, with a marker there: a cycle with
    // nothing in it yet, which the writer itself never leaves.
    void EmptyCycle(const std::string &timestamp = "2024-05-06 07:08:10");

    // The control record's first byte overwritten, as by some other program:
    // the next call starts the file afresh.
    void BreakRecord() { Put(0, "X", false); }

    const std::string &Bytes() const { return bytes_; }
    uint32_t Offset() const;

    // The data bytes that survive, oldest first.
    std::string Surviving() const;

private:
    // Writes `bytes` at `at`, growing the file as needed; data bytes get the
    // next serial numbers, everything else none.
    void Put(uint64_t at, const std::string &bytes, bool data);
    void PutRecord(uint32_t offset);
    void PutMarker(uint64_t at, const std::string &timestamp);

    std::string bytes_;
    std::vector<int64_t> serial_;   // -1 for control records and markers
    int64_t nextSerial_ = 0;
};

// Bytes that differ from block to block and hold no carriage return, so that
// no block can pass for a piece of an end marker.
std::string TestBlock(size_t size, unsigned seed);

// The end marker of a call made at `timestamp` ("2024-05-06 07:08:09").
std::string Marker(const std::string &timestamp);

#endif
