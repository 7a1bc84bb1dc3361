// FollowState.cpp - the state file's text, written and read.

#include "FollowState.h"

#include <stdio.h>

#include <sstream>

#include "LogFormat.h"

namespace {

const char kFirstLine[] = "tarnwheel-read follow state 1";

// An empty string becomes "-", since an empty field would vanish between the spaces and the reader
// would take the next word in its place. A lone "-" can't be mistaken for bytes, which take two
// digits each.
std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    if (bytes.empty())
        return "-";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned so that one of 0x80 or more gives an index from 8 to 15 and
    // not a negative one.
    for (unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Takes only what Hex writes: lower-case digits in pairs, or "-". On false, `bytes` may hold the
// part decoded so far.
bool Unhex(const std::string &text, std::string *bytes)
{
    bytes->clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            // The first digit is the high half: "4a" gives 4, then 4 * 16 + 10 = 74.
            value = value * 16 + digit;
        }
        *bytes += (char)value;
    }
    return true;
}

// kNowhere is written as "-", which ReadNumber turns back into kNowhere.
std::string Number(uint64_t value)
{
    return value == kNowhere ? std::string("-") : std::to_string(value);
}

bool ReadNumber(std::istream &in, uint64_t *value, bool nowhere = false)
{
    std::string word;
    if (!(in >> word))
        return false;
    if (word == "-") {
        *value = kNowhere;
        return nowhere;
    }
    // Every number below kNowhere, and nothing else: no sign, no space, no
    // more digits than that.
    if (word.empty() || word.size() > 20)
        return false;
    uint64_t number = 0;
    for (char c : word) {
        if (c < '0' || c > '9' || number > (kNowhere - 1 - (uint64_t)(c - '0')) / 10)
            return false;
        number = number * 10 + (uint64_t)(c - '0');
    }
    *value = number;
    return true;
}

// A flag: 0 or 1.
bool ReadFlag(std::istream &in, bool *flag)
{
    uint64_t value = 0;
    if (!ReadNumber(in, &value) || value > 1)
        return false;
    *flag = value == 1;
    return true;
}

// [begin, begin + length) lies within [from, to).
bool Within(uint64_t begin, uint64_t length, uint64_t from, uint64_t to)
{
    return begin >= from && begin <= to && length <= to - begin;
}

std::string HashText(const std::string &text)
{
    // Sixteen digits and the terminating zero; the padding keeps the width fixed.
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)HashBytes(text.data(), text.size()));
    return hash;
}

// The next line, split into words after its keyword.
class Lines {
public:
    explicit Lines(const std::string &text) : in_(text) {}
    // The line is used up even when its keyword doesn't match, so a caller can't try another
    // keyword on it.
    bool Next(const char *keyword, std::istringstream *words)
    {
        std::string line, word;
        if (!std::getline(in_, line))
            return false;
        // str() leaves the stream's flags as they are: without clear(), the end reached in the
        // line before would make every read from this one fail.
        words->clear();
        words->str(line);
        return (*words >> word) && word == keyword;
    }
    // For lines without a keyword, such as list entries: the stream is left at the first word.
    bool Next(std::istringstream *words)
    {
        std::string line;
        if (!std::getline(in_, line))
            return false;
        words->clear();
        words->str(line);
        return true;
    }

private:
    std::istringstream in_;
};

}  // namespace

std::string EncodeState(const FollowState &state)
{
    std::ostringstream out;
    const Look &look = state.look;
    out << kFirstLine << "\n";
    out << "log " << Hex(state.path) << "\n";
    out << "identity " << state.identity << "\n";
    out << "look " << Hex(look.record) << " " << look.state.size << " " << Hex(look.tail) << " " << Hex(look.marker)
        << "\n";
    out << "windows " << look.digest.windows.size() << "\n";
    for (const DigestWindow &window : look.digest.windows) {
        char hash[17];
        snprintf(hash, sizeof hash, "%016llx", (unsigned long long)window.hash);
        out << window.begin << " " << window.length << " " << hash << "\n";
    }
    out << "known " << state.known.list.size() << " " << Number(state.known.knownTo) << "\n";
    for (const KnownMarker &marker : state.known.list)
        out << marker.offset << " " << marker.runBegin << " " << Hex(marker.marker) << " " << Hex(marker.before)
            << "\n";
    out << "plan " << state.plan.older.size() << " " << Number(state.plan.cycleFrom) << " "
        << (state.plan.cycleBreak ? 1 : 0) << "\n";
    for (const PlanStep &step : state.plan.older)
        out << (step.kind == PlanStep::kRange ? "range " : "runs ") << step.begin << " " << step.end << " "
            << (step.breakBefore ? 1 : 0) << "\n";
    out << "held " << Hex(state.held) << (state.heldHeadless ? " cut" : "")
        << (state.heldTime.empty() ? "" : " time " + state.heldTime) << "\n";
    return WithStateCheck(out.str());
}

std::string WithStateCheck(const std::string &text)
{
    return text + "check " + HashText(text) + "\n";
}

