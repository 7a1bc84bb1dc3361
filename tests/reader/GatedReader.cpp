// GatedReader.cpp - the files the test and the gated reader signal each
// other with, seen from the test.

#include "GatedReader.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

bool Exists(const std::string &path)
{
    if (FILE *file = fopen(path.c_str(), "rb")) {
        fclose(file);
        return true;
    }
    return false;
}

}  // namespace

void GatedReaderTest::SetUp()
{
    ReaderTest::SetUp();
    gate_ = Path("gate");
}

void GatedReaderTest::TearDown()
{
    SetReaderVariable("TARNWHEEL_READ_TEST_GATE", "");
    SetReaderVariable("TARNWHEEL_READ_TEST_SEED", "");
    ReaderTest::TearDown();
}

void GatedReaderTest::StartReader(const std::vector<std::string> &arguments)
{
    SetReaderVariable("TARNWHEEL_READ_TEST_GATE", gate_);
    ++started_;
    std::string name = "follow-" + std::to_string(started_);
    ASSERT_TRUE(reader_.StartToFile(arguments, Path(name + ".out"), Path(name + ".err")));
}

void GatedReaderTest::StartFollowing(const std::string &path, const std::vector<std::string> &options)
{
    std::vector<std::string> arguments = {"--follow"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(path);
    StartReader(arguments);
    ASSERT_FALSE(HasFatalFailure());
    WaitUntilDone();
}

void GatedReaderTest::Go()
{
    WriteFile(gate_ + ".go", "");
}

void GatedReaderTest::LookOnce()
{
    Go();
    WaitUntilDone();
}

void GatedReaderTest::Arm(const std::string &point)
{
    WriteFile(gate_ + ".arm-" + point, "");
}

// Waits for the reader to make `signal`, and removes it; on Windows a file
// still open in the reader cannot be removed yet, and one left behind would
// end the next wait early.
static void WaitForSignal(const std::string &signal, ReaderProcess &reader, const std::string &what,
                          const std::function<std::string()> &err)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (Exists(signal)) {
            while (remove(signal.c_str()) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        ASSERT_FALSE(reader.Ended()) << "the reader ended before " << what << ": " << err();
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
            << "the reader never came to " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void GatedReaderTest::WaitUntilDone()
{
    WaitForSignal(gate_ + ".done", reader_, "the end of its look", [this] { return Err(); });
}

void GatedReaderTest::WaitAt(const std::string &point)
{
    WaitForSignal(gate_ + ".at-" + point, reader_, "the point " + point, [this] { return Err(); });
}

bool GatedReaderTest::WaitAtOrDone(const std::string &point)
{
    const std::string at = gate_ + ".at-" + point, done = gate_ + ".done";
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (const std::string &signal : {at, done})
            if (Exists(signal)) {
                while (remove(signal.c_str()) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return signal == at;
            }
        if (reader_.Ended()) {
            ADD_FAILURE() << "the reader ended before " << point << " or the end of its look: " << Err();
            return false;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            ADD_FAILURE() << "the reader never came to " << point << " nor to the end of its look";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string GatedReaderTest::Out()
{
    return ReadFile(Path("follow-" + std::to_string(started_) + ".out"));
}

std::string GatedReaderTest::Err()
{
    return ReadFile(Path("follow-" + std::to_string(started_) + ".err"));
}

std::string GatedReaderTest::OutAll(int first)
{
    std::string out;
    for (int n = first; n <= started_; ++n)
        out += ReadFile(Path("follow-" + std::to_string(n) + ".out"));
    return out;
}

std::string GatedReaderTest::ErrAll(int first)
{
    std::string err;
    for (int n = first; n <= started_; ++n)
        err += ReadFile(Path("follow-" + std::to_string(n) + ".err"));
    return err;
}

void GatedReaderTest::Stop()
{
    reader_.Interrupt();
    int code = reader_.Finish();
#ifndef _WIN32
    EXPECT_EQ(0, code);
#else
    (void)code;
#endif
}

void GatedReaderTest::Kill()
{
    reader_.Kill();
    reader_.Finish();
}

std::string NumberedRecord(size_t size, unsigned number)
{
    char middle[32];
    snprintf(middle, sizeof middle, " record %06u ", number);
    size_t side = (size - strlen(middle) - 1) / 2;
    std::string record = std::string(side, 'a') + middle;
    record += std::string(size - 1 - record.size(), 'z');
    return record + "\n";
}
