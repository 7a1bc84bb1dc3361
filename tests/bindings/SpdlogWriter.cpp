// SpdlogWriter - the spdlog sink driven by the tests (test_spdlog.py).
//
//   SpdlogWriter writers PATH THREADS COUNT CAPACITY WRITER
//       once a line arrives on standard input, THREADS threads log COUNT
//       records each (tests/bindings/records.py) through one shared
//       tarnwheel::sink_mt; what is gathered goes when the registry is torn
//       down at exit.
//   SpdlogWriter commands PATH
//       reads commands from standard input and answers each with "ok" once
//       done, so that the test can look at the log between them; a failure
//       that reaches the logger's error handler is said first as "error
//       MESSAGE", one the sink's constructor throws as "refused MESSAGE":
//         sink CAPACITY MAX_MB HEADER    a logger "test" (HEADER - for none,
//                                        otherwise HEADER and a line end)
//         flush_on LEVEL | flush_every SECONDS | flush | drop
//         log NUMBER SIZE LEVEL          a record (LEVEL: spdlog's number)
//         exit                           leaves the logger to the registry
#include <tarnwheel/spdlog_sink.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same text as records.py's record().
std::string Record(int writer, int thread, int number, int size)
{
    char head[32];
    std::snprintf(head, sizeof head, "w%02d t%02d %06d ", writer, thread, number);
    std::string text = head;
    text.append(size - 1 - text.size(), char('a' + (writer * 7 + thread * 3 + number) % 26));
    return text;
}

int Writers(const std::string &path, int threads, int count, int capacity, int writer)
{
    auto logger = tarnwheel::logger_mt("writer", path, 16, "spdlog writers\n", capacity);
    logger->set_pattern("%v");
    std::string go;
    std::getline(std::cin, go);
    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread)
        workers.emplace_back([&, thread] {
            for (int number = 0; number < count; ++number)
                logger->info(Record(writer, thread, number, 100));
        });
    for (auto &worker : workers)
        worker.join();
    return 0;
}

int Commands(const std::string &path)
{
    std::shared_ptr<spdlog::logger> logger;
    std::string command;
    while (std::cin >> command) {
        if (command == "sink") {
            std::size_t capacity;
            std::uint32_t maxMB;
            std::string header;
            std::cin >> capacity >> maxMB >> header;
            try {
                auto sink = std::make_shared<tarnwheel::sink_mt>(path, maxMB, header == "-" ? "" : header + "\n",
                                                                 capacity);
                logger = std::make_shared<spdlog::logger>("test", sink);
                logger->set_pattern("%v");
                logger->set_error_handler([](const std::string &message) {
                    std::cout << "error " << message << "\n";
                });
                spdlog::register_logger(logger);
            } catch (const spdlog::spdlog_ex &refusal) {
                std::cout << "refused " << refusal.what() << "\n";
            }
        } else if (command == "flush_on") {
            int level;
            std::cin >> level;
            logger->flush_on(spdlog::level::level_enum(level));
        } else if (command == "flush_every") {
            int seconds;
            std::cin >> seconds;
            spdlog::flush_every(std::chrono::seconds(seconds));
        } else if (command == "flush") {
            logger->flush();
        } else if (command == "drop") {
            spdlog::drop("test");
            logger.reset();
        } else if (command == "log") {
            int number, size, level;
            std::cin >> number >> size >> level;
            logger->log(spdlog::level::level_enum(level), Record(0, 0, number, size));
        } else if (command == "exit") {
            std::cout << "ok" << std::endl;
            return 0;
        } else {
            std::cerr << "SpdlogWriter: unknown command " << command << "\n";
            return 2;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "writers")
        return Writers(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
    if (args.size() == 2 && args[0] == "commands")
        return Commands(args[1]);
    std::cerr << "usage: SpdlogWriter writers PATH THREADS COUNT CAPACITY WRITER | commands PATH\n";
    return 2;
}
