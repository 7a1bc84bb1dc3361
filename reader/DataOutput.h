// DataOutput.h - what the data goes through on its way to standard output:
// as it is, as lines (--lines), with the blocks' times (--times).

#ifndef TARNWHEEL_READER_DATA_OUTPUT_H
#define TARNWHEEL_READER_DATA_OUTPUT_H

#include <stdint.h>

#include "BlockTimes.h"
#include "Lines.h"
#include "Output.h"

// --tail not given: every block.
const uint64_t kAllBlocks = UINT64_MAX;

struct DataOptions {
    bool lines = false;
    bool times = false;
    uint64_t tail = kAllBlocks;   // --tail: the last blocks printed first (BlockTimes.h says what a block is)
};

class DataOutput {
public:
    DataOutput(StandardOutput &out, const DataOptions &options)
        : options_(options), lines_(out), headers_(out),
          sink_(options.lines ? (DataSink *)&lines_ : options.times ? (DataSink *)&headers_ : (DataSink *)&out)
    {
        if (options.lines && options.times)
            lines_.ShowTimes();
    }
    DataOutput(const DataOutput &) = delete;
    DataOutput &operator=(const DataOutput &) = delete;

    DataSink &Sink() { return *sink_; }
    // The lines of --lines (without it, one that is never written to).
    LineSink &Lines() { return lines_; }
    bool WantsLines() const { return options_.lines; }
    // Whether the blocks' times are shown: they are read only then.
    bool WantsTimes() const { return options_.times; }

private:
    DataOptions options_;
    LineSink lines_;
    TimeHeaders headers_;
    DataSink *sink_;
};

#endif