bool DecodeState(const std::string &text, FollowState *state, std::string *problem)
{
    size_t check = text.rfind("check ");
    if (text.compare(0, sizeof kFirstLine - 1, kFirstLine) != 0 || check == std::string::npos ||
        text.compare(0, std::string::npos, WithStateCheck(text.substr(0, check))) != 0) {
        *problem = "not a whole state file of this tarnwheel-read";
        return false;
    }
    // Every number is held to what a follower could have written for a log
    // of the size the state names: the follower uses them as offsets.
    *problem = "its contents do not hold together";
    FollowState read;
    Lines lines(text.substr(0, check));
    std::istringstream words;
    std::string hex;
    if (!lines.Next(&words) || !lines.Next("log", &words) || !(words >> hex) || hex.size() > 2 * kMostPathBytes ||
        !Unhex(hex, &read.path))
        return false;
    if (!lines.Next("identity", &words))
        return false;
    std::getline(words >> std::ws, read.identity);
    if (read.identity.size() > kMostIdentityBytes)
        return false;

    Look &look = read.look;
    std::string tail, marker;
    if (!lines.Next("look", &words) || !(words >> hex) || !Unhex(hex, &look.record) ||
        !ReadNumber(words, &look.state.size) || !(words >> tail) || !Unhex(tail, &look.tail) ||
        !(words >> marker) || !Unhex(marker, &look.marker) || look.record.size() != kControlRecordSize ||
        look.marker.size() != kEndMarkerSize)
        return false;
    look.state = ClassifyLog(look.state.size, look.record.data(), look.record.size(), look.marker.data(),
                             look.marker.size());
    const uint64_t w = look.state.offset;
    if (!look.state.HasBlock() || look.tail.size() != std::min<uint64_t>(kTailSize, w - kDataAreaStart))
        return false;
    const ByteRange older = look.state.OlderArea();

    uint64_t count = 0;
    if (!lines.Next("windows", &words) || !ReadNumber(words, &count) || count > kMostWindows)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        DigestWindow window;
        uint64_t length = 0;
        std::string hash;
        // In file order, each inside the cycle or inside the older bytes.
        if (!lines.Next(&words) || !ReadNumber(words, &window.begin) || !ReadNumber(words, &length) ||
            !(words >> hex) || !Unhex(hex, &hash) || hash.size() != 8 || length == 0 || length > kSampledWindowSize ||
            !(Within(window.begin, length, kDataAreaStart, w) ||
              Within(window.begin, length, older.begin, older.end)) ||
            (!look.digest.windows.empty() && window.begin < look.digest.windows.back().begin))
            return false;
        window.length = (uint32_t)length;
        window.hash = 0;
        for (unsigned char byte : hash)
            window.hash = window.hash << 8 | byte;
        look.digest.windows.push_back(window);
    }

    if (!lines.Next("known", &words) || !ReadNumber(words, &count) ||
        !ReadNumber(words, &read.known.knownTo, true) || count > kKnownMarkers)
        return false;
    uint64_t after = older.begin;   // where the next marker's run may begin
    for (uint64_t i = 0; i < count; ++i) {
        KnownMarker known;
        std::string before;
        if (!lines.Next(&words) || !ReadNumber(words, &known.offset) || !ReadNumber(words, &known.runBegin) ||
            !(words >> hex) || !Unhex(hex, &known.marker) || !(words >> before) || !Unhex(before, &known.before) ||
            known.marker.size() != kEndMarkerSize || !IsEndMarker(known.marker.data()) ||
            !Within(known.offset, kEndMarkerSize, after, older.end) || known.runBegin < after ||
            known.runBegin > known.offset ||
            known.before.size() > std::min<uint64_t>(kTailSize, known.offset - known.runBegin))
            return false;
        after = known.offset + kEndMarkerSize;
        read.known.list.push_back(known);
    }
    if (read.known.knownTo != kNowhere && (read.known.knownTo < after || read.known.knownTo > older.end))
        return false;

    if (!lines.Next("plan", &words) || !ReadNumber(words, &count) || !ReadNumber(words, &read.plan.cycleFrom, true) ||
        !ReadFlag(words, &read.plan.cycleBreak) || count > kMostSteps ||
        (read.plan.cycleFrom != kNowhere && (read.plan.cycleFrom < kDataAreaStart || read.plan.cycleFrom > w)))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string kind;
        PlanStep step;
        if (!lines.Next(&words) || !(words >> kind) || (kind != "range" && kind != "runs") ||
            !ReadNumber(words, &step.begin) || !ReadNumber(words, &step.end) || !ReadFlag(words, &step.breakBefore) ||
            step.begin > step.end || step.begin < older.begin || step.end > older.end)
            return false;
        step.kind = kind == "range" ? PlanStep::kRange : PlanStep::kRuns;
        read.plan.older.push_back(step);
    }
    if (!lines.Next("held", &words) || !(words >> hex) || hex.size() > 2 * kMostHeldBytes || !Unhex(hex, &read.held))
        return false;
    for (std::string word; words >> word;) {
        if (word == "cut" && !read.heldHeadless && read.heldTime.empty())
            read.heldHeadless = true;
        else if (word == "time" && read.heldTime.empty() && (words >> read.heldTime) &&
                 read.heldTime.size() <= kMostTimeBytes &&
                 read.heldTime.find_first_not_of("0123456789-+:T") == std::string::npos)
            continue;
        else
            return false;
    }
    *state = read;
    problem->clear();
    return true;
}
