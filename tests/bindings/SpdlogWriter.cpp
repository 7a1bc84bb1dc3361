// SpdlogWriter - the spdlog sink driven by the tests (test_spdlog.py).
//
//   SpdlogWriter writers PATH THREADS COUNT CAPACITY WRITER
//       once a line arrives on standard input, THREADS threads log COUNT
//       records each (tests/bindings/records.py) through one shared
//       tarnwheel::sink_mt; what is gathered goes when the registry is torn
//       down at exit.
//   SpdlogWriter commands PATH
//       the commands of shared_cases.py, read from standard input, each
//       answered with "ok" once done; a failure that reaches the logger's
//       error handler is said first as "error MESSAGE", one the sink's
//       constructor throws as "refused MESSAGE". "open" makes the logger
//       "test" over a sink_mt, "flush_level" is the logger's flush_on,
//       "interval" spdlog::flush_every (whole seconds, at least 1), "close"
//       drops the logger, and "exit" leaves it to the registry.
#include <tarnwheel/spdlog_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

// The single-threaded sink is the same code over spdlog's null mutex; made
// whole here so that it at least compiles with every member.
template class tarnwheel::sink<spdlog::details::null_mutex>;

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

spdlog::level::level_enum Level(const std::string &name)
{
    return name == "warning" ? spdlog::level::warn : name == "error" ? spdlog::level::err
         : name == "critical" ? spdlog::level::critical : spdlog::level::info;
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
        if (command == "open") {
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
        } else if (command == "flush_level") {
            std::string level;
            std::cin >> level;
            logger->flush_on(Level(level));
        } else if (command == "interval") {
            int milliseconds;
            std::cin >> milliseconds;
            spdlog::flush_every(std::chrono::seconds((std::max)(1, (milliseconds + 999) / 1000)));
        } else if (command == "flush") {
            logger->flush();
        } else if (command == "close") {
            spdlog::drop("test");
            logger.reset();
        } else if (command == "log") {
            int number, size;
            std::string level;
            std::cin >> number >> size >> level;
            logger->log(Level(level), Record(0, 0, number, size));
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
