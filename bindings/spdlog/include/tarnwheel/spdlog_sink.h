// tarnwheel/spdlog_sink.h - an spdlog sink that logs to a Tarnwheel circular
// log file, which any number of threads and processes may share.
//
//   auto logger = tarnwheel::logger_mt("app", "logs/app.log", 10);   // 10 MiB
//   logger->info("hello");
//
// Each record, formatted by the sink's formatter, is one line. With a
// capacity above 1 the sink gathers records and logs them as one block, which
// the log holds exactly as it would hold the records logged one by one. The
// block goes at capacity, on flush() (so at the logger's flush_on(level) and
// spdlog::flush_every(interval)), before a record that would make it larger
// than what fits in the log, and when the sink is destroyed. Records gathered
// are lost if the process dies before then.
//
// A failed call throws tarnwheel::error (an spdlog::spdlog_ex), which the
// logger hands to its error handler (logger::set_error_handler); the message
// names the Windows error code and, for a block, how many records it held.
// sink_mt may be shared by threads; sink_st is for one thread.
//
// Link with libtarnwheel (CMake: Tarnwheel::spdlog, beside spdlog::spdlog).
#ifndef TARNWHEEL_SPDLOG_SINK_H
#define TARNWHEEL_SPDLOG_SINK_H

#include <Tarnwheel.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/details/synchronous_factory.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace tarnwheel {

// The names of the Windows system error codes that LogDataToDisk reports:
// its own, those the Linux build maps errno values to, and the common ones of
// the system calls it makes on Windows. The Python package and the .NET
// assembly carry the same table. "" for a code without a name here.
inline const char *error_name(std::uint32_t code) noexcept
{
    switch (code) {
    case 0: return "ERROR_SUCCESS";
    case 2: return "ERROR_FILE_NOT_FOUND";
    case 3: return "ERROR_PATH_NOT_FOUND";
    case 4: return "ERROR_TOO_MANY_OPEN_FILES";
    case 5: return "ERROR_ACCESS_DENIED";
    case 6: return "ERROR_INVALID_HANDLE";
    case 8: return "ERROR_NOT_ENOUGH_MEMORY";
    case 19: return "ERROR_WRITE_PROTECT";
    case 21: return "ERROR_NOT_READY";
    case 29: return "ERROR_WRITE_FAULT";
    case 30: return "ERROR_READ_FAULT";
    case 31: return "ERROR_GEN_FAILURE";
    case 32: return "ERROR_SHARING_VIOLATION";
    case 33: return "ERROR_LOCK_VIOLATION";
    case 39: return "ERROR_HANDLE_DISK_FULL";
    case 50: return "ERROR_NOT_SUPPORTED";
    case 53: return "ERROR_BAD_NETPATH";
    case 59: return "ERROR_UNEXP_NET_ERR";
    case 64: return "ERROR_NETNAME_DELETED";
    case 67: return "ERROR_BAD_NET_NAME";
    case 87: return "ERROR_INVALID_PARAMETER";
    case 112: return "ERROR_DISK_FULL";
    case 123: return "ERROR_INVALID_NAME";
    case 131: return "ERROR_NEGATIVE_SEEK";
    case 132: return "ERROR_SEEK_ON_DEVICE";
    case 161: return "ERROR_BAD_PATHNAME";
    case 167: return "ERROR_LOCK_FAILED";
    case 170: return "ERROR_BUSY";
    case 183: return "ERROR_ALREADY_EXISTS";
    case 206: return "ERROR_FILENAME_EXCED_RANGE";
    case 222: return "ERROR_BAD_FILE_TYPE";
    case 223: return "ERROR_FILE_TOO_LARGE";
    case 258: return "WAIT_TIMEOUT";
    case 288: return "ERROR_NOT_OWNER";
    case 998: return "ERROR_NOACCESS";
    case 1117: return "ERROR_IO_DEVICE";
    case 1142: return "ERROR_TOO_MANY_LINKS";
    case 1450: return "ERROR_NO_SYSTEM_RESOURCES";
    case 1784: return "ERROR_INVALID_USER_BUFFER";
    case 1921: return "ERROR_CANT_RESOLVE_FILENAME";
    default: return "";
    }
}

// A failed LogDataToDisk call: code() is its Windows system error code.
class error : public spdlog::spdlog_ex
{
public:
    error(std::uint32_t code, const std::string &path, std::size_t records)
        : spdlog::spdlog_ex(describe(code, path, records)), code_(code)
    {}

    std::uint32_t code() const noexcept { return code_; }
    const char *name() const noexcept { return error_name(code_); }

private:
    static std::string describe(std::uint32_t code, const std::string &path, std::size_t records)
    {
        std::string text = "tarnwheel: " + path + ": LogDataToDisk failed with ";
        if (code == 0) {
            text += "a fault inside the call (error code 0)";
        } else {
            text += "error " + std::to_string(code);
            if (*error_name(code))
                text += std::string(" ") + error_name(code);
        }
        if (records > 1)
            text += "; the " + std::to_string(records) + " records of the block were not logged";
        return text;
    }

    std::uint32_t code_;
};

