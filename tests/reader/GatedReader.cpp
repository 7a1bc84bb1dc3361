// GatedReader.cpp - the files the test and the gated reader signal each
// other with, seen from the test.

#include "GatedReader.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

// Steps the reader through its looks with files whose names begin with gate_: the test writes
// .arm- and .go files, the reader answers with .at- and .done, and a file's presence is the
// message. StartReader hands the prefix over in the environment, Go releases the reader, and the
// waits poll for an answer and delete it. Arm has to come before the Go whose look it should stop.
// started_ numbers the output files that Out, Err, OutAll and ErrAll read back.
bool GatedReaderTest::Exists(const std::string &path)
{
    if (FILE *file = fopen(path.c_str(), "rb")) {
        fclose(file);
        return true;
    }
    return false;
}

void GatedReaderTest::SetUp()
{
    ReaderTest::SetUp();
    gate_ = Path("gate");
}

void GatedReaderTest::StartReader(const std::vector<std::string> &arguments)
{
    SetReaderVariable("TARNWHEEL_READ_TEST_GATE", gate_);
    // Counted before the start, so the first reader writes follow-1.out, which is where OutAll and
    // ErrAll begin by default.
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
    // The ASSERT in StartReader returns only from StartReader; without this check the wait below
    // would go on for a reader that never ran.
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

void GatedReaderTest::WaitUntil(const std::function<bool()> &ready, const std::string &what)
{
    auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        ASSERT_FALSE(reader_.Ended()) << "the reader ended before " << what << ": " << Err();
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
            << "the reader never came to " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits for the reader to make one of `signals`, removes it and returns its
// index, or -1 when the wait failed the test. On Windows a file still open
// in the reader cannot be removed yet, and one left behind would end the
// next wait early.
int GatedReaderTest::WaitForSignal(const std::vector<std::string> &signals, const std::string &what)
{
    int came = -1;
    WaitUntil([&] {
        // The lowest index wins when two signals are there at once, and came stays -1 when
        // WaitUntil gives up.
        for (size_t i = 0; i < signals.size() && came < 0; ++i)
            if (Exists(signals[i]))
                came = (int)i;
        return came >= 0;
    }, what);
    if (came >= 0)
        while (remove(signals[came].c_str()) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return came;
}

void GatedReaderTest::WaitUntilDone()
{
    WaitForSignal({gate_ + ".done"}, "the end of its look");
}

void GatedReaderTest::WaitAt(const std::string &point)
{
    WaitForSignal({gate_ + ".at-" + point}, "the point " + point);
}

bool GatedReaderTest::WaitAtOrDone(const std::string &point)
{
    // Index 0 is the point; 1 for .done and -1 for a failed wait both give false.
    return WaitForSignal({gate_ + ".at-" + point, gate_ + ".done"}, point + " or the end of its look") == 0;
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
    // The middle is 15 characters for numbers up to 999999, so a size of 100 gives 42 a's, the
    // middle, 42 z's and the newline. An odd byte goes to the z's; a size under 16 would make this
    // unsigned subtraction wrap.
    size_t side = (size - strlen(middle) - 1) / 2;
    std::string record = std::string(side, 'a') + middle;
    record += std::string(size - 1 - record.size(), 'z');
    return record + "\n";
}
