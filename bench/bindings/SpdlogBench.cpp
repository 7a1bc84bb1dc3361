// SpdlogBench KIND CAPACITY PATH COUNT: one process of the bindings'
// benchmark (bench/bindings/measure.py). Makes a logger over spdlog's
// basic_file_sink_mt (KIND file), tarnwheel::sink_mt of CAPACITY (KIND
// tarnwheel) or spdlog's asynchronous logger over that sink (KIND async, with
// a queue that holds all COUNT records and one thread, as
// docs/bindings.md shows it), says "ready", waits for a line on standard
// input, logs COUNT records of 100 bytes with spdlog's default pattern,
// flushes, and prints the monotonic clock's nanoseconds at the start, when
// the program's calls have returned, and when the last record is written
// (the same for the synchronous logger).
#include <tarnwheel/spdlog_sink.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <chrono>
#include <iostream>
#include <string>

namespace {

long long nanoseconds(std::chrono::steady_clock::time_point point)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::cerr << "usage: SpdlogBench file|tarnwheel CAPACITY PATH COUNT\n";
        return 2;
    }
    const std::string kind = argv[1], path = argv[3];
    const std::size_t capacity = std::stoul(argv[2]);
    const long count = std::stol(argv[4]);
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (kind == "file")
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    else
        sink = std::make_shared<tarnwheel::sink_mt>(path, 64, "bench\n", capacity);
    std::shared_ptr<spdlog::logger> logger;
    if (kind == "async") {
        spdlog::init_thread_pool(std::size_t(count), 1);
        logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool());
    } else {
        logger = std::make_shared<spdlog::logger>("bench", sink);
    }
    // "[2024-05-06 07:08:09.123] [bench] [info] " is 41 bytes, the line end 1.
    const std::string message(100 - 41 - 1, 'x');

    std::cout << "ready" << std::endl;
    std::string go;
    std::getline(std::cin, go);
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n)
        logger->info(message);
    const auto returned = std::chrono::steady_clock::now();
    // The asynchronous logger's flush is queued behind its records; the
    // thread pool, once shut down, has logged them all and that flush.
    logger->flush();
    if (kind == "async")
        spdlog::shutdown();
    const auto written = std::chrono::steady_clock::now();
    std::cout << nanoseconds(start) << " " << nanoseconds(returned) << " " << nanoseconds(written) << std::endl;
    return 0;
}