template<typename Mutex>
class sink final : public spdlog::sinks::base_sink<Mutex>
{
public:
    // PATH: the log file; MAX_MB: its size limit in MiB; HEADER: the text at
    // the start of every cycle ("" for none); CAPACITY: records per block.
    sink(std::string path, std::uint32_t max_mb, std::string header = {}, std::size_t capacity = 1)
        : path_(std::move(path)), header_(std::move(header)), max_mb_(max_mb),
          capacity_(capacity), largest_block_(largest_block(max_mb, header_.size()))
    {
        // The call takes terminated strings: text after a NUL would be lost.
        if (path_.empty() || path_.find('\0') != std::string::npos)
            throw spdlog::spdlog_ex("tarnwheel: the path is empty or holds a NUL character");
        if (header_.find('\0') != std::string::npos)
            throw spdlog::spdlog_ex("tarnwheel: the header holds a NUL character");
        if (max_mb_ == 0)
            throw spdlog::spdlog_ex("tarnwheel: max_mb must be at least 1");
        if (capacity_ == 0)
            throw spdlog::spdlog_ex("tarnwheel: capacity must be at least 1");
    }

    // What is gathered goes out here too; a destructor cannot throw, so a
    // failure is said on standard error, as spdlog's own error handler does.
    ~sink() override
    {
        try {
            std::lock_guard<Mutex> lock(this->mutex_);
            flush_();
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "[*** LOG ERROR ***] %s\n", failure.what());
        }
    }

    const std::string &path() const noexcept { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        if (capacity_ == 1) {
            spdlog::memory_buf_t formatted;
            this->formatter_->format(msg, formatted);
            write(formatted.data(), formatted.size(), 1);
            return;
        }
        const std::size_t before = pending_.size();
        this->formatter_->format(msg, pending_);
        ++records_;
        // A block never grows past what fits: the records gathered before this
        // one go first. A record that does not fit alone goes alone, as it
        // would without gathering (the writer writes it whole, past the limit).
        if (before > 0 && pending_.size() > largest_block_) {
            const std::size_t earlier = records_ - 1;
            std::uint32_t code = 0;
            const bool written = call(pending_.data(), before, code);
            std::memmove(pending_.data(), pending_.data() + before, pending_.size() - before);
            pending_.resize(pending_.size() - before);
            records_ = 1;
            if (!written)
                throw error(code, path_, earlier);
        }
        if (records_ >= capacity_ || pending_.size() >= largest_block_)
            flush_();
    }

    void flush_() override
    {
        if (records_ == 0)
            return;
        const std::size_t records = records_;
        std::uint32_t code = 0;
        const bool written = call(pending_.data(), pending_.size(), code);
        // The records leave whatever the outcome: a failed block is reported,
        // not retried, so that a log that stays unwritable cannot hold up the
        // program or grow the buffer without end.
        pending_.clear();
        records_ = 0;
        if (!written)
            throw error(code, path_, records);
    }

private:
    // The control record, the header, the block and the 40 bytes the
    // writer's size test allows for the end marker fit within the limit
    // (limits above 2048 MiB are taken as 2048).
    static std::size_t largest_block(std::uint32_t max_mb, std::size_t header)
    {
        const std::uint64_t limit = std::uint64_t((std::min)(max_mb, std::uint32_t(2048))) << 20;
        const std::uint64_t framing = 12 + 40 + std::uint64_t(header);
        return limit > framing ? std::size_t(limit - framing) : 1;
    }

    bool call(const char *data, std::size_t size, std::uint32_t &code) const
    {
        if (size > 0xFFFFFFFFu)
            throw spdlog::spdlog_ex("tarnwheel: a block of " + std::to_string(size) +
                                    " bytes does not fit in 32 bits");
        DWORD result = 0;
        const BOOL written = LogDataToDisk(path_.c_str(), data, DWORD(size),
                                           header_.empty() ? nullptr : header_.c_str(), max_mb_, &result);
        code = result;
        return written != 0;
    }

    void write(const char *data, std::size_t size, std::size_t records) const
    {
        std::uint32_t code = 0;
        if (!call(data, size, code))
            throw error(code, path_, records);
    }

    const std::string path_;
    const std::string header_;
    const std::uint32_t max_mb_;
    const std::size_t capacity_;
    const std::size_t largest_block_;
    spdlog::memory_buf_t pending_;
    std::size_t records_ = 0;
};

using sink_mt = sink<std::mutex>;
using sink_st = sink<spdlog::details::null_mutex>;

// A logger with one sink, made and registered as spdlog's own factories do
// (spdlog::async_factory for an asynchronous one).
template<typename Factory = spdlog::synchronous_factory>
inline std::shared_ptr<spdlog::logger> logger_mt(const std::string &logger_name, const std::string &path,
                                                 std::uint32_t max_mb, const std::string &header = {},
                                                 std::size_t capacity = 1)
{
    return Factory::template create<sink_mt>(logger_name, path, max_mb, header, capacity);
}

template<typename Factory = spdlog::synchronous_factory>
inline std::shared_ptr<spdlog::logger> logger_st(const std::string &logger_name, const std::string &path,
                                                 std::uint32_t max_mb, const std::string &header = {},
                                                 std::size_t capacity = 1)
{
    return Factory::template create<sink_st>(logger_name, path, max_mb, header, capacity);
}

} // namespace tarnwheel

#endif // TARNWHEEL_SPDLOG_SINK_H
