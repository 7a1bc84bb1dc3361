// SpdlogBench KIND CAPACITY PATH COUNT: one process of the bindings'
// benchmark (bench/bindings/measure.py). Makes a logger over spdlog's
// basic_file_sink_mt (KIND file) or tarnwheel::sink_mt of CAPACITY (KIND
// tarnwheel), says "ready", waits for a line on standard input, logs COUNT
// records of 100 bytes with spdlog's default pattern, flushes, and prints the
// monotonic clock's nanoseconds at the start and at the end.
#include <tarnwheel/spdlog_sink.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <chrono>
#include <iostream>
#include <string>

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
    spdlog::logger logger("bench", sink);
    // "[2024-05-06 07:08:09.123] [bench] [info] " is 41 bytes, the line end 1.
    const std::string message(100 - 41 - 1, 'x');

    std::cout << "ready" << std::endl;
    std::string go;
    std::getline(std::cin, go);
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < count; ++n)
        logger.info(message);
    logger.flush();
    const auto end = std::chrono::steady_clock::now();
    std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() << " "
              << std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count() << std::endl;
    return 0;
}
